// The game client of one server: its signed manifest, the trust state that refuses rollbacks, the
// storage layout under the launcher data root, verified downloads with progress metering, the file
// scan and synchronisation, managed directories and the install marker, the Java runtime and the
// bootstrap archive. The launch workflow calls these in order:
//
//   launcher::Service svc({.content_base = url, .release_public_key = key});
//   auto manifest = TRY(svc.FetchManifest(code));
//   auto java = TRY(svc.EnsureJava(stop, manifest, on_progress));
//   auto scan = TRY(svc.CollectMissingFiles(stop, code, manifest));
//   ... EnsureBootstrap / SyncFiles / CleanManagedDirs / MarkInstalled
//
// A Service holds only its construction settings; any number of threads may use one instance.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/retry.h"
#include "http/http.h"

namespace gameconsole {
class Console;
}

namespace launcher {

inline constexpr std::string_view kManifestKind = "tavrolin.minecraft.client.manifest";

// "path", "size", "sha256" of the manifest's artifact objects.
struct Artifact {
  std::string path;
  int64_t size = 0;
  std::string sha256;
};
using File = Artifact;
using Runtime = Artifact;
using Bootstrap = Artifact;

struct LaunchAuth {
  std::string mode;
};

struct Launch {
  LaunchAuth auth;
  std::vector<std::string> jvm_args;
  std::vector<std::string> game_args;
  std::string server_address;
  int64_t server_port = 0;
};

struct Manifest {
  int64_t schema_version = 0;
  std::string kind;
  uint64_t sequence = 0;
  std::string published_at;
  std::string id;
  std::string server_code;
  std::string mc_version;
  std::string asset_index;
  std::string main_class;
  Runtime runtime;
  std::optional<Bootstrap> bootstrap;
  std::vector<std::string> managed_dirs;
  std::vector<File> files;
  Launch launch;
  // SHA-256 (lower-case hex) of the exact bytes whose signature was verified; never in JSON.
  std::string signed_digest;
};

// Decodes the manifest document: unknown keys are ignored, absent or null keys keep zero values,
// a value of the wrong type (a negative "sequence", a string "size") fails.
core::Result<Manifest> DecodeManifest(std::string_view json);

struct DownloadProgress {
  int64_t downloaded_bytes = 0;
  int64_t total_bytes = 0;
  double speed_bps = 0;
};
using ProgressCallback = std::function<void(const DownloadProgress&)>;

// Thins a run's progress out for the page: a report passes when the interval has gone by since the
// last one that passed, and the final one (done reaching total) always passes. A sync of many small
// files otherwise reports several times per file. Not locked: the sync hands its reports on one at a time.
class ProgressGate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProgressGate(Clock::duration interval = std::chrono::milliseconds(50),
                        std::function<Clock::time_point()> now = Clock::now)
      : interval_(interval), now_(std::move(now)) {}

  bool Pass(int64_t done, int64_t total) {
    const auto now = now_();
    if (passed_once_ && done < total && now - last_ < interval_) return false;
    passed_once_ = true;
    last_ = now;
    return true;
  }

 private:
  Clock::duration interval_;
  std::function<Clock::time_point()> now_;
  Clock::time_point last_{};
  bool passed_once_ = false;
};

struct PendingFile {
  std::string path;  // manifest path, forward slashes
  int64_t size = 0;
  std::string sha256;
};

struct ScanResult {
  std::vector<PendingFile> pending;  // manifest order
  int64_t pending_bytes = 0;
};

// (files examined so far, files in the manifest, manifest path just examined)
using ScanCallback = std::function<void(int done, int total, const std::string& path)>;
// (1-based file number, files in the run, manifest path, the file's progress, run bytes done, run total)
using SyncCallback = std::function<void(int index, int count, const std::string& path, const DownloadProgress& file,
                                        int64_t done_bytes, int64_t total_bytes)>;

// The disk cannot hold the bootstrap archive path (parts, archive, extraction): synchronise the
// files one by one instead.
inline constexpr core::Sentinel kNoRoomForBootstrap{"not enough disk space for the bootstrap archive",
                                                    core::ErrorKind::kUnavailable};

struct ServiceOptions {
  // Origin of the content network (buildconfig::kContentURL in the launcher).
  std::string content_base;
  // The 32-byte Ed25519 release key (trust::ReleasePublicKey() in the launcher).
  std::string release_public_key;
  // Launcher data root; empty: TAVROLIN_DATA_ROOT, else the per-user default.
  std::filesystem::path data_root;
  // HTTP client for content; null: one of the service's own (shared by its copies), so that its
  // requests reuse their connections.
  const http::Client* http = nullptr;
  // Parallel download of the bootstrap archive: at most bootstrap_workers ranges at a time. It starts
  // with one and adds more while the total rate grows with them (measured every probe interval) and
  // enough is left to download.
  int bootstrap_workers = 8;
  std::chrono::milliseconds bootstrap_probe_interval{200};
  int64_t bootstrap_chunk_size = 32 << 20;
  std::chrono::milliseconds bootstrap_retry_pause{500};  // times the attempt number
  std::chrono::milliseconds bootstrap_progress_interval{250};
  // Client files downloaded at the same time by the synchronisation over HTTP/1.1, one connection
  // each (at least 1).
  int download_workers = 4;
  // When the content host multiplexes (HTTP/2): files under way at once, as streams over at most
  // download_connections connections (1 or 2).
  int download_streams = 48;
  int download_connections = 1;
  // A client file (or the Java runtime archive) whose transfer failed on the way (network, 5xx, 429)
  // is tried again, alone; a refusal, a missing file or a wrong size or digest ends the download at once.
  core::RetryPolicy download_retry{.max_attempts = 3, .first_backoff = std::chrono::milliseconds(500),
                                   .max_backoff = std::chrono::seconds(8),
                                   .max_retry_after = std::chrono::seconds(60)};
  // Files hashed at the same time by the scan; 0: the number of cores.
  unsigned scan_workers = 0;
  // Time limit of each of the manifest's two requests (document and signature).
  std::chrono::milliseconds manifest_timeout{std::chrono::seconds(30)};
  // A content transfer that receives nothing for this long is abandoned (stall detection).
  std::chrono::seconds content_stall_time{30};
  // Registered domains the game's authentication endpoints may not use (buildconfig::kDeniedAuthDomains).
  std::span<const std::string_view> denied_auth_domains;
  // Directory of the game-process lock; empty: gameprocess's default.
  std::filesystem::path game_lock_dir;
  // Free bytes on the file system of a directory; null: statvfs.
  std::function<core::Result<int64_t>(const std::filesystem::path&)> free_bytes;
};

// The largest manifest and signature accepted from the content network.
inline constexpr size_t kMaxManifestBytes = 16u << 20;
inline constexpr size_t kMaxSignatureBytes = 1024;

// The launcher's own settings: the built-in content network origin and release key.
core::Result<ServiceOptions> DefaultServiceOptions();

// The record of an installed Java runtime in its directory (runtime/<server>/): every file's size,
// SHA-256 and executable bit and every link's target as extracted. Checks and repairs compare the
// runtime against it.
inline constexpr std::string_view kRuntimeRecordName = ".tavrolin-runtime.json";

// The Java executable after a check of the runtime, and whether the runtime had to be installed again.
struct JavaRepair {
  std::filesystem::path java;
  bool reinstalled = false;
};

// Outcome of one file download: bytes written, the error (if any) and the final speed.
struct FileDownload {
  int64_t bytes_written = 0;
  core::Status status;
  double speed_bps = 0;
};

struct LaunchOptions;
struct ProcessLaunchContext;
struct ClientVerification;
namespace detail {
class ProcessWatchers;
class DecodedManifests;
}
struct RepairOutcome;

class Service {
 public:
  explicit Service(ServiceOptions options);

  const ServiceOptions& options() const { return options_; }

  // --- manifest and trust state ---
  // Fetches, verifies, decodes and validates the server's manifest; never writes the trust state.
  core::Result<Manifest> FetchManifest(std::string_view server_code) const;
  // The same, given up when the token is stopped.
  core::Result<Manifest> FetchManifest(std::stop_token stop, std::string_view server_code) const;
  core::Result<std::filesystem::path> LauncherRoot() const;
  // The server's game root, created when absent. The code is not validated here.
  core::Result<std::filesystem::path> GameRoot(std::string_view server_code) const;
  core::Result<std::filesystem::path> ManifestTrustStatePath(std::string_view server_code) const;
  core::Status ValidateManifestTrust(std::string_view server_code, const Manifest& manifest,
                                     std::string_view digest) const;
  core::Status CommitManifestTrust(std::string_view server_code, const Manifest& manifest) const;

  // --- downloads ---
  // With `synced` false the file may still sit in the page cache when this returns: the caller
  // flushes the batch (core::SyncFileSystem) before it records anything that relies on it.
  FileDownload DownloadFileWithContext(std::stop_token stop, std::string_view url,
                                       const std::filesystem::path& destination, std::string_view sha256,
                                       int64_t size, const ProgressCallback& progress, bool synced = true) const;

  // --- scan and synchronisation ---
  core::Result<ScanResult> CollectMissingFiles(std::stop_token stop, std::string_view server_code,
                                               const Manifest& manifest, const ScanCallback& on_scan = {}) const;
  core::Status SyncFiles(std::stop_token stop, std::string_view server_code, const std::vector<PendingFile>& files,
                         int64_t total_bytes, const SyncCallback& on_progress = {}) const;
  std::string ClientFileURL(std::string_view server_code, std::string_view sha256) const;

  // --- managed directories and install marker ---
  core::Result<std::vector<std::string>> CollectManagedExtras(std::string_view server_code,
                                                              const Manifest& manifest) const;
  core::Status CleanManagedDirs(std::string_view server_code, const Manifest& manifest) const;
  // Writes the install marker, then records the trust state; the first error is returned.
  core::Status MarkInstalled(std::string_view server_code, const Manifest& manifest) const;
  core::Result<std::filesystem::path> InstallMarkerPath(std::string_view server_code) const;
  bool HasInstallMarker(std::string_view server_code, const Manifest& manifest) const;
  core::Status WriteInstallMarker(std::string_view server_code, const Manifest& manifest) const;

  // --- Java runtime ---
  // Returns the Java executable of the server's runtime, installing it from the manifest when absent.
  core::Result<std::filesystem::path> EnsureJava(std::stop_token stop, const Manifest& manifest,
                                                 const ProgressCallback& progress) const;
  // What is wrong with the installed runtime against the record of its installation ("bin/java:
  // not executable"), empty when nothing is. Changes nothing; hashes every file of the runtime.
  core::Result<std::string> CheckJava(std::stop_token stop, const Manifest& manifest) const;
  // Checks the runtime and, when it is damaged or missing, installs it afresh from the manifest's
  // archive (the damaged one stays until the new one is in place).
  core::Result<JavaRepair> RepairJava(std::stop_token stop, const Manifest& manifest,
                                      const ProgressCallback& progress) const;

  // --- bootstrap archive ---
  // Fails with kNoRoomForBootstrap, before writing anything, when the disk cannot hold the
  // archive path; the caller then synchronises file by file. Leftovers of earlier interrupted
  // runs are removed first.
  core::Status EnsureBootstrap(std::stop_token stop, std::string_view server_code, const Manifest& manifest,
                               const ProgressCallback& progress) const;
  std::string BootstrapURL(std::string_view server_code, const Bootstrap& bootstrap) const;
  // Ranged parallel download into archive_path that resumes from part files left by earlier runs.
  core::Status DownloadFileParallelResume(std::stop_token stop, std::string_view url,
                                          const std::filesystem::path& archive_path, int64_t expected_size,
                                          const ProgressCallback& progress) const;

  // --- launch and maintenance (launch.h, maintenance.h) ---
  // Class path of the installed client: classpath.txt in the game root, else every jar under
  // libraries/ and the version jar.
  core::Result<std::string> BuildClasspath(std::string_view server_code, const Manifest& manifest) const;
  // Carries a launch from the manifest to a started game, emitting stage and progress events.
  core::Status LaunchWithEvents(std::stop_token stop, std::string_view server_code, std::string_view username,
                                const LaunchOptions& options) const;
  core::Result<ClientVerification> VerifyClient(std::stop_token stop, std::string_view server_code) const;
  // An incomplete repair returns its result together with the error.
  RepairOutcome RepairClient(std::stop_token stop, std::string_view server_code, const SyncCallback& on_progress) const;

 private:
  const http::Client& Http() const;
  // Downloads (unless a valid archive is left), extracts and records the runtime, replacing the
  // installed one.
  core::Result<std::filesystem::path> InstallJava(std::stop_token stop, const Manifest& manifest,
                                                  const ProgressCallback& progress) const;
  // The scan; with remove_leftovers false it changes no file (verification).
  core::Result<ScanResult> ScanClient(std::stop_token stop, std::string_view server_code, const Manifest& manifest,
                                      const ScanCallback& on_scan, bool remove_leftovers) const;
  core::Status StartMinecraftProcess(std::string_view launch_id, std::string_view server,
                                     const std::filesystem::path& java, const std::filesystem::path& working_dir,
                                     const std::shared_ptr<ProcessLaunchContext>& ctx,
                                     const std::vector<std::string>& args,
                                     std::shared_ptr<gameconsole::Console> console) const;

  ServiceOptions options_;
  std::shared_ptr<detail::ProcessWatchers> watchers_;  // game-exit watchers, shared by copies
  std::shared_ptr<detail::DecodedManifests> decoded_;  // the last decoded manifest per server, shared by copies
  std::shared_ptr<const http::Client> own_http_;      // when options_.http is null
};

// Whether the bootstrap archive pays off: 70 % or more of the files or of the bytes are pending.
bool ShouldUseBootstrap(const Manifest& manifest, const std::vector<PendingFile>& pending, int64_t pending_bytes);

// The cleaned relative form of a manifest path, or nullopt when it is empty, "." or leaves its base.
std::optional<std::string> SafeRelPath(std::string_view path);

// Java executable inside dir: bin/java, current/bin/java, then <subdirectory>/bin/java in name order.
std::optional<std::filesystem::path> FindJavaExecutable(const std::filesystem::path& dir);
std::optional<std::filesystem::path> SingleSubdir(const std::filesystem::path& dir);

// Extracts a zip archive into destination, keeping each entry's permission bits. Entries with absolute
// names, entries that leave the destination and symbolic links that point outside it are refused.
// A stopped token ends the extraction between entries and between blocks of an entry.
core::Status Unzip(const std::filesystem::path& archive, const std::filesystem::path& destination,
                   std::stop_token stop = {});
// Where an entry name lands below root (lexically normal), or nothing when the name is empty,
// absolute, holds a NUL or leaves root.
std::optional<std::filesystem::path> ZipEntryTarget(const std::filesystem::path& root, std::string_view name);

}  // namespace launcher
