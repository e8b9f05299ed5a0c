// The launcher's own side of an update transaction: the inspection at every canonical start, the
// health confirmation once the page has loaded, the clean-up of leftovers and the deferral of a
// release that was just rolled back.
#include <unistd.h>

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
core::Status EndTransaction(const Paths& paths, Transaction& t, const Runtime& rt) {
  RETURN_IF_ERROR(WriteJSONAtomic(paths.LastFile, ToJson(t)));
  RemoveQuietly(paths.ActiveFile);
  RemoveTemporariesOf(paths.ActiveFile);
  (void)core::SyncDir(paths.StateDir);
  CleanupOrphans(paths, rt);
  return core::Ok();
}

core::Error Unrecoverable() {
  return core::Error(core::ErrorKind::kIntegrity, "launcher update state cannot be recovered safely");
}

}  // namespace

core::Result<StartupDecision> PrepareStartup(const fs::path& root, const std::vector<std::string>& args,
                                             const Runtime& rt) {
  const std::string arg = ArgValue(args, kTransactionArg).value_or("");
  auto paths = TRY(NewPaths(root, ""));
  auto loaded = LoadTransaction(paths.ActiveFile);
  if (!loaded) {
    // A state directory that is not a directory cannot hold a record either.
    if (!loaded.error().IsErrno(ENOENT) && !loaded.error().IsErrno(ENOTDIR)) return Fail(loaded.error());
    if (!arg.empty()) return Fail(core::ErrorKind::kNotFound, "launcher update transaction state is missing");
    CleanupOrphans(paths, rt);
    return StartupDecision{};
  }
  Transaction t = std::move(*loaded);
  paths = TRY(ValidateTransaction(root, t));
  auto self = TRY(CurrentExecutable(rt));
  auto self_abs = pathidentity::Absolute(self);
  if (!self_abs || !pathidentity::Same(*self_abs, paths.TargetExe)) {
    if (arg.empty()) return StartupDecision{};
    return Fail(core::ErrorKind::kInvalidArgument, "launcher update transaction started from a non-canonical executable");
  }
  if (!arg.empty() && arg != t.transactionId) {
    return Fail(core::ErrorKind::kInvalidArgument, "launcher update transaction id does not match active state");
  }
  if (MarkerConfirms(paths.HealthFile, t)) {
    RETURN_IF_ERROR(FinalizeHealthy(paths, t, rt));
    return StartupDecision{};
  }
  auto digest = core::Sha256File(paths.TargetExe);
  const bool new_in_place = digest && ConstantTimeHexEqual(digest->hex, t.expectedSha256);
  const bool backup = IsRegularFile(paths.BackupExe);

  if (new_in_place && backup && t.status == kPending && arg.empty() && t.childPid > 0 && t.childPid != ::getpid() &&
      IsAlive(pid_t(t.childPid)) && t.helperPid > 0 && IsAlive(pid_t(t.helperPid))) {
    // A second start while the updated launcher runs and its helper watches: taking the
    // transaction over would make the helper judge this short-lived process. The instance gate
    // hands this start over to the running launcher.
    return StartupDecision{};
  }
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
    return Fail(Unrecoverable());
  }
  if (t.status == kPrepared || t.status == kReplacing) {
    t.status = kFailed;
    t.failureReason = "launcher update was interrupted before executable replacement";
    t.completedAt = FormatTime(Now(rt));
    RETURN_IF_ERROR(EndTransaction(paths, t, rt));
    return StartupDecision{};
  }
  if (t.status == kFailed) {
    // A rollback that put the backup back but stopped before ending the record.
    if (t.completedAt.empty()) t.completedAt = FormatTime(Now(rt));
    RETURN_IF_ERROR(EndTransaction(paths, t, rt));
    return StartupDecision{};
  }
  return Fail(Unrecoverable());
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

std::optional<std::string> Service::failedReleaseDeferredUntil(const Release& release) {
  if (options_.state_dir.empty()) return std::nullopt;
  auto last = LoadTransaction(options_.state_dir / "launcher_update_last.json");
  if (!last || last->status != kFailed || last->sequence != release.sequence ||
      !ConstantTimeHexEqual(last->releaseDigest, release.digest)) {
    return std::nullopt;
  }
  auto completed = core::ParseRFC3339(last->completedAt);
  if (!completed) return std::nullopt;
  const auto until = *completed + options_.runtime.timing.rollback_deferral;
  if (until <= Now()) return std::nullopt;
  return FormatTime(until);
}

}  // namespace updater
