// Building blocks of launcher::Service shared between its source files and exercised by the tests;
// nothing outside the launcher module includes this.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "http/http.h"
#include "launcher/launcher.h"
#include "launcherlog/launcherlog.h"

namespace launcher::detail {

using Clock = std::chrono::steady_clock;

// --- manifest (manifest.cpp) ---
// A small resource of the content network: at most max_bytes, within timeout, cancellable.
struct GetBytesLimits {
  size_t max_bytes = kMaxManifestBytes;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::chrono::seconds stall_time{30};
};
core::Result<std::string> HttpGetBytes(const http::Client& client, const std::string& url,
                                       const GetBytesLimits& limits = {}, std::stop_token stop = {});
// Several at once, as one batch: over one connection where the host multiplexes them (and that
// connection stays open for the batch after). Every body, in order, or the first failure: which
// request and why (a failure gives up the others).
struct GetBytesRequest {
  std::string url;
  GetBytesLimits limits;
};
struct GetAllFailure {
  size_t index;
  core::Error error;
};
std::expected<std::vector<std::string>, GetAllFailure> HttpGetAll(const http::Client& client,
                                                                  const std::vector<GetBytesRequest>& wanted,
                                                                  std::stop_token stop = {});
std::string ManifestDigest(std::string_view bytes);
core::Status ValidateManifestMetadata(const Manifest& manifest, std::string_view expected_server_code);
core::Status ValidateManifestLaunchAuth(std::string_view mode);
// Every file path of the manifest must stay inside the game root ("invalid manifest file path: %s").
core::Status ValidateManifestFilePaths(const Manifest& manifest);
void ApplyLaunchDefaults(Manifest& manifest);

// The last manifest each server's signed bytes decoded to (checked and with the launch defaults
// applied), so that fetching unchanged bytes again skips the decode. Keyed by server code and the
// bytes' digest; the trust state is still checked on every fetch.
class DecodedManifests {
 public:
  static constexpr size_t kMaxServers = 16;
  std::optional<Manifest> Find(std::string_view server_code, std::string_view digest) const;
  void Remember(std::string_view server_code, const Manifest& manifest);  // keyed also by its signed digest

 private:
  struct Entry {
    std::string server_code;
    std::shared_ptr<const Manifest> manifest;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // most recently remembered last
};

// Atomic replace through a ".options-*.tmp" temporary file in the target's directory.
core::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

struct ManifestTrustState {
  int64_t schema_version = 0;
  std::string server_code;
  uint64_t sequence = 0;
  std::string manifest_sha256;
  std::string release_id;
  std::string published_at;
  std::string recorded_at;
};
core::Result<ManifestTrustState> DecodeTrustState(std::string_view json);
std::string EncodeTrustState(const ManifestTrustState& state);

// JSON field readers: absent or null keeps the default, a wrong type fails with the key's name.
using core::ReadInt64;
using core::ReadString;
using core::ReadUint64;

// Holds the first error offered to it (workers of one job report here; the first failure wins).
class ErrorSlot {
 public:
  bool Offer(core::Error e) {
    std::lock_guard lock(mu_);
    if (error_) return false;
    error_ = std::move(e);
    return true;
  }
  std::optional<core::Error> Take() {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  std::mutex mu_;
  std::optional<core::Error> error_;
};

// --- downloads and progress (download.cpp) ---
// Per-download meter: smooths the speed and throttles progress calls to one per 250 ms.
class ProgressWriter {
 public:
  ProgressWriter(int64_t total, ProgressCallback fn, Clock::time_point now = Clock::now());
  void Write(std::string_view block, Clock::time_point now = Clock::now());
  // Another attempt starts from the first byte: the count starts over, and the figure reported stays
  // at the highest one reached until the new attempt passes it.
  void Restart();
  void Flush(Clock::time_point now = Clock::now());
  double FinalSpeed(Clock::time_point now = Clock::now());

 private:
  void Sample(Clock::time_point now);
  double CurrentSpeed(Clock::time_point now) const;
  void Emit(Clock::time_point now);

  std::mutex mu_;
  int64_t total_;
  int64_t downloaded_ = 0;
  int64_t reached_ = 0;  // the most a previous attempt had received
  Clock::time_point start_time_;
  int64_t last_bytes_ = 0;
  Clock::time_point last_time_;
  Clock::time_point last_emit_;
  double smoothed_bps_ = 0;
  double last_instant_bps_ = 0;
  ProgressCallback progress_fn_;
};

// Speed of a whole synchronisation run.
class SessionProgressMeter {
 public:
  explicit SessionProgressMeter(Clock::time_point now = Clock::now());
  double Speed(int64_t bytes_done, Clock::time_point now = Clock::now());
  double FinalSpeed(int64_t bytes_done, Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  Clock::time_point start_time_;
  Clock::time_point last_sample_at_;
  Clock::time_point last_emit_at_;
  int64_t last_sample_bytes_ = 0;
  double smoothed_bps_ = 0;
  double last_instant_bps_ = 0;
  double last_progress_bps_ = 0;
};

// Writes one log record per reached quarter (0, 25, 50, 75, 100 %) of a download.
class ProgressMilestoneLogger {
 public:
  ProgressMilestoneLogger(std::string component, std::string message, launcherlog::Fields fields);
  void Report(const DownloadProgress& progress);

 private:
  std::string component_;
  std::string message_;
  launcherlog::Fields fields_;
  std::mutex mu_;
  std::set<int> reached_;
};

struct FileCheck {
  bool valid = false;
  // missing, stat_error, is_directory, not_regular, size_mismatch, sha256_error, sha256_mismatch,
  // cancelled, valid
  std::string reason;
  int64_t actual_size = 0;
  // The check was stopped before it could decide: says nothing about the file, so nothing may be
  // deleted or downloaded because of it.
  bool cancelled() const { return reason == "cancelled"; }
};
FileCheck ValidateFile(const std::filesystem::path& path, std::string_view sha256, int64_t size,
                       std::stop_token stop = {});
// Lower-case hex SHA-256 of the file, streamed.
core::Result<std::string> Sha256File(const std::filesystem::path& path, std::stop_token stop = {});

// --- managed directories (managed.cpp) ---
int RemoveEmptyDirsCount(const std::filesystem::path& dir);
// A depth-first walk in lexical order that does not follow symbolic links. visit gets each entry
// below dir (not dir itself) with whether it is a directory, or a directory's read error; an error
// returned by visit ends the walk with it.
using Visit = std::function<core::Status(const std::filesystem::path& path, bool is_dir, const core::Error* err)>;
core::Status WalkDir(const std::filesystem::path& dir, const Visit& visit);
std::filesystem::path LocalPath(const std::filesystem::path& root, std::string_view clean_rel);

struct InstallMarker {
  std::string release_id;
  uint64_t sequence = 0;
  std::string manifest_sha256;
  std::string installed_at;
  std::string bootstrap;
};

// --- Java runtime record (runtime_record.cpp) ---
struct RuntimeRecord {
  struct Entry {
    std::string path;  // relative, "/"-separated
    int64_t size = 0;
    std::string sha256;
    bool executable = false;
    std::string link;  // a symbolic link's target; then nothing else is set
  };
  std::string archive_sha256;
  std::vector<Entry> entries;
};
// Every regular file and link below dir (the record file itself aside).
core::Result<RuntimeRecord> RecordRuntime(const std::filesystem::path& dir, std::string_view archive_sha256,
                                          std::stop_token stop = {});
std::string EncodeRuntimeRecord(const RuntimeRecord& record);
core::Result<RuntimeRecord> DecodeRuntimeRecord(std::string_view text);
// What differs between the runtime in dir and its record, empty when nothing does. A runtime
// without a (readable, valid) record, or without a Java executable, is damaged.
core::Result<std::string> RuntimeDamage(const std::filesystem::path& dir, std::stop_token stop = {});

// --- bootstrap (bootstrap.cpp) ---
struct BootstrapChunk {
  int index = 0;
  int64_t start = 0;
  int64_t end = 0;  // inclusive
  int64_t size = 0;
  std::filesystem::path path;
};
std::vector<BootstrapChunk> BuildBootstrapChunks(const std::filesystem::path& archive, int64_t size,
                                                 int64_t chunk_size);
std::filesystem::path PartPath(const std::filesystem::path& archive, int index);

// How many ranges of the bootstrap archive are fetched at a time. It starts with one and doubles the
// count while the total rate grows with it (a link that limits each connection, as a distant content
// network does); a step that brings less than half the gain it should is taken back, and the count
// settles. A step is only tried while enough of the download is left for it to pay: on loopback or a
// fast link the archive arrives before more streams, which only compete for the processor, could
// help. Fed the rate measured over each interval at the current count, and how many such intervals
// the rest would take at that rate; once settled the count stays.
class BootstrapConcurrency {
 public:
  // Intervals of download left below which no step is tried.
  static constexpr double kIntervalsWorthAStep = 3;
  explicit BootstrapConcurrency(int limit);
  int Target() const { return target_; }
  bool Settled() const { return phase_ == Phase::kSettled; }
  // The total rate (bytes per second) measured at Target(); returns the count to use next.
  int Next(double rate, double intervals_left);

 private:
  enum class Phase { kFirst, kGrown, kSettled };
  int limit_;
  int target_ = 1;
  int base_count_ = 0;   // the count the base rate was measured at
  double base_rate_ = 0;
  Phase phase_ = Phase::kFirst;
};
core::Status AssembleBootstrapParts(const std::filesystem::path& archive, const std::vector<BootstrapChunk>& chunks);
void RemoveBootstrapParts(const std::filesystem::path& archive);
bool FileSizeMatches(const std::filesystem::path& path, int64_t size);
// --- leftovers and disk room (leftovers.cpp) ---
core::Result<int64_t> FreeBytes(const std::filesystem::path& dir);
// Removes what interrupted runs left in the game root: download temporaries (at the top and next
// to the manifest's files), extraction scratch directories, and bootstrap archives and parts of
// other releases. The current release's archive and parts stay for resuming. Returns the count.
int RemoveLeftovers(const std::filesystem::path& root, const Manifest& manifest);
// Free bytes the bootstrap path still needs: parts and assembled archive side by side, then the
// archive and its extraction, less what is already on disk, plus a margin.
int64_t BootstrapDiskNeed(const std::filesystem::path& root, const Manifest& manifest);

// Moves the tree at source over target (a rename per file; a copy through "<name>.tmp" where the
// two are on different file systems): directories created, files replaced.
core::Status MergeTree(const std::filesystem::path& source, const std::filesystem::path& target,
                       std::stop_token stop = {});
// "200 OK", "404 Not Found", …
std::string StatusText(int status);

}  // namespace launcher::detail
