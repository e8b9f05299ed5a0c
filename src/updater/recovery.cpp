// The launcher's own side of an update transaction: the inspection at every canonical start, the
// health confirmation once the page has loaded, the clean-up of leftovers and the deferral of a
// release that was just rolled back.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/cancel.h"
#include "core/fileio.h"
#include "core/random.h"
#include "core/sha256.h"
#include "core/strings.h"
#include "launcherlog/launcherlog.h"
#include "pathidentity/pathidentity.h"
#include "updater/detail/internal.h"
#include "updater/updater.h"

namespace updater {
namespace fs = std::filesystem;
using core::Fail;
using namespace detail;

namespace {

core::Status ScheduleRecoveryHelper(const Paths& paths, Transaction& t, const Runtime& rt) {
  auto token = core::RandomHex(32);
  if (!token) return core::FailWrap("generate launcher update helper token", token.error());
  if (!IsRegularFile(paths.HelperExe)) {
    auto self = CurrentExecutable(rt);
    if (!self) return core::FailWrap("create launcher recovery helper", self.error());
    TRY_STATUS(CopyExecutable(*self, paths.HelperExe), "create launcher recovery helper");
  }
  t.helperTokenSha256 = TokenDigest(*token);
  t.helperPid = 0;
  if (t.healthDeadline.empty() || t.status == kPending) t.healthDeadline = FormatTime(Now(rt) + rt.timing.health_timeout);
  RETURN_IF_ERROR(SaveTransaction(paths.ActiveFile, t, rt));
  auto pid = SpawnHelper(paths, t, *token);
  if (!pid) return core::FailWrap("start launcher recovery helper", pid.error());
  return core::Ok();
}

// Ends an open record whose outcome is already settled without touching the executables.
core::Status EndTransaction(const Paths& paths, Transaction& t) {
  RETURN_IF_ERROR(WriteJSONAtomic(paths.LastFile, ToJson(t)));
  RemoveQuietly(paths.ActiveFile);
  RemoveTemporariesOf(paths.ActiveFile);
  (void)core::SyncDir(paths.StateDir);
  return core::Ok();
}

// A process of the transaction other than this one still runs: the old launcher on its way out,
// the helper, or the new launcher. Its files are in use and are left as they are. Each of them
// was running when the record naming it was saved; a process under the same id that started
// later (ids are reused, after a restart of the machine above all) has nothing to do with it.
bool SomeoneWorksOnIt(const Transaction& t) {
  const pid_t self = ::getpid();
  const auto saved = core::ParseRFC3339(t.updatedAt);
  for (int64_t pid : {t.parentPid, t.helperPid, t.childPid}) {
    if (pid <= 0 || pid == self || !IsAlive(pid_t(pid))) continue;
    const auto started = ProcessStartTime(pid_t(pid));
    if (saved && started && *started > *saved + std::chrono::seconds(2)) continue;
    return true;
  }
  return false;
}

// An open record that cannot be read is kept beside for diagnostics; when a backup exists the
// previous executable is put back (the only one known to have worked), and the start goes on.
void SetAsideUnreadable(const Paths& paths, const core::Error& why, const Runtime& rt) {
  const fs::path aside = paths.ActiveFile.string() + ".unreadable";
  std::string restored = "no";
  if (::rename(paths.ActiveFile.c_str(), aside.c_str()) != 0) RemoveQuietly(paths.ActiveFile);
  RemoveTemporariesOf(paths.ActiveFile);
  if (IsRegularFile(paths.BackupExe)) {
    restored = MoveFile(paths.BackupExe, paths.TargetExe) ? "yes" : "failed";
  }
  (void)core::SyncDir(paths.StateDir);
  (void)rt;
  launcherlog::Write(launcherlog::Level::kWarn, kComponent, "unreadable launcher update record set aside; starting normally",
                     {{"error", why}, {"kept_as", aside}, {"previous_executable_restored", restored}});
}

}  // namespace

core::Result<StartupDecision> PrepareStartup(const fs::path& root, const std::vector<std::string>& args,
                                             const Runtime& rt) {
  const std::string arg = ArgValue(args, kTransactionArg).value_or("");
  auto paths = TRY(NewPaths(root, ""));
  auto loaded = LoadTransaction(paths.ActiveFile);
  if (!loaded && (loaded.error().IsErrno(ENOENT) || loaded.error().IsErrno(ENOTDIR))) {
    // No open transaction (a state directory that is not a directory cannot hold one either).
    if (!arg.empty()) return Fail(core::ErrorKind::kNotFound, "launcher update transaction state is missing");
    return StartupDecision{};
  }
  auto self = TRY(CurrentExecutable(rt));
  auto self_abs = pathidentity::Absolute(self);
  const bool canonical = self_abs && pathidentity::Same(*self_abs, paths.TargetExe);
  std::optional<Paths> derived;
  if (loaded) {
    if (auto valid = ValidateTransaction(root, *loaded)) derived = std::move(*valid);
  }
  if (!derived) {
    if (!canonical) return StartupDecision{};  // a copy elsewhere leaves the root's files alone
    SetAsideUnreadable(paths, loaded ? ValidateTransaction(root, *loaded).error() : loaded.error(), rt);
    return StartupDecision{};
  }
  Transaction t = std::move(*loaded);
  paths = std::move(*derived);
  if (!canonical) {
    if (arg.empty()) return StartupDecision{};
    return Fail(core::ErrorKind::kInvalidArgument, "launcher update transaction started from a non-canonical executable");
  }
  if (!arg.empty() && arg != t.transactionId) {
    return Fail(core::ErrorKind::kInvalidArgument, "launcher update transaction id does not match active state");
  }
  if (arg.empty() && SomeoneWorksOnIt(t)) {
    // A second start while the update runs: taking the transaction over (or ending it) would pull
    // the files from under the processes doing it. The instance gate hands this start over.
    launcherlog::Infof(kComponent, "launcher update in progress; this start leaves it alone transaction={} status={}",
                       t.transactionId, t.status);
    return StartupDecision{};
  }
  if (MarkerConfirms(paths.HealthFile, t)) {
    RETURN_IF_ERROR(FinalizeHealthy(paths, t, rt));
    return StartupDecision{};
  }
  auto digest = core::Sha256File(paths.TargetExe);
  const bool new_in_place = digest && ConstantTimeHexEqual(digest->hex, t.expectedSha256);
  const bool backup = IsRegularFile(paths.BackupExe);

  if (new_in_place && backup && t.status != kFailed) {
    // Continue pending: this launcher must confirm its health.
    t.status = kPending;
    t.childPid = ::getpid();
    if (t.startedAt.empty()) t.startedAt = FormatTime(Now(rt));
    t.healthDeadline = FormatTime(Now(rt) + rt.timing.health_timeout);
    if (!arg.empty() && t.helperPid > 0 && IsAlive(pid_t(t.helperPid))) {
      RETURN_IF_ERROR(SaveTransaction(paths.ActiveFile, t, rt));
    } else {
      RETURN_IF_ERROR(ScheduleRecoveryHelper(paths, t, rt));
    }
    return StartupDecision{.transaction_id = t.transactionId};
  }
  if (backup) {
    // Recover: the helper restores the backup once this process has exited.
    t.status = kFailed;
    t.failureReason = "launcher update state requires rollback before normal startup";
    t.parentPid = ::getpid();
    t.childPid = ::getpid();
    RETURN_IF_ERROR(ScheduleRecoveryHelper(paths, t, rt));
    return StartupDecision{.exit_for_recovery = true};
  }
  if (new_in_place) {
    // Confirmed already (the commit stopped before its end): finish it.
    if (t.status == kHealthy) {
      RETURN_IF_ERROR(FinalizeHealthy(paths, t, rt));
      return StartupDecision{};
    }
    // The verified new executable without its backup: nothing to go back to, and it is the release
    // that was meant to run. The record ends; the launcher starts.
    t.status = kFailed;
    t.failureReason = "launcher update state cannot be recovered safely";
    t.completedAt = FormatTime(Now(rt));
    RETURN_IF_ERROR(EndTransaction(paths, t));
    launcherlog::Warnf(kComponent, "launcher update record ended without a backup transaction={}", t.transactionId);
    return StartupDecision{};
  }
  if (t.status == kPrepared || t.status == kReplacing) {
    t.status = kFailed;
    t.failureReason = "launcher update was interrupted before executable replacement";
    t.completedAt = FormatTime(Now(rt));
    RETURN_IF_ERROR(EndTransaction(paths, t));
    return StartupDecision{};
  }
  // The old executable is in place and there is no backup: a rollback that put it back but stopped
  // before ending the record, or a record that cannot be finished. It ends as failed.
  if (t.status != kFailed) t.failureReason = "launcher update state cannot be recovered safely";
  t.status = kFailed;
  if (t.completedAt.empty()) t.completedAt = FormatTime(Now(rt));
  RETURN_IF_ERROR(EndTransaction(paths, t));
  return StartupDecision{};
}

void CleanupLeftovers(const fs::path& root, const Runtime& runtime) {
  auto paths = NewPaths(root, "");
  if (!paths) return;
  // An open transaction owns its files; they are settled by PrepareStartup or by its processes.
  struct stat st{};
  if (::lstat(paths->ActiveFile.c_str(), &st) == 0) return;
  CleanupOrphans(*paths, runtime);
}

core::Status MarkHealthy(const fs::path& root, std::string_view transaction_id, std::optional<std::jthread>* delayed_commit,
                         const Runtime& rt) {
  const std::string id = core::Trim(transaction_id);
  if (id.empty()) return core::Ok();
  auto paths = TRY(NewPaths(root, id));
  auto t = TRY(LoadTransaction(paths.ActiveFile));
  paths = TRY(ValidateTransaction(root, t));
  if (id != t.transactionId) return Fail(core::ErrorKind::kInvalidArgument, "launcher update health transaction id mismatch");
  auto self = TRY(CurrentExecutable(rt));
  auto self_abs = pathidentity::Absolute(self);
  if (!self_abs || !pathidentity::Same(*self_abs, paths.TargetExe)) {
    return Fail(core::ErrorKind::kInvalidArgument, "launcher update health confirmation came from a non-canonical executable");
  }
  TRY_STATUS(VerifyExecutable(paths.TargetExe, t.expectedSha256, t.expectedSize), "verify healthy launcher executable");
  const auto at = Now(rt);
  t.status = kHealthy;
  t.completedAt = FormatTime(at);
  t.failureReason.clear();
  RETURN_IF_ERROR(SaveTransaction(paths.ActiveFile, t, rt));
  TRY_STATUS(WriteMarker(paths.HealthFile, t, at), "write launcher update health marker");
  Step(rt, "health:marker-written");
  launcherlog::Write(launcherlog::Level::kInfo, kComponent, "launcher update health confirmed",
                     {{"transaction_id", t.transactionId}, {"version", t.version}, {"sequence", int64_t(t.sequence)}});
  if (!delayed_commit) return core::Ok();
  *delayed_commit = std::jthread([paths, t, rt](std::stop_token stop) mutable {
    launcherlog::Recover("updater-commit", [&] {
      if (!core::SleepFor(stop, rt.timing.commit_delay)) return;
      // A helper that gave up in the meantime has the final word.
      auto active = LoadTransaction(paths.ActiveFile);
      if (active && active->transactionId == t.transactionId && active->status == kFailed) return;
      if (!active) {
        auto last = LoadTransaction(paths.LastFile);
        if (last && last->transactionId == t.transactionId && last->status == kFailed) return;
      }
      ReleaseOutput(paths.OutputFile);  // the helper watched it; the file goes with the commit
      (void)FinalizeHealthy(paths, t, rt);
      for (int attempt = 0; attempt < 40; ++attempt) {
        if (::unlink(paths.HelperExe.c_str()) == 0 || errno == ENOENT) {
          RemoveTemporariesOf(paths.HelperExe);
          break;
        }
        if (!core::SleepFor(stop, std::chrono::milliseconds(250))) break;
      }
    });
  });
  return core::Ok();
}

std::optional<Service::Deferral> Service::failedReleaseDeferredUntil(const Release& release, bool for_page) {
  if (options_.state_dir.empty()) return std::nullopt;
  const auto now = Now();
  std::optional<Deferral> out;
  auto later = [&](core::SystemTime until) {
    if (until <= now) return;
    if (!out) out.emplace();
    const auto known = core::ParseRFC3339(out->until);
    if (!out->blocked && (!known || until > *known)) out->until = FormatTime(until);
  };
  // The record of this release's failures: each one defers it longer; two rollbacks block it until
  // the network publishes a newer sequence.
  auto entries = LoadReleaseFailures(options_.state_dir);
  auto entry = std::find_if(entries.begin(), entries.end(), [&](const ReleaseFailure& f) {
    return f.sequence == release.sequence && ConstantTimeHexEqual(f.releaseDigest, release.digest);
  });
  if (entry != entries.end()) {
    const auto& backoff = options_.runtime.timing.failure_backoff;
    const size_t step = size_t(std::min<int64_t>(entry->failures, int64_t(backoff.size()))) - 1;
    if (entry->rollbacks >= 2) {
      out.emplace();
      out->blocked = true;
    } else if (auto failed = core::ParseRFC3339(entry->lastFailedAt)) {
      later(*failed + backoff[step]);
    }
    if (out) {
      out->rolled_back = entry->rollbacks > 0;
      out->reason = entry->reason;
      if (for_page && out->rolled_back && !entry->announced) {
        out->notice = true;
        entry->announced = true;
        (void)SaveReleaseFailures(options_.state_dir, entries);
      }
    }
  }
  // The last transaction, for a rollback whose helper did not get to record it above.
  auto last = LoadTransaction(options_.state_dir / "launcher_update_last.json");
  if (last && last->status == kFailed && last->sequence == release.sequence &&
      ConstantTimeHexEqual(last->releaseDigest, release.digest)) {
    if (auto completed = core::ParseRFC3339(last->completedAt)) {
      const bool had = out.has_value();
      later(*completed + options_.runtime.timing.rollback_deferral);
      if (out && !had) {
        out->rolled_back = true;
        out->reason = last->failureReason;
      }
    }
  }
  return out;
}


}  // namespace updater
