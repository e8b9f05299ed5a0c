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

#include <array>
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
  // The payload digest of the release on offer: the download takes exactly this release.
  std::string ReleaseDigest;
  // Why the release the network names is not offered: refused by the trust rules (a downgrade, a
  // replay, a bad signature, a lower version). No update is available then.
  std::string Refused;
  // A newer release exists, but the installed executable is a link or belongs to another user:
  // whoever installed it updates it (the launcher does not replace it).
  bool ManagedElsewhere = false;
  // The release failed to install here twice after a rollback: not offered again until the network
  // publishes a newer sequence.
  bool UpdateBlocked = false;
  // The recorded reason of the release's last failure here (with a deferral or a block).
  std::string UpdateFailure;
  // The page should tell the player, once, that the launcher came back from a rolled-back update.
  bool RollbackNotice = false;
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
  // Transient failures are retried at most this many attempts in all. The whole download, the
  // attempt in progress included, ends after max_retry_time.
  int max_attempts = 10;
  std::chrono::milliseconds max_retry_time{std::chrono::minutes(10)};
  // One attempt ends after attempt_timeout, and as stalled when less than min_average_bps arrived
  // on average over the last speed_window.
  std::chrono::milliseconds attempt_timeout{std::chrono::minutes(5)};
  int64_t min_average_bps = 1024;
  std::chrono::milliseconds speed_window{std::chrono::seconds(60)};
  std::chrono::milliseconds health_timeout{45000};
  // How long the helper waits for the launcher that started it to quit before it gives up (the
  // update ends as failed and that launcher, untouched, is the one that runs).
  std::chrono::milliseconds parent_exit_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds health_poll{100};
  std::chrono::milliseconds commit_delay{3000};
  std::chrono::milliseconds rollback_deferral{std::chrono::minutes(15)};
  // How long a release that failed to install here is held back after its 1st, 2nd, 3rd and each
  // later failure.
  std::array<std::chrono::milliseconds, 4> failure_backoff{std::chrono::minutes(15), std::chrono::hours(1),
                                                           std::chrono::hours(6), std::chrono::hours(24)};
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
  // The hard-link call behind the backup of the executable (::link when empty); tests make it fail
  // the way a file system without hard links does.
  std::function<int(const char* from, const char* to)> link;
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

  // The update check. `for_page`: the answer goes to the page, which tells the player once about a
  // rolled-back update (RollbackNotice); the launcher's own periodic check leaves that notice.
  core::Result<CheckResult> Check(std::stop_token stop = {}, bool for_page = false);
  // Records that installing the offered release failed here (its download or its apply): it is not
  // offered again for a while that grows with each failure of the same release (15 min, 1 h, 6 h,
  // then 24 h).
  core::Status RecordFailedUpdate(const CheckResult& offered, const core::Error& cause);
  // True when the installed executable is a link or another user's file: it is not replaced here.
  bool ManagedElsewhere() const;

  core::Result<DownloadResult> DownloadLatestWithProgress(const ProgressFunc& progress, std::stop_token stop = {});
  core::Result<DownloadResult> DownloadWithProgress(std::string_view url, std::string_view sha256,
                                                    const ProgressFunc& progress, std::stop_token stop = {});
  core::Result<DownloadResult> Download(std::string_view url, std::string_view sha256, std::stop_token stop = {});
  // Downloads the release a check offered, pinned by its payload digest: when the release document
  // names another release by now, the download is refused before a byte is fetched.
  core::Result<DownloadResult> DownloadOffered(const CheckResult& offered, const ProgressFunc& progress,
                                               std::stop_token stop = {});

  // Stages the downloaded file, records the transaction and starts the helper; on success the
  // caller quits promptly.
  core::Status Apply(const DownloadResult* result);

  const std::filesystem::path& TargetExePath() const { return options_.target_exe; }
  const Runtime& runtime() const { return options_.runtime; }

  struct Resolved {
    Release release;
    std::string channel;
  };
  // The release the network names, verified, trusted and not below this version; any refusal is
  // the error.
  core::Result<Resolved> resolveTrustedRelease(std::stop_token stop = {});
  // The release the network names and the verdict on it. Only failures to ask (the network, a
  // status) are errors; a release the rules refuse comes back with `refused` set.
  struct Judged {
    Release release;  // empty when the document could not be verified
    std::string channel;
    bool published = true;  // false: the network publishes no release on the channel
    std::optional<core::Error> refused;
  };
  core::Result<Judged> judgeRelease(std::stop_token stop);
  core::Status commitReleaseTrust(const Release& release);
  core::Status validateReleaseTrust(const Release& release);
  core::Result<std::optional<core::Json>> loadReleaseTrust();
  // Why this release is held back after failing to install here: until when (empty when it is
  // blocked until a newer sequence), whether a rollback was among the failures, the last reason,
  // and whether the page should tell the player (once) of the rollback.
  struct Deferral {
    std::string until;
    bool blocked = false;
    bool rolled_back = false;
    std::string reason;
    bool notice = false;
  };
  std::optional<Deferral> failedReleaseDeferredUntil(const Release& release, bool for_page = false);

 private:
  struct Channel {
    std::string version_url;
    std::string channel;
  };
  core::Result<Channel> fetchLauncherVersionPath(std::stop_token stop);
  // The release document at the resolved version_url; nullopt when the network publishes none (404).
  core::Result<std::optional<std::string>> fetchReleaseDocument(const std::string& url, std::stop_token stop);
  core::Result<DownloadResult> downloadTrustedRelease(const Release& release, const ProgressFunc& progress,
                                                      std::stop_token stop);
  core::Status stageAndStartHelper(const DownloadResult& result);
  core::Result<api::Response> Get(const std::string& url, std::stop_token stop);
  core::SystemTime Now() const;

  Options options_;
};

// Resumable GET of url into destination (the partial file is destination + ".tmp"). Exposed for
// the download tests.
struct FileDownloadOptions {
  std::string user_agent;
  // The signed size of the file: no body may grow past it, and an announced length or range that
  // disagrees with it ends the download before anything is written. 0 when none is known.
  int64_t expected_size = 0;
  const http::Client* http = nullptr;
  Timing timing;
};
core::Result<int64_t> DownloadFile(std::string_view url, const std::filesystem::path& destination,
                                   const ProgressFunc& progress, const FileDownloadOptions& options,
                                   std::stop_token stop = {});

// The update download's bounds, all taken from the signed release (kept in one place, and pure, so
// that every download path applies the same rules):
// - an answer starting at byte `start` (0 for a whole-file answer, the range's first byte for a
//   partial one) may carry at most signed size - start body bytes;
// - its announced Content-Length (-1 when absent) must be exactly that, and a Content-Range total
//   (0 when absent or "*") must be the signed size, all checked before a byte is written;
// - each attempt ends after Timing::attempt_timeout and as stalled when its average speed over
//   Timing::speed_window falls below Timing::min_average_bps;
// - Timing::max_retry_time bounds the whole download, attempts in progress included.
// Returns the body limit, or an integrity error naming the disagreement. A signed size of 0 means
// none is known: nothing is checked and the HTTP layer's default limit applies.
core::Result<int64_t> SignedBodyLimit(int64_t signed_size, int64_t start, int64_t content_length, int64_t range_total);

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

// Removes what earlier updates left behind (staged, backup and helper files, old download
// directories) when no transaction is open. Runs once this process is the only launcher of the
// root: a second start must never touch the files of an update in progress.
void CleanupLeftovers(const std::filesystem::path& root, const Runtime& runtime = {});

// Confirms the new launcher's health. The returned thread (if any) finishes the commit a little
// later; the caller keeps it until it ends or the process quits.
core::Status MarkHealthy(const std::filesystem::path& root, std::string_view transaction_id,
                         std::optional<std::jthread>* delayed_commit, const Runtime& runtime = {});

// The value of the first "name=value" argument with that name, trimmed; nullopt when absent.
std::optional<std::string> ArgValue(const std::vector<std::string>& args, std::string_view name);

}  // namespace updater
