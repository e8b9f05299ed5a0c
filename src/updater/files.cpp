// The transaction's durable pieces: paths, record, health marker, file steps and process primitives.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include "core/encoding.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "core/sha256.h"
#include "core/strings.h"
#include "install/canonical.h"
#include "launcherlog/launcherlog.h"
#include "pathidentity/pathidentity.h"
#include "platform/platform.h"
#include "updater/detail/internal.h"

namespace updater::detail {
namespace fs = std::filesystem;
using core::Fail;

// Carries a launcher update through its files and processes. NewPaths derives the file locations
// from the launcher root and a transaction id, and ValidateTransaction accepts a record only when
// its stored paths equal those. Records, health markers and the failure list go through
// WriteJSONAtomic, which fills a synced temporary and renames it into place; ReplaceFile swaps
// executables by rename too. WriteMarker leaves the proof that MarkerConfirms compares with the
// record, FinalizeHealthy then closes the transaction, and CleanupOrphans clears leftovers once
// none is open. Clock, executable path and temporary directory come from Runtime where it supplies
// them.
core::SystemTime Now(const Runtime& runtime) {
  return runtime.now ? runtime.now() : std::chrono::system_clock::now();
}

core::Result<fs::path> CurrentExecutable(const Runtime& runtime) {
  auto exe = runtime.executable_path ? runtime.executable_path() : platform::ExecutablePath();
  if (!exe) return core::FailWrap("resolve current exe", exe.error());
  return *exe;
}

// CleanupOrphans scans this directory for old download directories. An explicit directory in
// Runtime wins; if the system cannot name one, /tmp is used, so the caller has no error to handle.
fs::path TempDir(const Runtime& runtime) {
  if (!runtime.temp_dir.empty()) return runtime.temp_dir;
  std::error_code ec;
  auto p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

std::string FormatTime(core::SystemTime t) { return core::FormatRFC3339Nano(t); }

// Exactly 32 lowercase hex digits; uppercase is refused, not folded. NewPaths puts the id into
// file names, so this check also keeps separators and dots out of them.
bool ValidID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An empty id is allowed and leaves HelperExe, HealthFile and OutputFile empty, which suits
// callers that need only the shared paths; RemoveQuietly ignores such empty paths. An id that is
// present must pass ValidID.
core::Result<Paths> NewPaths(const fs::path& root, std::string_view id) {
  if (root.empty()) return Fail(core::ErrorKind::kInvalidArgument, "launcher root is empty");
  auto abs = pathidentity::Absolute(root);
  if (!abs) return core::FailWrap("resolve launcher root", abs.error());
  if (!id.empty() && !ValidID(id)) return Fail(core::ErrorKind::kInvalidArgument, "launcher update transaction id is invalid");
  Paths p;
  p.StateDir = *abs / "launcherdata" / "misc";
  p.ActiveFile = p.StateDir / "launcher_update_active.json";
  p.LastFile = p.StateDir / "launcher_update_last.json";
  p.TargetExe = *abs / std::string(install::kCanonicalExecutableName);
  // Staged and backup files sit beside the target, so a rename between these names stays within
  // one directory and needs no copy across file systems. A target named "app" would give "app.new"
  // and "app.old".
  p.StagedExe = p.TargetExe.string() + ".new";
  p.BackupExe = p.TargetExe.string() + ".old";
  if (!id.empty()) {
    p.HelperExe = p.StateDir / ("launcher_update_helper_" + std::string(id));
    p.HealthFile = p.StateDir / ("launcher_update_health_" + std::string(id) + ".json");
    p.OutputFile = p.StateDir / ("launcher_update_output_" + std::string(id) + ".log");
  }
  return p;
}

// --- the record ---

core::Json ToJson(const Transaction& t) {
  core::Json j = core::Json::object();
  j["schemaVersion"] = t.schemaVersion;
  j["transactionId"] = t.transactionId;
  j["status"] = t.status;
  j["targetExe"] = t.targetExe;
  j["stagedExe"] = t.stagedExe;
  j["backupExe"] = t.backupExe;
  j["helperExe"] = t.helperExe;
  j["healthFile"] = t.healthFile;
  j["expectedSha256"] = t.expectedSha256;
  j["expectedSize"] = t.expectedSize;
  j["version"] = t.version;
  j["sequence"] = t.sequence;
  j["releaseDigest"] = t.releaseDigest;
  j["helperTokenSha256"] = t.helperTokenSha256;
  j["parentPid"] = t.parentPid;
  if (t.helperPid != 0) j["helperPid"] = t.helperPid;
  if (t.childPid != 0) j["childPid"] = t.childPid;
  j["createdAt"] = t.createdAt;
  j["updatedAt"] = t.updatedAt;
  if (!t.startedAt.empty()) j["startedAt"] = t.startedAt;
  if (!t.healthDeadline.empty()) j["healthDeadline"] = t.healthDeadline;
  if (!t.completedAt.empty()) j["completedAt"] = t.completedAt;
  if (!t.failureReason.empty()) j["failureReason"] = t.failureReason;
  return j;
}

// Checks form only: JSON object, known keys, readable types. Whether the values make sense is left
// to ValidateTransaction, which has to run before the paths in the record are acted on. The inner
// lambda exists so that every failure leaves through one place and gets the same prefix.
core::Result<Transaction> DecodeTransaction(std::string_view text) {
  Transaction t;
  auto decode = [&]() -> core::Status {
    auto j = TRY(core::ParseJson(text));
    if (!j.is_object()) return Fail("json: cannot unmarshal " + core::JsonKind(j) + " into update transaction");
    RETURN_IF_ERROR(core::RejectUnknownKeys(
        j, {"schemaVersion", "transactionId", "status", "targetExe", "stagedExe", "backupExe", "helperExe", "healthFile",
            "expectedSha256", "expectedSize", "version", "sequence", "releaseDigest", "helperTokenSha256", "parentPid",
            "helperPid", "childPid", "createdAt", "updatedAt", "startedAt", "healthDeadline", "completedAt",
            "failureReason"}));
    // Cleared first so that a default set by the struct cannot pass for a version read from the
    // file; ValidateTransaction accepts only 1.
    t.schemaVersion = 0;
    RETURN_IF_ERROR(core::ReadInt64(j, "schemaVersion", t.schemaVersion));
    RETURN_IF_ERROR(core::ReadString(j, "transactionId", t.transactionId));
    RETURN_IF_ERROR(core::ReadString(j, "status", t.status));
    RETURN_IF_ERROR(core::ReadString(j, "targetExe", t.targetExe));
    RETURN_IF_ERROR(core::ReadString(j, "stagedExe", t.stagedExe));
    RETURN_IF_ERROR(core::ReadString(j, "backupExe", t.backupExe));
    RETURN_IF_ERROR(core::ReadString(j, "helperExe", t.helperExe));
    RETURN_IF_ERROR(core::ReadString(j, "healthFile", t.healthFile));
    RETURN_IF_ERROR(core::ReadString(j, "expectedSha256", t.expectedSha256));
    RETURN_IF_ERROR(core::ReadInt64(j, "expectedSize", t.expectedSize));
    RETURN_IF_ERROR(core::ReadString(j, "version", t.version));
    RETURN_IF_ERROR(core::ReadUint64(j, "sequence", t.sequence));
    RETURN_IF_ERROR(core::ReadString(j, "releaseDigest", t.releaseDigest));
    RETURN_IF_ERROR(core::ReadString(j, "helperTokenSha256", t.helperTokenSha256));
    RETURN_IF_ERROR(core::ReadInt64(j, "parentPid", t.parentPid));
    RETURN_IF_ERROR(core::ReadInt64(j, "helperPid", t.helperPid));
    RETURN_IF_ERROR(core::ReadInt64(j, "childPid", t.childPid));
    RETURN_IF_ERROR(core::ReadString(j, "createdAt", t.createdAt));
    RETURN_IF_ERROR(core::ReadString(j, "updatedAt", t.updatedAt));
    RETURN_IF_ERROR(core::ReadString(j, "startedAt", t.startedAt));
    RETURN_IF_ERROR(core::ReadString(j, "healthDeadline", t.healthDeadline));
    RETURN_IF_ERROR(core::ReadString(j, "completedAt", t.completedAt));
    RETURN_IF_ERROR(core::ReadString(j, "failureReason", t.failureReason));
    return core::Ok();
  };
  if (auto st = decode(); !st) return core::FailWrap("decode launcher update state", st.error());
  return t;
}

core::Result<Transaction> LoadTransaction(const fs::path& path) {
  auto text = TRY(core::ReadFile(path));
  return DecodeTransaction(text);
}

namespace {

// Surrounding blanks are tolerated, so a value that passes may still carry them; code that
// compares it later has to trim, as ConstantTimeHexEqual does. 64 hex digits are the 32 bytes of a
// SHA-256.
bool Hex64(std::string_view s) {
  const std::string t = core::Trim(s);
  return t.size() == 64 && core::HexDecode(t).has_value();
}

}  // namespace

// Rebuilds the paths from root and id and returns those rather than the ones in the record, so a
// record moved from another root or edited by hand cannot direct later renames and deletions
// elsewhere. The record is not const because releaseDigest is normalised in place, which happens
// even if a later check fails.
core::Result<Paths> ValidateTransaction(const fs::path& root, Transaction& t) {
  if (t.schemaVersion != 1) {
    return Fail(core::ErrorKind::kProtocol, fmt::format("unsupported launcher update state version: {}", t.schemaVersion));
  }
  auto paths = TRY(NewPaths(root, t.transactionId));
  const std::pair<std::string_view, std::pair<const std::string*, const fs::path*>> checks[] = {
      {"target", {&t.targetExe, &paths.TargetExe}}, {"staged", {&t.stagedExe, &paths.StagedExe}},
      {"backup", {&t.backupExe, &paths.BackupExe}}, {"helper", {&t.helperExe, &paths.HelperExe}},
      {"health", {&t.healthFile, &paths.HealthFile}}};
  for (const auto& [word, pair] : checks) {
    // An empty stored path is refused before it is resolved, since making an empty path absolute
    // could yield a real directory. The comparison goes through pathidentity rather than plain
    // text, so the stored spelling need not be the deciding factor.
    auto abs = pair.first->empty() ? core::Result<fs::path>(Fail("empty")) : pathidentity::Absolute(*pair.first);
    if (!abs || !pathidentity::Same(*abs, *pair.second)) {
      return Fail(core::ErrorKind::kProtocol, fmt::format("launcher update {} path is invalid", word));
    }
  }
  if (!Hex64(t.expectedSha256)) return Fail(core::ErrorKind::kProtocol, "launcher update expected sha256 is invalid");
  if (t.expectedSize <= 0 || t.sequence == 0) return Fail(core::ErrorKind::kProtocol, "launcher update release metadata is invalid");
  if (!ParseVersion(t.version)) return Fail(core::ErrorKind::kProtocol, "launcher update version is invalid");
  // Written back trimmed and in lowercase, the same form RecordReleaseFailure stores, so callers
  // can work with one spelling of the digest.
  t.releaseDigest = core::Lower(core::Trim(t.releaseDigest));
  if (!Hex64(t.releaseDigest)) return Fail(core::ErrorKind::kProtocol, "launcher update release digest is invalid");
  if (!Hex64(t.helperTokenSha256)) return Fail(core::ErrorKind::kProtocol, "launcher update helper token hash is invalid");
  if (t.status != kPrepared && t.status != kReplacing && t.status != kPending && t.status != kHealthy && t.status != kFailed) {
    return Fail(core::ErrorKind::kProtocol, fmt::format("launcher update status is invalid: {}", launcherlog::Quote(t.status)));
  }
  return paths;
}

// Readers see either the old content or the complete new one, because the name changes only by
// rename after the data is synced. The temporary lives in the destination's directory, as rename
// cannot cross file systems.
core::Status WriteJSONAtomic(const fs::path& path, const core::Json& value) {
  RETURN_IF_ERROR(core::MakeDirs(path.parent_path(), 0755));
  // A fresh temporary for every writer: the helper and the new launcher may save a record at the
  // same moment, and a shared name lets one of them rename the other's file away.
  auto temp = TRY(core::CreateTempFile(path.parent_path(), TemporaryPattern(path), 0600));
  const fs::path tmp = temp.path;
  core::Fd fd(temp.fd);
  const std::string data = core::DumpIndented(value) + "\n";
  // Removes the temporary on each failure after its creation. An error may also come from the
  // directory sync after the rename; the new content is then already under its final name and this
  // unlink finds nothing.
  auto fail = [&](core::Error e) {
    RemoveQuietly(tmp);
    return Fail(std::move(e));
  };
  if (auto st = core::WriteAll(fd.get(), data); !st) return fail(st.error());
  // The sync must come before the rename: otherwise a power loss could leave the final name
  // pointing at a file whose data never reached the disk.
  if (::fsync(fd.get()) != 0) return fail(core::Error::FromErrno("sync " + tmp.string(), errno));
  if (auto st = fd.Close("close " + tmp.string()); !st) return fail(st.error());
  // An empty backup path means plain replacement, without keeping the old file.
  if (auto st = ReplaceFile(tmp, path, {}); !st) return fail(st.error());
  return core::Ok();
}

// Stamps updatedAt in the caller's object as well as in the file. The step is announced only after
// the write has succeeded, so whoever observes "saved:" plus the status can rely on the record
// being in place.
core::Status SaveTransaction(const fs::path& path, Transaction& t, const Runtime& runtime) {
  t.updatedAt = FormatTime(Now(runtime));
  RETURN_IF_ERROR(WriteJSONAtomic(path, ToJson(t)));
  Step(runtime, "saved:" + t.status);
  return core::Ok();
}

// Trims and lowercases both sides, then compares the decoded bytes in constant time. Text that
// does not decode, or values of different length, count as unequal instead of raising an error.
bool ConstantTimeHexEqual(std::string_view a, std::string_view b) {
  auto x = core::HexDecode(core::Lower(core::Trim(a)));
  auto y = core::HexDecode(core::Lower(core::Trim(b)));
  if (!x || !y || x->size() != y->size()) return false;
  return core::ConstantTimeEqual(*x, *y);
}

std::string TokenDigest(std::string_view token) { return core::Sha256Hex(token); }

// The record holds only the digest of the token, so the presented token is hashed and the digests
// are compared. The token is trimmed here but not in TokenDigest: a digest made from a token with
// surrounding blanks would not match.
bool HelperTokenMatches(std::string_view token, std::string_view stored_digest) {
  const std::string t = core::Trim(token);
  const std::string d = core::Lower(core::Trim(stored_digest));
  if (t.empty() || d.size() != 64) return false;
  return ConstantTimeHexEqual(TokenDigest(t), d);
}

// A missing, unreadable or malformed marker gives false, the same as no confirmation yet, so it
// can be called repeatedly while waiting. Both the id and the executable hash must match, which
// keeps a marker from an earlier transaction or a different build from confirming this one.
bool MarkerConfirms(const fs::path& health_file, const Transaction& t) {
  if (health_file.empty()) return false;
  auto text = core::ReadFile(health_file);
  if (!text) return false;
  auto j = core::ParseJson(*text);
  if (!j || !j->is_object()) return false;
  if (!core::RejectUnknownKeys(*j, {"schemaVersion", "transactionId", "executableSha256", "healthyAt"})) return false;
  int64_t schema = 0;
  std::string id, sha, at;
  if (!core::ReadInt64(*j, "schemaVersion", schema) || !core::ReadString(*j, "transactionId", id) ||
      !core::ReadString(*j, "executableSha256", sha) || !core::ReadString(*j, "healthyAt", at)) {
    return false;
  }
  if (schema != 1 || !ValidID(id) || sha.size() != 64) return false;  // "launcher update health marker is invalid"
  return id == t.transactionId && ConstantTimeHexEqual(sha, t.expectedSha256);
}

// Writes exactly the four keys MarkerConfirms accepts; a further key added here without extending
// its list would stop markers from confirming.
core::Status WriteMarker(const fs::path& health_file, const Transaction& t, core::SystemTime at) {
  core::Json j = core::Json::object();
  j["schemaVersion"] = 1;
  j["transactionId"] = t.transactionId;
  j["executableSha256"] = core::Lower(core::Trim(t.expectedSha256));
  j["healthyAt"] = FormatTime(at);
  return WriteJSONAtomic(health_file, j);
}

// --- file steps ---

bool IsRegularFile(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The leading dot, the file name and the dash form the prefix RemoveTemporariesOf searches for,
// and CleanupOrphans relies on the dot and the ".tmp" ending. Change them together.
std::string TemporaryPattern(const fs::path& file) { return "." + file.filename().string() + "-*.tmp"; }

// Removes the temporaries of any writer of this file, including one still at work, whose rename
// would then fail. Call it only when no other save of the same file is expected. For "a.json" it
// matches ".a.json-x1.tmp" but not ".a.json.bak-x1.tmp".
void RemoveTemporariesOf(const fs::path& file) {
  RemoveQuietly(file.string() + ".tmp");  // the name earlier versions used
  const std::string prefix = "." + file.filename().string() + "-";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(file.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".tmp")) RemoveQuietly(e.path());
  }
}

// Best effort: a missing file or a refused deletion goes unreported, so callers must not depend on
// the file being gone. A symbolic link is removed itself, not its target, and directories stay.
void RemoveQuietly(const fs::path& path) {
  if (!path.empty()) (void)::unlink(path.c_str());
}

namespace {

// Looks at the name itself without following links, so a dangling link still counts as an existing
// destination in ReplaceFile.
bool Exists(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

core::Status Rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(core::Error::FromErrno("rename " + from.string() + " " + to.string(), errno));
  }
  // Syncing the directory makes the new name survive a power loss. If this fails, the rename has
  // already happened although an error is returned.
  return core::SyncDir(to.parent_path());
}

}  // namespace

// Takes the place of an existing destination without keeping a backup; use ReplaceFile when the
// old file must stay reachable.
core::Status MoveFile(const fs::path& source, const fs::path& destination) { return Rename(source, destination); }

// With no destination there is nothing to back up: the source is simply renamed, no backup is made
// and linked is not called. Otherwise the old backup name is cleared first, since link refuses an
// existing name; the destination itself stays untouched until the final rename.
core::Status ReplaceFile(const fs::path& source, const fs::path& destination, const fs::path& backup,
                         const std::function<void()>& linked, const std::function<int(const char*, const char*)>& link_fn) {
  if (!Exists(destination)) return Rename(source, destination);
  if (!backup.empty()) {
    // The backup is a second name of the current file, made durable before the swap, so that at
    // every instant the destination names a complete executable.
    (void)::unlink(backup.c_str());
    // Both names share one inode after this. The final rename only points the destination name at
    // the new file, so the old content lives on under the backup name. A caller can pass link_fn
    // to stand in for the system call.
    if ((link_fn ? link_fn : ::link)(destination.c_str(), backup.c_str()) != 0) {
      const int err = errno;
      // FAT and exFAT (and a file at its link limit) have no second name to give: the backup is a
      // copy then, complete and durable under its name before the swap.
      const bool no_links = err == EPERM || err == EOPNOTSUPP || err == ENOTSUP || err == EMLINK || err == ENOSYS;
      if (!no_links) return Fail(core::Error::FromErrno("link " + destination.string() + " " + backup.string(), err));
      // CopyExecutable itself ends in ReplaceFile, but with an empty backup, so the recursion
      // stops after one level.
      TRY_STATUS(CopyExecutable(destination, backup), "copy " + destination.string() + " to " + backup.string());
    }
    RETURN_IF_ERROR(core::SyncDir(backup.parent_path()));
    // Called between the two halves of the swap: the backup is durable and the destination still
    // names the old file.
    if (linked) linked();
  }
  return Rename(source, destination);
}

// Copies into a temporary beside the destination and renames it only when complete and synced, so
// an interrupted copy never appears under the final name. The result is always 0700, whatever mode
// the source had.
core::Status CopyExecutable(const fs::path& from, const fs::path& to) {
  core::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(core::Error::FromErrno("open " + from.string(), errno));
  RETURN_IF_ERROR(core::MakeDirs(to.parent_path(), 0755));
  auto temp = TRY(core::CreateTempFile(to.parent_path(), TemporaryPattern(to), 0700));
  const fs::path tmp = temp.path;
  core::Fd out(temp.fd);
  auto fail = [&](core::Error e) {
    RemoveQuietly(tmp);
    return Fail(std::move(e));
  };
  std::string buf(131072, '\0');
  while (true) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal may interrupt the read before any data arrives; that is no error, and the same
      // block is simply read again.
      if (errno == EINTR) continue;
      return fail(core::Error::FromErrno("read " + from.string(), errno));
    }
    if (n == 0) break;
    if (auto st = core::WriteAll(out.get(), std::string_view(buf.data(), size_t(n))); !st) return fail(st.error());
  }
  if (::fsync(out.get()) != 0) return fail(core::Error::FromErrno("sync " + tmp.string(), errno));
  if (auto st = out.Close("close " + tmp.string()); !st) return fail(st.error());
  // Unlike the mode given at creation, chmod is not subject to the umask, so the copy is certain
  // to be executable by its owner.
  if (::chmod(tmp.c_str(), 0700) != 0) return fail(core::Error::FromErrno("chmod " + tmp.string(), errno));
  if (auto st = ReplaceFile(tmp, to, {}); !st) return fail(st.error());
  return core::Ok();
}

// A size of 0 or less skips the size check and leaves the hash to decide. The cheap size
// comparison runs first, so a truncated file is reported as such without hashing it.
core::Status VerifyExecutable(const fs::path& path, std::string_view sha256, int64_t size) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(core::ErrorKind::kIntegrity, "launcher executable is not a regular file");
  }
  if (size > 0 && int64_t(st.st_size) != size) {
    return Fail(core::ErrorKind::kIntegrity,
                fmt::format("launcher executable size mismatch: expected {}, got {}", size, int64_t(st.st_size)));
  }
  auto digest = TRY(core::Sha256File(path));
  if (!ConstantTimeHexEqual(digest.hex, sha256)) {
    return Fail(core::ErrorKind::kIntegrity,
                fmt::format("launcher executable sha256 mismatch: expected {}, got {}", sha256, digest.hex));
  }
  return core::Ok();
}

// --- processes ---

namespace {

// Called through syscall, so no libc wrapper is needed. On failure it gives -1 with the reason in
// errno, which PollExit evaluates.
int PidFd(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

// Collects the process if it is an ended child of ours, so that no zombie stays behind; for other
// processes waitpid just fails. The exit status is dropped here, so WaitChildFor can report only
// "exit status unknown" afterwards.
void Reap(pid_t pid) {
  int status = 0;
  (void)::waitpid(pid, &status, WNOHANG);
}

// 1: exited, 0: still running after the wait, -1: cannot tell through a pidfd.
int PollExit(pid_t pid, int timeout_ms) {
  core::Fd fd(PidFd(pid));
  // ESRCH means there is no such process, which counts as exited. Other errors, such as ENOSYS on
  // a kernel without the call, decide nothing and send the callers to KillProbeAlive.
  if (!fd) return errno == ESRCH ? 1 : -1;
  pollfd p{fd.get(), POLLIN, 0};
  while (true) {
    const int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc > 0) {
      Reap(pid);
      return 1;
    }
    return rc == 0 ? 0 : -1;
  }
}

// Signal 0 only tests for existence. EPERM means the process exists but belongs to someone else,
// so it counts as alive.
bool KillProbeAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

bool IsAlive(pid_t pid) {
  if (pid <= 0) return false;
  const int r = PollExit(pid, 0);
  if (r >= 0) return r == 0;
  return KillProbeAlive(pid);
}

// True means the process is gone; a pid of 0 or below counts as gone. Without a pidfd it probes
// every 20 ms, and at least once, so a limit of 0 still gives an answer.
bool WaitForExitFor(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return true;
  const int r = PollExit(pid, int(limit.count()));
  if (r >= 0) return r == 1;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (KillProbeAlive(pid)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Adds the start ticks of the process to the boot time from /proc/stat. With btime 1700000000, 250
// ticks and 100 ticks per second, the result is 1700000002.5 s. btime has whole seconds only, so
// compare the result with some tolerance. Anything unreadable gives nullopt, not a guess.
std::optional<core::SystemTime> ProcessStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = core::ReadFile(fmt::format("/proc/{}/stat", pid), {.max_bytes = 4096});
  auto system = core::ReadFile("/proc/stat", {.max_bytes = size_t(1) << 20});
  if (!stat || !system) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold anything: count from the last ')'.
  const size_t name_end = stat->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(name_end + 1));
  std::string field;
  // Skips fields 3 to 21, that is 19 words after the closing parenthesis, so that the next read
  // lands on field 22.
  for (int i = 3; i < 22 && (fields >> field); ++i) {
  }
  uint64_t ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;  // field 22: start, in clock ticks after boot
  // The leading newline ties the match to the start of a line; the 7 added below is the length of
  // this search text, which leads to the first digit.
  const size_t at = system->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  const int64_t boot = std::strtoll(system->c_str() + at + 7, nullptr, 10);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (boot <= 0 || hz <= 0) return std::nullopt;
  return core::SystemTime(std::chrono::seconds(boot)) +
         std::chrono::duration_cast<core::SystemTime::duration>(std::chrono::duration<double>(double(ticks) / double(hz)));
}

core::Status WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
  if (WaitForExitFor(pid, limit)) return core::Ok();
  return Fail(core::ErrorKind::kTimeout,
              fmt::format("process {} still runs after {:g} s", pid, double(limit.count()) / 1000.0));
}

// Asks with SIGTERM first and waits up to 5 s before SIGKILL, giving the process time to shut down
// by itself. ESRCH from either signal means it ended in the meantime, which is the wanted outcome.
core::Status Terminate(pid_t pid) {
  // The test for 0 and below matters: kill would take 0 as the caller's own process group and
  // negative numbers as other groups or all processes.
  if (pid <= 0 || !IsAlive(pid)) return core::Ok();
  if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) return Fail(core::Error::FromErrno("terminate process", errno));
  if (WaitForExitFor(pid, std::chrono::seconds(5))) return core::Ok();
  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) return Fail(core::Error::FromErrno("kill process", errno));
  (void)WaitForExitFor(pid, std::chrono::seconds(5));
  return core::Ok();
}

core::Result<pid_t> StartDetached(const fs::path& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv{exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::Spawn(argv, {.working_dir = exe.parent_path(), .detached = true});
}

// Differs from StartDetached in sending the output to a file and opening a new session instead of
// detaching. The caller can then follow the pid with WaitChildFor and quote the file through
// OutputTail.
core::Result<pid_t> StartWatched(const fs::path& exe, const std::vector<std::string>& args, const fs::path& output) {
  RemoveQuietly(output);  // a fresh file: O_NOFOLLOW below refuses a link left in its place
  std::vector<std::string> argv{exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::Spawn(argv, {.working_dir = exe.parent_path(), .output = output, .new_session = true});
}

// nullopt means still running after the limit; a text tells how the child ended. The status can be
// collected once only, so keep the text: a further call for the same pid gives "exit status
// unknown".
std::optional<std::string> WaitChildFor(pid_t pid, std::chrono::milliseconds limit) {
  core::Fd fd(PidFd(pid));
  if (fd) {
    pollfd p{fd.get(), POLLIN, 0};
    int rc;
    while ((rc = ::poll(&p, 1, int(limit.count()))) < 0 && errno == EINTR) {
    }
    if (rc == 0) return std::nullopt;
  }
  int status = 0;
  pid_t r;
  // With a pidfd, poll has already reported the end, so waitpid may block without delay. Without
  // one it must not block, and WNOHANG gives 0 for a running child.
  while ((r = ::waitpid(pid, &status, fd ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) {  // no pidfd: not ended yet
    // Waits the full limit without watching, so an exit during this sleep shows only on the next
    // call.
    std::this_thread::sleep_for(limit);
    return std::nullopt;
  }
  if (r < 0) return std::string("exit status unknown");  // not our child (any more)
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status)));
  return std::string("exit status unknown");
}

// Condenses the end of the output into one line for messages: at most the last 4 non-empty lines,
// joined by " | " and cut to 1000 bytes. Lines a to f become "c | d | e | f". Missing, empty or
// non-regular files give an empty text.
std::string OutputTail(const fs::path& output) {
  constexpr size_t kTail = 4096;
  constexpr size_t kLines = 4;
  core::Fd fd(::open(output.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return "";
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // Reads only the last 4096 bytes: for a file of 10000 bytes it starts at 5904, while a shorter
  // file is read whole.
  const off_t from = st.st_size > off_t(kTail) ? st.st_size - off_t(kTail) : 0;
  std::string buf(size_t(st.st_size - from), '\0');
  const ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), from);
  if (n <= 0) return "";
  buf.resize(size_t(n));
  std::vector<std::string> lines;
  // If the tail holds no newline at all, find gives npos, and npos + 1 wraps to 0, so the one long
  // line is kept from its cut start rather than lost.
  size_t start = from > 0 ? buf.find('\n') + 1 : 0;  // the first line is cut
  while (start < buf.size()) {
    size_t end = buf.find('\n', start);
    if (end == std::string::npos) end = buf.size();
    std::string line = core::Trim(std::string_view(buf).substr(start, end - start));
    for (char& c : line) {
      // Escape sequences and tabs in the output would otherwise reach the log or message that
      // quotes this line.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  if (lines.size() > kLines) lines.erase(lines.begin(), lines.end() - kLines);
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : " | ") + l;
  return out.substr(0, 1000);
}

// Points stdout and stderr of this process at /dev/null if they still lead to the output file.
// Otherwise the open descriptors would keep the file's space in use after it is unlinked, and
// later output would go on filling it.
void ReleaseOutput(const fs::path& output) {
  if (output.empty()) return;
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    std::error_code ec;
    const auto target = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec).string();
    // Compares the beginning only, because Linux appends " (deleted)" to the link text once the
    // file is unlinked.
    if (ec || !target.starts_with(output.string())) continue;
    core::Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    // The descriptor made by dup2 does not inherit close-on-exec, so programs started later still
    // have a working stdout and stderr.
    if (null) (void)::dup2(null.get(), fd);
  }
}

// The token has to come from the caller: the record keeps only its digest, against which
// HelperTokenMatches can check what the helper received.
core::Result<pid_t> SpawnHelper(const Paths& paths, const Transaction& t, const std::string& token) {
  return StartDetached(paths.HelperExe,
                       {std::string(kHelperArg) + t.transactionId, std::string(kTokenArg) + token});
}

// Closes the transaction in a fixed order: final record, open record, then the files needed for a
// rollback. If writing the final record fails, nothing has been deleted and the open transaction
// remains on disk, though the caller's object already says healthy. Failed deletions do not change
// the result; CleanupOrphans can catch up on them.
core::Status FinalizeHealthy(const Paths& paths, Transaction& t, const Runtime& runtime) {
  t.status = kHealthy;
  // A completion time already set is kept, so finishing again after an interruption does not move
  // it.
  if (t.completedAt.empty()) t.completedAt = FormatTime(Now(runtime));
  t.failureReason.clear();
  t.updatedAt = FormatTime(Now(runtime));
  RETURN_IF_ERROR(WriteJSONAtomic(paths.LastFile, ToJson(t)));
  Step(runtime, "commit:last-written");
  // The open record goes first: once it is gone the start-up sees no transaction and clears the
  // leftovers itself, whereas a record without its backup could no longer be judged.
  RemoveQuietly(paths.ActiveFile);
  RemoveTemporariesOf(paths.ActiveFile);
  (void)core::SyncDir(paths.StateDir);
  Step(runtime, "commit:active-removed");
  RemoveQuietly(paths.BackupExe);
  RemoveQuietly(paths.StagedExe);
  RemoveTemporariesOf(paths.StagedExe);
  RemoveQuietly(paths.HealthFile);
  RemoveQuietly(paths.OutputFile);
  launcherlog::Write(launcherlog::Level::kInfo, kComponent, "launcher update committed healthy",
                     {{"transaction_id", t.transactionId}, {"version", t.version}, {"sequence", int64_t(t.sequence)}});
  return core::Ok();
}

// Call it only when no transaction is open: it removes helper, health and output files of every
// id, not just those of one transaction. The open and the last record match none of the patterns
// and stay.
void CleanupOrphans(const Paths& paths, const Runtime& runtime) {
  // Without a regular target, the staged or backup file may be the only launcher left, so these
  // are deleted only when the target is there.
  if (IsRegularFile(paths.TargetExe)) {
    RemoveQuietly(paths.StagedExe);
    RemoveTemporariesOf(paths.StagedExe);
    RemoveQuietly(paths.BackupExe);
    RemoveQuietly(paths.TargetExe.string() + ".failed");
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(paths.StateDir, ec)) {
    const std::string name = e.path().filename().string();
    const bool helper = name.starts_with("launcher_update_helper_");
    const bool health = name.starts_with("launcher_update_health_") &&
                        (name.ends_with(".json") || name.ends_with(".json.tmp"));
    const bool output = name.starts_with("launcher_update_output_") && name.ends_with(".log");
    // Covers the temporaries WriteJSONAtomic and CopyExecutable leave in this directory for names
    // starting with "launcher_update_", for example ".launcher_update_last.json-x1.tmp".
    const bool temporary = name.starts_with(".launcher_update_") && name.ends_with(".tmp");
    if (helper || health || output || temporary) RemoveQuietly(e.path());
  }
  RemoveQuietly(paths.ActiveFile.string() + ".tmp");  // the name earlier versions used
  const auto cutoff = fs::file_time_type::clock::now() - runtime.timing.download_dir_max_age;
  for (const auto& e : fs::directory_iterator(TempDir(runtime), ec)) {
    if (!e.path().filename().string().starts_with(kDownloadDirPrefix)) continue;
    std::error_code tec;
    const auto mtime = fs::last_write_time(e.path(), tec);
    // A recent directory may belong to a download still running, so only those past the age limit
    // go. With a limit of one hour, one changed 59 minutes ago stays. An unreadable time also
    // means keep.
    if (tec || mtime > cutoff) continue;
    fs::remove_all(e.path(), tec);
  }
}

// --- releases that failed to install here ---

namespace {

// Load and save both apply this limit, so the list stays short however many releases fail.
constexpr size_t kFailuresKept = 8;
constexpr size_t kReasonLimit = 2000;

}  // namespace

// Reads leniently, since a damaged list must not block an update: a missing file gives an empty
// list, an unusable one a warning and an empty list, and a bad entry is skipped alone.
// RecordReleaseFailure saves only what came through here, so skipped entries disappear from the
// file with the next failure.
std::vector<ReleaseFailure> LoadReleaseFailures(const fs::path& state_dir) {
  std::vector<ReleaseFailure> out;
  auto text = core::ReadFile(state_dir / std::string(kFailuresFile));
  if (!text) return out;
  auto doc = core::ParseJson(*text);
  const core::Json* list = doc ? core::Member(*doc, "releases") : nullptr;
  if (!list || !list->is_array()) {
    launcherlog::Warnf(kComponent, "launcher update failure record is unreadable and ignored path={}",
                       (state_dir / std::string(kFailuresFile)).string());
    return out;
  }
  for (const auto& j : *list) {
    ReleaseFailure f;
    if (!j.is_object() || !core::ReadUint64(j, "sequence", f.sequence) || !core::ReadString(j, "releaseDigest", f.releaseDigest) ||
        !core::ReadString(j, "version", f.version) || !core::ReadInt64(j, "failures", f.failures) ||
        !core::ReadInt64(j, "rollbacks", f.rollbacks) || !core::ReadString(j, "lastFailedAt", f.lastFailedAt) ||
        !core::ReadString(j, "reason", f.reason) || !core::ReadBool(j, "announced", f.announced)) {
      continue;
    }
    if (f.sequence == 0 || f.releaseDigest.empty() || f.failures <= 0) continue;
    out.push_back(std::move(f));
    if (out.size() >= kFailuresKept) break;
  }
  return out;
}

// Expects the oldest entry first and drops from the front: with 9 entries, first is 1 and the
// oldest is left out.
core::Status SaveReleaseFailures(const fs::path& state_dir, const std::vector<ReleaseFailure>& entries) {
  core::Json list = core::Json::array();
  const size_t first = entries.size() > kFailuresKept ? entries.size() - kFailuresKept : 0;
  for (size_t i = first; i < entries.size(); ++i) {
    const auto& f = entries[i];
    list.push_back({{"sequence", f.sequence},
                    {"releaseDigest", f.releaseDigest},
                    {"version", f.version},
                    {"failures", f.failures},
                    {"rollbacks", f.rollbacks},
                    {"lastFailedAt", f.lastFailedAt},
                    {"reason", f.reason},
                    {"announced", f.announced}});
  }
  return WriteJSONAtomic(state_dir / std::string(kFailuresFile), core::Json{{"schemaVersion", 1}, {"releases", list}});
}

// Counts one more failure for a release, identified by sequence and digest together, so a
// different build under the same sequence gets its own entry. The entry is copied before the erase
// invalidates the iterator, then appended, which keeps the list ordered by latest failure for the
// trimming in SaveReleaseFailures.
core::Status RecordReleaseFailure(const fs::path& state_dir, uint64_t sequence, std::string_view digest,
                                  std::string_view version, std::string_view reason, bool rollback, core::SystemTime at) {
  auto entries = LoadReleaseFailures(state_dir);
  const std::string d = core::Lower(core::Trim(digest));
  auto it = std::find_if(entries.begin(), entries.end(), [&](const ReleaseFailure& f) {
    return f.sequence == sequence && ConstantTimeHexEqual(f.releaseDigest, d);
  });
  ReleaseFailure f = it != entries.end() ? *it : ReleaseFailure{.sequence = sequence, .releaseDigest = d};
  if (it != entries.end()) entries.erase(it);
  f.version = std::string(version);
  f.failures += 1;
  // Only a rollback clears announced, so it can be reported anew. From 2 failures, 1 rollback and
  // announced, a plain failure gives 3, 1 and still announced; a rollback gives 3, 2 and not
  // announced.
  if (rollback) {
    f.rollbacks += 1;
    f.announced = false;
  }
  f.lastFailedAt = FormatTime(at);
  f.reason = std::string(reason.substr(0, kReasonLimit));
  entries.push_back(std::move(f));  // the most recent last
  return SaveReleaseFailures(state_dir, entries);
}

}  // namespace updater::detail
