// Pieces shared by the update transaction's three processes: the derived paths, the transaction
// record and health marker, the durable file steps and the process primitives.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
core::Status ReplaceFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                         const std::filesystem::path& backup, const std::function<void()>& linked = {});
core::Status MoveFile(const std::filesystem::path& source, const std::filesystem::path& destination);
bool IsRegularFile(const std::filesystem::path& path);
void RemoveQuietly(const std::filesystem::path& path);
// The temporary names written next to a file: "." + its name + "-<random>.tmp".
std::string TemporaryPattern(const std::filesystem::path& file);
// Removes the temporaries next to a file, including the "<file>.tmp" of earlier versions.
void RemoveTemporariesOf(const std::filesystem::path& file);

// Process primitives for processes that need not be our children.
core::Status WaitForExit(pid_t pid);
bool IsAlive(pid_t pid);
core::Status Terminate(pid_t pid);
// Waits until the process has exited or the time has passed; true when it has exited.
bool WaitForExitFor(pid_t pid, std::chrono::milliseconds limit);

// Starts a detached process (new session, standard streams on /dev/null).
core::Result<pid_t> StartDetached(const std::filesystem::path& exe, const std::vector<std::string>& args);

// Helper start: a fresh token, stored digest, helper started with identifier and token.
core::Result<pid_t> SpawnHelper(const Paths& paths, const Transaction& t, const std::string& token);

// The helper's last steps, also run by the new launcher and the next start-up.
core::Status FinalizeHealthy(const Paths& paths, Transaction& t, const Runtime& runtime);

// Marks the transaction failed, restores the backup, records the end and starts the restored
// launcher. Returns the error to report: the cause, or the restore's failure.
core::Error Rollback(const Paths& paths, Transaction& t, const core::Error& cause, const Runtime& runtime);

// Start-up clean-up of leftovers when no transaction is open.
void CleanupOrphans(const Paths& paths, const Runtime& runtime);

}  // namespace updater::detail
