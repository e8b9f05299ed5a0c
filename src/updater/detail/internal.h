// Pieces shared by the update transaction's three processes: the derived paths, the transaction
// record and health marker, the durable file steps and the process primitives.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/timefmt.h"
#include "updater/updater.h"

namespace updater::detail {

core::SystemTime Now(const Runtime& runtime);
inline void Step(const Runtime& runtime, std::string_view name) {
  if (runtime.step_reached) runtime.step_reached(name);
}
core::Result<std::filesystem::path> CurrentExecutable(const Runtime& runtime);
std::filesystem::path TempDir(const Runtime& runtime);

struct Paths {
  std::filesystem::path StateDir;
  std::filesystem::path ActiveFile;
  std::filesystem::path LastFile;
  std::filesystem::path TargetExe;
  std::filesystem::path StagedExe;
  std::filesystem::path BackupExe;
  std::filesystem::path HelperExe;   // empty without an identifier
  std::filesystem::path HealthFile;  // empty without an identifier
  // What the new launcher writes on its standard output and error while the helper waits for it;
  // empty without an identifier.
  std::filesystem::path OutputFile;
};
core::Result<Paths> NewPaths(const std::filesystem::path& root, std::string_view id);
bool ValidID(std::string_view id);

inline constexpr std::string_view kPrepared = "prepared";
inline constexpr std::string_view kReplacing = "replacing";
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kHealthy = "healthy";
inline constexpr std::string_view kFailed = "failed";

struct Transaction {
  int64_t schemaVersion = 1;
  std::string transactionId;
  std::string status;
  std::string targetExe, stagedExe, backupExe, helperExe, healthFile;
  std::string expectedSha256;
  int64_t expectedSize = 0;
  std::string version;
  uint64_t sequence = 0;
  std::string releaseDigest;
  std::string helperTokenSha256;
  int64_t parentPid = 0;
  int64_t helperPid = 0;
  int64_t childPid = 0;
  std::string createdAt, updatedAt, startedAt, healthDeadline, completedAt, failureReason;
};
core::Json ToJson(const Transaction& t);
core::Result<Transaction> DecodeTransaction(std::string_view text);
// Loads a record strictly; a missing file keeps errno ENOENT in the error.
core::Result<Transaction> LoadTransaction(const std::filesystem::path& path);
// Validates the record and returns the paths derived from its identifier.
core::Result<Paths> ValidateTransaction(const std::filesystem::path& root, Transaction& t);
// Sets updatedAt and writes the record durably.
core::Status SaveTransaction(const std::filesystem::path& path, Transaction& t, const Runtime& runtime);

std::string FormatTime(core::SystemTime t);  // RFC 3339 with up to nine fraction digits, UTC

// Writes parent dirs, path + ".tmp" (0600), fsync, rename, directory fsync.
core::Status WriteJSONAtomic(const std::filesystem::path& path, const core::Json& value);

bool ConstantTimeHexEqual(std::string_view a, std::string_view b);
bool HelperTokenMatches(std::string_view token, std::string_view stored_digest);
std::string TokenDigest(std::string_view token);

// The health marker: true when it exists, reads strictly and confirms the transaction.
bool MarkerConfirms(const std::filesystem::path& health_file, const Transaction& t);
core::Status WriteMarker(const std::filesystem::path& health_file, const Transaction& t, core::SystemTime at);

// File steps; every step that must survive power loss ends with a directory fsync.
core::Status CopyExecutable(const std::filesystem::path& from, const std::filesystem::path& to);
core::Status VerifyExecutable(const std::filesystem::path& path, std::string_view sha256, int64_t size);
// Replaces destination by source; when backup is not empty the previous destination stays there.
// `linked` runs once the backup name is durable, before the swap.
// `link` is the hard-link call (::link when empty); where it fails as on FAT the backup is a copy.
core::Status ReplaceFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                         const std::filesystem::path& backup, const std::function<void()>& linked = {},
                         const std::function<int(const char*, const char*)>& link = {});
core::Status MoveFile(const std::filesystem::path& source, const std::filesystem::path& destination);
bool IsRegularFile(const std::filesystem::path& path);
void RemoveQuietly(const std::filesystem::path& path);
// The temporary names written next to a file: "." + its name + "-<random>.tmp".
std::string TemporaryPattern(const std::filesystem::path& file);
// Removes the temporaries next to a file, including the "<file>.tmp" of earlier versions.
void RemoveTemporariesOf(const std::filesystem::path& file);

// Process primitives for processes that need not be our children.
// A timeout error when the process still runs after `limit`.
core::Status WaitForExit(pid_t pid, std::chrono::milliseconds limit);
bool IsAlive(pid_t pid);
core::Status Terminate(pid_t pid);
// Waits until the process has exited or the time has passed; true when it has exited.
bool WaitForExitFor(pid_t pid, std::chrono::milliseconds limit);

// When a process started; nullopt when it is gone or the system does not say.
std::optional<core::SystemTime> ProcessStartTime(pid_t pid);

// Starts a detached process (new session, standard streams on /dev/null).
core::Result<pid_t> StartDetached(const std::filesystem::path& exe, const std::vector<std::string>& args);
// Starts the new launcher as this process's child in a session of its own, its standard output and
// error going to `output` (created afresh, 0600), so that its end can be told.
core::Result<pid_t> StartWatched(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                 const std::filesystem::path& output);
// How a child of this process ended ("exit status 127", "signal 11 (Segmentation fault)"), once it
// has ended within `limit`; nullopt while it runs.
std::optional<std::string> WaitChildFor(pid_t pid, std::chrono::milliseconds limit);
// The last few lines of a program's output file, on one line ("" when there are none).
std::string OutputTail(const std::filesystem::path& output);
// Points this process's standard output and error away from `output` (to /dev/null) when they
// write into it: the file is about to go.
void ReleaseOutput(const std::filesystem::path& output);

// Helper start: a fresh token, stored digest, helper started with identifier and token.
core::Result<pid_t> SpawnHelper(const Paths& paths, const Transaction& t, const std::string& token);

// The helper's last steps, also run by the new launcher and the next start-up.
core::Status FinalizeHealthy(const Paths& paths, Transaction& t, const Runtime& runtime);

// Marks the transaction failed, restores the backup, records the end and starts the restored
// launcher. Returns the error to report: the cause, or the restore's failure.
core::Error Rollback(const Paths& paths, Transaction& t, const core::Error& cause, const Runtime& runtime);

// The record of releases that failed to install here (launcher_update_failures.json in the state
// directory): per release its failures, rollbacks, the last reason and time. A failure of another
// release starts its own entry; only the most recent few are kept.
struct ReleaseFailure {
  uint64_t sequence = 0;
  std::string releaseDigest;
  std::string version;
  int64_t failures = 0;   // every failed download, apply or rollback
  int64_t rollbacks = 0;  // of those, rollbacks after the swap
  std::string lastFailedAt;
  std::string reason;
  bool announced = true;  // the page was told of the last rollback
};
inline constexpr std::string_view kFailuresFile = "launcher_update_failures.json";
// The entries on disk; a missing or unreadable file has none.
std::vector<ReleaseFailure> LoadReleaseFailures(const std::filesystem::path& state_dir);
core::Status SaveReleaseFailures(const std::filesystem::path& state_dir, const std::vector<ReleaseFailure>& entries);
core::Status RecordReleaseFailure(const std::filesystem::path& state_dir, uint64_t sequence, std::string_view digest,
                                  std::string_view version, std::string_view reason, bool rollback,
                                  core::SystemTime at);

// Start-up clean-up of leftovers when no transaction is open.
void CleanupOrphans(const Paths& paths, const Runtime& runtime);

// Development builds only: the overall bound of an update download, in whole seconds (1–3600), from
// the variable below, so that a suite can show a slow transfer ending within its bound without
// waiting ten minutes. Nothing for a release build or a value out of range.
inline constexpr const char* kDevTransferBoundVariable = "TAVROLIN_DEV_UPDATE_DOWNLOAD_SECONDS";
std::optional<std::chrono::milliseconds> DevelopmentTransferBound(bool development_build, std::string_view value);

}  // namespace updater::detail
