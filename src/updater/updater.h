// The launcher's self-update: finds the current signed release of its channel, downloads the
// artifact with resumption and checks it against the signed size and digest, and replaces the
// canonical executable in a transaction that survives a crash at any instant. Three processes
// take part: the old launcher (Apply), a helper copy of it (HandleInternalInvocation) and the new
// launcher (PrepareStartup at start, MarkHealthy once its page has loaded).
//
//   updater::Service svc(updater::DefaultOptions(root, stack));
//   auto check = TRY(svc.Check());
//   auto file = TRY(svc.DownloadLatestWithProgress(progress, stop));
//   RETURN_IF_ERROR(svc.Apply(file));  // then quit so that the helper can swap the executables
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/api.h"
#include "core/json.h"
#include "core/result.h"
#include "core/timefmt.h"
#include "http/http.h"

namespace updater {

inline constexpr std::string_view kComponent = "updater";
inline constexpr std::string_view kUserAgentPrefix = "QuillStoneLauncher/";
inline constexpr std::string_view kTrustStateFile = "launcher_release_state.json";
inline constexpr std::string_view kReleaseKind = "tavrolin.launcher.release";
inline constexpr std::string_view kDownloadDirPrefix = "tavrolin-launcher-update-";
inline constexpr std::string_view kDownloadFileName = "Tavrolin.new";

inline constexpr std::string_view kHelperArg = "--tavrolin-update-helper=";
inline constexpr std::string_view kTokenArg = "--tavrolin-update-token=";
inline constexpr std::string_view kTransactionArg = "--tavrolin-update-transaction=";

// --- versions ---

// A numeric version: 2 to 4 dot-separated runs of decimal digits, each fitting 32 bits.
struct Version {
  std::vector<uint32_t> parts;
};
core::Result<Version> ParseVersion(std::string_view text);
// <0, 0, >0; a missing part counts as 0 (1.0 == 1.0.0).
int CompareVersions(const Version& a, const Version& b);

// --- releases ---

// The verified release payload and its payload digest.
struct Release {
  int64_t schemaVersion = 0;
  std::string kind;
  std::string channel;
  std::string version;
  uint64_t sequence = 0;
  std::string publishedAt;
  std::string url;
  std::string sha256;
  int64_t size = 0;
  std::string digest;  // lower-case hex SHA-256 of the payload bytes; never serialised
};

// Checks a decoded release against the channel and the content host (ordered rules, first
// failure reported). The release's channel and sha256 are normalised in place.
// dev_origin (development builds only) is an origin accepted besides https on the content host.
core::Status ValidateRelease(Release& release, std::string_view expected_channel, std::string_view content_host,
                             std::string_view dev_origin = {});

// Decodes a signed release response (unknown keys refused), verifies its signature with the key
// and validates the payload.
core::Result<Release> DecodeAndVerifyRelease(std::string_view body, std::string_view public_key,
                                             std::string_view expected_channel, std::string_view content_host,
                                             std::string_view dev_origin = {});

// "version_url" against the API base: absolute http(s) URLs unchanged, otherwise joined.
std::string ResolveVersionURL(std::string_view api_base, std::string_view version_url);

// The host (without port) of a URL, "" when it has none.
std::string URLHost(std::string_view url);

struct CheckResult {
  std::string CurrentVersion;
  std::string LatestVersion;
  bool UpdateAvailable = false;
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
  uint64_t Sequence = 0;
  bool RecoveredFromRollback = false;
  std::string UpdateDeferredUntil;
};
core::Json ToJson(const CheckResult& r);

// --- download ---

struct DownloadProgress {
  int64_t DownloadedBytes = 0;
  int64_t TotalBytes = 0;
  double Progress = 0;  // percent; -1 announces a retry
  double SpeedBps = 0;
};
using ProgressFunc = std::function<void(const DownloadProgress&)>;

struct DownloadResult {
  std::string FilePath;
  std::string SHA256;
  int64_t Size = 0;
  std::string Version;
  uint64_t Sequence = 0;
  std::string ReleaseDigest;
};
core::Json ToJson(const DownloadResult& r);

// --- timing and process facts (tests shorten the waits and fake the executable) ---

struct Timing {
  std::chrono::milliseconds retry_pause{2000};
  std::chrono::milliseconds stall_timeout{20000};
  std::chrono::milliseconds stall_check{2000};
  std::chrono::milliseconds progress_interval{150};
  // Transient failures are retried at most this many attempts in all, and not after this long.
  int max_attempts = 10;
  std::chrono::milliseconds max_retry_time{std::chrono::minutes(10)};
  std::chrono::milliseconds health_timeout{45000};
  std::chrono::milliseconds health_poll{100};
  std::chrono::milliseconds commit_delay{3000};
  std::chrono::milliseconds rollback_deferral{std::chrono::minutes(15)};
  std::chrono::hours download_dir_max_age{24};
};

struct Runtime {
  Timing timing;
  // The running executable; platform::ExecutablePath when empty.
  std::function<core::Result<std::filesystem::path>()> executable_path;
  // Wall clock; system_clock::now when empty.
  std::function<core::SystemTime()> now;
  // The system's temporary directory; std::filesystem::temp_directory_path when empty.
  std::filesystem::path temp_dir;
  // Called after each durable step of a transaction ("saved:pending", "swap:linked", …); the
  // crash tests end the process there. Empty in the launcher.
  std::function<void(std::string_view step)> step_reached;
};

// --- the service ---

struct Options {
  std::filesystem::path target_exe;  // the canonical executable
  std::filesystem::path state_dir;   // <root>/launcherdata/misc
  std::string release_public_key;    // 32 bytes, empty when unavailable
  std::string version;               // this launcher's version
  std::string content_base;          // origin of the content network (artifact host check)
  // Development builds: also accept artifacts from exactly the content base's origin, even over
  // plain HTTP on another port (the local development network). Never set in release builds.
  bool allow_plain_content_origin = false;
  std::string api_base;              // service API base
  // Client for the capability document and the release (15 s limit, compatibility gate).
  std::optional<api::Client> api;
  // Client for the artifact; a default client (proxy from the environment) when null.
  const http::Client* http = nullptr;
  Runtime runtime;
};

// The launcher's settings for a data root: build version, content host and release key, and a
// client from the process's transport stack.
Options DefaultOptions(const std::filesystem::path& root, const api::Stack& stack);

class Service {
 public:
  explicit Service(Options options);

  core::Result<CheckResult> Check(std::stop_token stop = {});

  core::Result<DownloadResult> DownloadLatestWithProgress(const ProgressFunc& progress, std::stop_token stop = {});
  core::Result<DownloadResult> DownloadWithProgress(std::string_view url, std::string_view sha256,
                                                    const ProgressFunc& progress, std::stop_token stop = {});
  core::Result<DownloadResult> Download(std::string_view url, std::string_view sha256, std::stop_token stop = {});

  // Stages the downloaded file, records the transaction and starts the helper; on success the
  // caller quits promptly.
  core::Status Apply(const DownloadResult* result);

  const std::filesystem::path& TargetExePath() const { return options_.target_exe; }

  struct Resolved {
    Release release;
    std::string channel;
  };
  core::Result<Resolved> resolveTrustedRelease(std::stop_token stop = {});
  core::Status commitReleaseTrust(const Release& release);
  core::Status validateReleaseTrust(const Release& release);
  // The end of the deferral after a rollback of this release, if it is still deferred.
  std::optional<std::string> failedReleaseDeferredUntil(const Release& release);

 private:
  struct Channel {
    std::string version_url;
    std::string channel;
  };
  core::Result<Channel> fetchLauncherVersionPath(std::stop_token stop);
  core::Result<Release> fetchSignedRelease(const Channel& channel, std::stop_token stop);
  core::Result<DownloadResult> downloadTrustedRelease(const Release& release, const ProgressFunc& progress,
                                                      std::stop_token stop);
  core::Result<api::Response> Get(const std::string& url, std::stop_token stop);
  core::SystemTime Now() const;

  Options options_;
};

// Resumable GET of url into destination (the partial file is destination + ".tmp"). Exposed for
// the download tests.
struct FileDownloadOptions {
  std::string user_agent;
  const http::Client* http = nullptr;
  Timing timing;
};
core::Result<int64_t> DownloadFile(std::string_view url, const std::filesystem::path& destination,
                                   const ProgressFunc& progress, const FileDownloadOptions& options,
                                   std::stop_token stop = {});

// Content-Range of a 206 answer: (first byte, total or 0 for "*"); nullopt when it does not parse.
std::optional<std::pair<int64_t, int64_t>> ParseContentRange(std::string_view value);
// Content-Range of a 416 answer ("bytes */N"): N, or 0.
int64_t ParseUnsatisfiedRange(std::string_view value);

// --- the process side ---

// Runs the helper when the arguments ask for it. handled=true means the process must exit.
struct Handled {
  bool handled = false;
  core::Status status;
};
Handled HandleInternalInvocation(const std::filesystem::path& root, const std::vector<std::string>& args,
                                 const Runtime& runtime = {});

struct StartupDecision {
  std::string transaction_id;  // confirm its health once the page has loaded; empty when none
  bool exit_for_recovery = false;
};
core::Result<StartupDecision> PrepareStartup(const std::filesystem::path& root, const std::vector<std::string>& args,
                                             const Runtime& runtime = {});

// Confirms the new launcher's health. The returned thread (if any) finishes the commit a little
// later; the caller keeps it until it ends or the process quits.
core::Status MarkHealthy(const std::filesystem::path& root, std::string_view transaction_id,
                         std::optional<std::jthread>* delayed_commit, const Runtime& runtime = {});

// The value of the first "name=value" argument with that name, trimmed; nullopt when absent.
std::optional<std::string> ArgValue(const std::vector<std::string>& args, std::string_view name);

}  // namespace updater
