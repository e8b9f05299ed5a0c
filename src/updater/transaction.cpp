// The transactional replacement of the canonical executable: the old launcher's Apply and the
// helper that swaps the executables, waits for the new launcher's health and commits or rolls back.
#include <unistd.h>

#include "core/fileio.h"
#include "core/random.h"
#include "core/strings.h"
#include "launcherlog/launcherlog.h"
#include "pathidentity/pathidentity.h"
#include "platform/platform.h"
#include "updater/detail/internal.h"
#include "updater/updater.h"

namespace updater {
namespace fs = std::filesystem;
using core::Fail;
using namespace detail;

// Matches by prefix, so name has to carry its own separator: with name "--id=" the argument "--id=
// 42 " gives "42". The first match wins. An absent argument gives nullopt and a present but blank
// one gives an empty string; HandleInternalInvocation treats both as missing.
std::optional<std::string> ArgValue(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& a : args) {
    if (std::string_view(a).starts_with(name)) return core::Trim(std::string_view(a).substr(name.size()));
  }
  return std::nullopt;
}

namespace {

core::Result<std::string> NewTransactionID() {
  auto id = core::RandomHex(16);
  if (!id) return core::FailWrap("generate launcher update transaction id", id.error());
  return *id;
}

// The plain token only goes to SpawnHelper; the transaction record stores its digest, which
// RunHelper later checks the token against.
core::Result<std::string> NewToken() {
  auto t = core::RandomHex(32);
  if (!t) return core::FailWrap("generate launcher update helper token", t.error());
  return *t;
}

// The later of now + the health timeout and a stored deadline.
core::SystemTime HealthDeadline(const Transaction& t, const Runtime& rt) {
  // With a 60 s timeout at 12:00:00, a stored deadline of 12:00:30 gives 12:01:00 and a stored
  // 12:02:00 is kept. A helper that resumes late therefore still grants a full timeout. A deadline
  // that does not parse counts as none.
  const auto base = Now(rt) + rt.timing.health_timeout;
  auto stored = core::ParseRFC3339(t.healthDeadline);
  return stored && *stored > base ? *stored : base;
}

}  // namespace

// --- rollback and the helper's flows ---

namespace detail {

// Returns cause itself once the rollback is complete, so callers wrap the result in Fail either
// way. A different error means that restoring the backup, writing LastFile or starting the
// restored launcher went wrong.
core::Error Rollback(const Paths& paths, Transaction& t, const core::Error& cause, const Runtime& rt) {
  if (t.childPid > 0 && IsAlive(pid_t(t.childPid))) (void)Terminate(pid_t(t.childPid));
  // The failed status is saved before the executables are touched. If this helper dies midway, the
  // next one reads kFailed and goes through RecoveryRollback instead of applying the update again.
  t.status = kFailed;
  t.failureReason = cause.Message();
  t.completedAt = FormatTime(Now(rt));
  (void)SaveTransaction(paths.ActiveFile, t, rt);
  // The backup is the evidence that a swap took place. Without one, for example when the staged
  // file failed verification before the swap, the target stays as it is and only the bookkeeping
  // below runs.
  const bool restored_backup = IsRegularFile(paths.BackupExe);
  if (restored_backup) {
    core::Status restored;
    if (!IsRegularFile(paths.TargetExe)) {
      restored = MoveFile(paths.BackupExe, paths.TargetExe);
    } else {
      // The failed executable is set aside under this name while the backup takes its place: a
      // target "bin/app" uses "bin/app.failed". It is deleted beforehand, in case an earlier
      // attempt left one, and again afterwards.
      const fs::path failed = paths.TargetExe.string() + ".failed";
      RemoveQuietly(failed);
      restored = ReplaceFile(paths.BackupExe, paths.TargetExe, failed, [&] { Step(rt, "restore:linked"); }, rt.link);
      RemoveQuietly(failed);
    }
    if (!restored) {
      // The reason now holds both errors and goes into ActiveFile and LastFile. ActiveFile stays
      // in place and no launcher is started, so the transaction is still on record as failed and a
      // later recovery can retry it.
      t.failureReason += "; rollback failed: " + restored.error().Message();
      (void)SaveTransaction(paths.ActiveFile, t, rt);
      (void)WriteJSONAtomic(paths.LastFile, ToJson(t));
      return core::Error::Wrap("launcher update failed and rollback failed", restored.error());
    }
  }
  Step(rt, "rollback:restored");
  // This release failed here: it is held back, and after a second rollback not offered again until
  // a newer one appears. A record that cannot be written leaves the shorter deferral of LastFile.
  if (auto st = RecordReleaseFailure(paths.StateDir, t.sequence, t.releaseDigest, t.version, t.failureReason, restored_backup,
                                     Now(rt));
      !st) {
    launcherlog::Warnf(kComponent, "record failed launcher update failed: {}", st.error());
  }
  RemoveQuietly(paths.StagedExe);
  RemoveTemporariesOf(paths.StagedExe);
  RemoveQuietly(paths.HealthFile);
  RemoveQuietly(paths.OutputFile);
  // LastFile must hold the outcome before ActiveFile goes. If this write fails, the function
  // returns early and the active record survives.
  if (auto st = WriteJSONAtomic(paths.LastFile, ToJson(t)); !st) return st.error();
  Step(rt, "rollback:last-written");
  RemoveQuietly(paths.ActiveFile);
  RemoveTemporariesOf(paths.ActiveFile);
  (void)core::SyncDir(paths.StateDir);
  // Started only after ActiveFile is gone, because stageAndStartHelper refuses a new update while
  // that file exists.
  if (auto pid = StartDetached(paths.TargetExe, {}); !pid) {
    return core::Error::Wrap("start rolled back launcher", pid.error());
  }
  launcherlog::Write(launcherlog::Level::kError, kComponent, "launcher update rolled back",
                     {{"transaction_id", t.transactionId},
                      {"version", t.version},
                      {"sequence", int64_t(t.sequence)},
                      {"reason", t.failureReason}});
  return cause;
}

}  // namespace detail

namespace {

// "updated launcher exited before health confirmation", with how it ended and what it said last.
core::Error ExitedEarly(const Paths& paths, const std::optional<std::string>& how) {
  // With how "signal 11" and a last output of "no display" the message ends in "confirmation
  // (signal 11): no display". Either part is left out when it is empty.
  std::string text = "updated launcher exited before health confirmation";
  if (how) text += " (" + *how + ")";
  if (const std::string tail = OutputTail(paths.OutputFile); !tail.empty()) text += ": " + tail;
  return core::Error(core::ErrorKind::kOther, std::move(text));
}

// Waits for the confirming marker while the process (this helper's child) lives; the deadline
// ends the wait.
core::Status AwaitHealth(const Paths& paths, const Transaction& t, pid_t child, const Runtime& rt) {
  // Computed once, before the loop: HealthDeadline counts from the current time, so calling it on
  // each pass would push the deadline ahead forever.
  const auto deadline = HealthDeadline(t, rt);
  while (true) {
    if (MarkerConfirms(paths.HealthFile, t)) return core::Ok();
    if (Now(rt) >= deadline) {
      return Fail(core::ErrorKind::kTimeout, "updated launcher did not confirm health before timeout");
    }
    // This wait is also the pause between polls. A value means the child has ended, and an empty
    // result means it still runs and the loop goes round again.
    if (auto ended = WaitChildFor(child, rt.timing.health_poll)) {
      // The child may have written its marker and quit after the check at the top of the loop, so
      // the marker is read once more before the exit counts as a failure.
      if (MarkerConfirms(paths.HealthFile, t)) return core::Ok();
      return Fail(ExitedEarly(paths, ended));
    }
  }
}

// The launcher that asked for the update never quit. Nothing has been swapped, and that launcher,
// still running from the untouched executable, is the working one: the update ends as failed (held
// back like any failed install) without touching the executable or starting another launcher.
core::Status GiveUpBeforeSwap(const Paths& paths, Transaction& t, const core::Error& cause, const Runtime& rt) {
  t.status = kFailed;
  t.failureReason = cause.Message();
  t.completedAt = FormatTime(Now(rt));
  // The false says that no backup was restored, since the swap never began.
  if (auto st = RecordReleaseFailure(paths.StateDir, t.sequence, t.releaseDigest, t.version, t.failureReason, false, Now(rt));
      !st) {
    launcherlog::Warnf(kComponent, "record failed launcher update failed: {}", st.error());
  }
  RemoveQuietly(paths.StagedExe);
  RemoveTemporariesOf(paths.StagedExe);
  // Same order as in Rollback: the outcome reaches LastFile first, and ActiveFile is removed only
  // if that write succeeded.
  RETURN_IF_ERROR(WriteJSONAtomic(paths.LastFile, ToJson(t)));
  RemoveQuietly(paths.ActiveFile);
  RemoveTemporariesOf(paths.ActiveFile);
  (void)core::SyncDir(paths.StateDir);
  launcherlog::Write(launcherlog::Level::kWarn, kComponent, "launcher update given up; the running launcher stays",
                     {{"transaction_id", t.transactionId}, {"version", t.version}, {"reason", t.failureReason}});
  return Fail(cause);
}

// Takes both a fresh kPrepared record and a kReplacing one left by an interrupted helper. It waits
// for the old launcher, verifies, swaps, verifies again, starts the new launcher and waits for its
// health. Once the swap has been tried, each failure goes through Rollback.
core::Status ApplyAndMonitor(const Paths& paths, Transaction& t, const Runtime& rt) {
  auto rollback = [&](std::string step, core::Error e) {
    return Fail(Rollback(paths, t, core::Error::Wrap(std::move(step), std::move(e)), rt));
  };
  if (auto st = WaitForExit(pid_t(t.parentPid), rt.timing.parent_exit_timeout); !st) {
    auto cause = core::Error::Wrap("wait for old launcher exit", st.error());
    // kReplacing is saved before any executable is moved, so kPrepared proves that the old one is
    // untouched. With kReplacing the swap may already have happened, and only a full rollback
    // covers that.
    if (t.status == kPrepared) return GiveUpBeforeSwap(paths, t, cause, rt);
    return Fail(Rollback(paths, t, std::move(cause), rt));
  }
  // Must be on disk before the first change to the executables, because a later helper tells from
  // it whether a swap may have begun.
  t.status = kReplacing;
  RETURN_IF_ERROR(SaveTransaction(paths.ActiveFile, t, rt));
  // The staged file was verified when it was copied, but it has lain on disk since. The check also
  // comes before the old backup is removed: if it fails on a resumed run, the backup is still
  // there for Rollback to restore.
  if (auto st = VerifyExecutable(paths.StagedExe, t.expectedSha256, t.expectedSize); !st) {
    return rollback("verify staged launcher", st.error());
  }
  if (auto st = platform::CheckNativeExecutable(paths.StagedExe); !st) return rollback("verify staged launcher", st.error());
  // Rollback restores whatever file it finds at this path, so an older leftover must not be there
  // when the new swap starts.
  RemoveQuietly(paths.BackupExe);
  // With no target in place there is nothing to back up, so the staged file is simply moved in and
  // a later Rollback finds no backup to restore.
  auto swapped = IsRegularFile(paths.TargetExe)
                     ? ReplaceFile(paths.StagedExe, paths.TargetExe, paths.BackupExe, [&] { Step(rt, "swap:linked"); }, rt.link)
                     : MoveFile(paths.StagedExe, paths.TargetExe);
  if (!swapped) return rollback("replace launcher executable", swapped.error());
  Step(rt, "swap:renamed");
  if (auto st = VerifyExecutable(paths.TargetExe, t.expectedSha256, t.expectedSize); !st) {
    return rollback("verify replaced launcher", st.error());
  }
  // These fields stay in memory until the child's pid is known, and the save below writes them all
  // together. A helper that resumes from this kPending record thus has a pid to watch.
  t.status = kPending;
  t.startedAt = FormatTime(Now(rt));
  t.healthDeadline = FormatTime(Now(rt) + rt.timing.health_timeout);
  // The id is joined directly to the argument name, the form ArgValue reads. The launcher's output
  // goes to OutputFile, whose tail ExitedEarly quotes.
  auto child = StartWatched(paths.TargetExe, {std::string(kTransactionArg) + t.transactionId}, paths.OutputFile);
  if (!child) return rollback("start updated launcher", child.error());
  t.childPid = *child;
  Step(rt, "helper:child-started");
  if (auto st = SaveTransaction(paths.ActiveFile, t, rt); !st) return Fail(Rollback(paths, t, st.error(), rt));
  if (auto st = AwaitHealth(paths, t, *child, rt); !st) return Fail(Rollback(paths, t, st.error(), rt));
  return FinalizeHealthy(paths, t, rt);
}

// Continues the health wait of an earlier helper. The launcher is not this process's child, so it
// is watched by pid and its exit status is not known. A kHealthy record needs no wait, only the
// finalizing step.
core::Status MonitorPending(const Paths& paths, Transaction& t, const Runtime& rt) {
  if (t.status == kHealthy) return FinalizeHealthy(paths, t, rt);
  auto wait = [&]() -> core::Status {
    if (t.childPid <= 0) return Fail(core::ErrorKind::kOther, "updated launcher process id is unavailable");
    // With a 30 s timeout, a stored deadline of 10:00:30 and a helper resuming at 10:05:00, the
    // wait runs until 10:05:30.
    const auto deadline = HealthDeadline(t, rt);
    while (true) {
      if (MarkerConfirms(paths.HealthFile, t)) return core::Ok();
      if (!IsAlive(pid_t(t.childPid))) {
        // Covers a marker written just before the process ended, as in AwaitHealth.
        if (MarkerConfirms(paths.HealthFile, t)) return core::Ok();
        return Fail(ExitedEarly(paths, std::nullopt));  // not this helper's child: its status is not ours to read
      }
      if (Now(rt) >= deadline) {
        return Fail(core::ErrorKind::kTimeout, "updated launcher did not confirm health before timeout");
      }
      (void)WaitForExitFor(pid_t(t.childPid), rt.timing.health_poll);
    }
  };
  if (auto st = wait(); !st) {
    if (t.childPid > 0) (void)Terminate(pid_t(t.childPid));
    return Fail(Rollback(paths, t, st.error(), rt));
  }
  return FinalizeHealthy(paths, t, rt);
}

// Runs the rollback again for a record already marked kFailed, with the stored reason as its
// cause. The result is a failure even when the restore succeeds, because the update itself did
// fail.
core::Status RecoveryRollback(const Paths& paths, Transaction& t, const Runtime& rt) {
  if (t.parentPid > 0) {
    // The rollback renames the backup into place, which a still running process does not mind; the
    // wait only keeps the launcher started afterwards from meeting the one that asked for recovery.
    if (auto st = WaitForExit(pid_t(t.parentPid), rt.timing.parent_exit_timeout); !st) {
      launcherlog::Warnf(kComponent, "launcher update recovery goes on: {}", st.error());
    }
    // Rollback saves the record, so a further recovery does not wait for this parent again. A zero
    // childPid makes Rollback skip its Terminate call.
    t.parentPid = 0;
    t.childPid = 0;
  }
  return Fail(Rollback(paths, t, core::Error(t.failureReason), rt));
}

// Nothing is written until the record validates, the id and token match, and the process proves to
// run from the helper copy. The saved status then picks the flow, which lets a new helper pick up
// where an earlier one stopped.
core::Status RunHelper(const fs::path& root, const std::string& id, const std::string& token, const Runtime& rt) {
  auto paths = TRY(NewPaths(root, id));
  auto t = TRY(LoadTransaction(paths.ActiveFile));
  paths = TRY(ValidateTransaction(root, t));
  if (id != t.transactionId || !HelperTokenMatches(token, t.helperTokenSha256)) {
    return Fail(core::ErrorKind::kPermission, "launcher update helper authentication failed");
  }
  // The helper has to run from its own copy, since the canonical executable is the file it
  // replaces.
  auto self = TRY(CurrentExecutable(rt));
  auto abs = pathidentity::Absolute(self);
  if (!abs || !pathidentity::Same(*abs, paths.HelperExe)) {
    return Fail(core::ErrorKind::kPermission, "launcher update helper executable path is invalid");
  }
  t.helperPid = ::getpid();
  RETURN_IF_ERROR(SaveTransaction(paths.ActiveFile, t, rt));
  core::Status result;
  if (t.status == kPrepared || t.status == kReplacing) {
    result = ApplyAndMonitor(paths, t, rt);
  } else if (t.status == kPending || t.status == kHealthy) {
    result = MonitorPending(paths, t, rt);
  } else if (t.status == kFailed) {
    result = RecoveryRollback(paths, t, rt);
  } else {
    // An unknown status changes no executable and leaves the active record in place.
    result = Fail(fmt::format("unsupported launcher update helper state: {}", t.status));
  }
  if (!result) {
    launcherlog::Errorf(kComponent, "launcher update helper failed transaction={} error={}", t.transactionId,
                        result.error());
  }
  return result;
}

}  // namespace

Handled HandleInternalInvocation(const fs::path& root, const std::vector<std::string>& args, const Runtime& runtime) {
  const auto id = ArgValue(args, kHelperArg);
  // Without a helper id this is an ordinary start, and the empty result tells the caller so.
  if (!id || id->empty()) return {};
  const auto token = ArgValue(args, kTokenArg);
  // A helper id without a token still counts as handled, with an error, so it is not mistaken for
  // an ordinary start.
  if (!token || token->empty()) return {true, Fail(core::ErrorKind::kInvalidArgument, "launcher update helper token is missing")};
  return {true, RunHelper(root, *id, *token, runtime)};
}

// --- the old launcher's side ---

core::Status Service::Apply(const DownloadResult* result) {
  if (!result) return Fail(core::ErrorKind::kInvalidArgument, "launcher update download result is nil");
  auto st = stageAndStartHelper(*result);
  if (!st) {
    // A failed apply leaves nothing of the download behind (a verified file would only wait in
    // the temporary folder until the next start's clean-up).
    const fs::path download_dir = fs::path(result->FilePath).parent_path();
    std::error_code ec;
    // The folder is deleted only if its name has the updater's own prefix. A file passed in from
    // some other folder leaves that folder alone.
    if (download_dir.filename().string().starts_with(kDownloadDirPrefix)) fs::remove_all(download_dir, ec);
  }
  return st;
}

// Prepares everything the helper needs, then starts it. The calling launcher must quit soon after
// success: the helper waits for this pid up to parent_exit_timeout and otherwise gives the update
// up.
core::Status Service::stageAndStartHelper(const DownloadResult& downloaded) {
  const DownloadResult* result = &downloaded;
  const Runtime& rt = options_.runtime;
  if (ManagedElsewhere()) {
    return Fail(core::ErrorKind::kPermission, "the launcher executable is managed elsewhere (a link or another user's file)");
  }
  // The version floor holds here too, whatever brought the file.
  if (!options_.version.empty()) {
    // With 1.5.0 running, a remote 1.4.0 is refused, while 1.5.0 itself passes and can be
    // installed again.
    auto remote = ParseVersion(result->Version);
    auto local = ParseVersion(options_.version);
    if (remote && local && CompareVersions(*remote, *local) < 0) {
      return Fail(core::ErrorKind::kIntegrity, fmt::format("signed launcher downgrade refused: remote version {} is "
                                                           "below current {}", result->Version, options_.version));
    }
  }
  launcherlog::Write(launcherlog::Level::kInfo, kComponent, "launcher transactional update prepare started",
                     {{"new_exe", result->FilePath},
                      {"target_exe", options_.target_exe},
                      {"version", result->Version},
                      {"sequence", int64_t(result->Sequence)},
                      {"release_digest", result->ReleaseDigest},
                      {"expected_sha256", result->SHA256},
                      {"expected_size", result->Size},
                      {"pid", int64_t(::getpid())}});
  auto current = TRY(CurrentExecutable(rt));
  auto current_abs = TRY_WRAP(pathidentity::Absolute(current), "resolve absolute current exe");
  if (options_.state_dir.empty()) return Fail(core::ErrorKind::kInvalidArgument, "launcher update state directory is invalid");
  auto state_dir = TRY_WRAP(pathidentity::Absolute(options_.state_dir), "resolve launcher update state directory");
  // The state directory lies two levels below the root, so "/data/a/b" gives "/data". All
  // transaction paths are then derived from this root, and the target is checked against them.
  const fs::path root = state_dir.parent_path().parent_path();
  auto id = TRY(NewTransactionID());
  auto paths = TRY(NewPaths(root, id));
  auto target = TRY_WRAP(pathidentity::Absolute(options_.target_exe.empty() ? current_abs : options_.target_exe),
                         "resolve absolute target exe");
  if (!pathidentity::Same(target, paths.TargetExe)) {
    return Fail(core::ErrorKind::kInvalidArgument, "launcher update target does not match canonical executable");
  }
  // The running file is what gets copied as the helper, and the helper waits for this process
  // before it replaces the canonical file, so the two must be the same executable.
  if (!pathidentity::Same(current_abs, paths.TargetExe)) {
    return Fail(core::ErrorKind::kInvalidArgument, "launcher transactional update must start from canonical executable");
  }
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as an active transaction.
  // If the lookup itself fails, the type is not not_found either, and ec then separates that case
  // from a real conflict.
  if (fs::symlink_status(paths.ActiveFile, ec).type() != fs::file_type::not_found) {
    if (ec) return Fail(core::Error::Wrap("inspect active launcher update transaction", core::Error(ec.message())));
    return Fail(core::ErrorKind::kExists, "another launcher update transaction is already active");
  }
  if (auto st = platform::CheckNativeExecutable(result->FilePath); !st) {
    return core::FailWrap("launcher update is not an executable for this machine", st.error());
  }
  RETURN_IF_ERROR(core::MakeDirs(paths.StateDir, 0755));
  // Safe to clear only after the check above found no active transaction. A leftover backup could
  // otherwise be restored by Rollback.
  for (const auto& p : {paths.StagedExe, paths.BackupExe, paths.HealthFile, paths.HelperExe}) RemoveQuietly(p);
  RemoveTemporariesOf(paths.StagedExe);
  RemoveTemporariesOf(paths.HelperExe);
  TRY_STATUS(CopyExecutable(result->FilePath, paths.StagedExe), "stage launcher update executable");
  Step(rt, "apply:staged");
  // Checks the staged copy rather than the download, so a damaged copy is caught too.
  if (auto st = VerifyExecutable(paths.StagedExe, result->SHA256, result->Size); !st) {
    RemoveQuietly(paths.StagedExe);
    return core::FailWrap("verify staged launcher update executable", st.error());
  }
  auto cleanup = [&] {
    RemoveQuietly(paths.StagedExe);
    RemoveQuietly(paths.HelperExe);
  };
  // The helper is a copy of the launcher running now, so the swap and any rollback are carried out
  // by the version already in use, not by the new one.
  if (auto st = CopyExecutable(current_abs, paths.HelperExe); !st) {
    RemoveQuietly(paths.StagedExe);
    return core::FailWrap("create launcher update helper", st.error());
  }
  Step(rt, "apply:helper-copied");
  auto token = NewToken();
  if (!token) {
    cleanup();
    return Fail(token.error());
  }
  Transaction t;
  t.transactionId = id;
  t.status = kPrepared;
  t.targetExe = paths.TargetExe.string();
  t.stagedExe = paths.StagedExe.string();
  t.backupExe = paths.BackupExe.string();
  t.helperExe = paths.HelperExe.string();
  t.healthFile = paths.HealthFile.string();
  // Trimmed and lowercased so that the record holds digests in one form, whatever case or spacing
  // the release data used.
  t.expectedSha256 = core::Lower(core::Trim(result->SHA256));
  t.expectedSize = result->Size;
  t.version = core::Trim(result->Version);
  t.sequence = result->Sequence;
  t.releaseDigest = core::Lower(core::Trim(result->ReleaseDigest));
  t.helperTokenSha256 = TokenDigest(*token);
  // The helper waits for this process to exit before it swaps anything.
  t.parentPid = ::getpid();
  t.createdAt = t.updatedAt = FormatTime(detail::Now(rt));
  // RunHelper applies the same validation on loading, so a record it would reject is caught here,
  // before it is written.
  if (auto valid = ValidateTransaction(root, t); !valid) {
    cleanup();
    return Fail(valid.error());
  }
  // Has to be written before the helper starts, because loading this file is among the first
  // things the helper does.
  if (auto st = SaveTransaction(paths.ActiveFile, t, rt); !st) {
    cleanup();
    return core::FailWrap("write launcher update transaction", st.error());
  }
  if (auto pid = SpawnHelper(paths, t, *token); !pid) {
    // Without a helper nobody would finish this transaction, and a leftover record would make the
    // next Apply fail as already active.
    RemoveQuietly(paths.ActiveFile);
    cleanup();
    return core::FailWrap("start launcher update helper", pid.error());
  }
  Step(rt, "apply:helper-started");
  // The staged copy has replaced the download by now, so its folder can go. Errors are ignored, as
  // the update no longer depends on it.
  const fs::path download_dir = fs::path(result->FilePath).parent_path();
  if (download_dir.filename().string().starts_with(kDownloadDirPrefix)) fs::remove_all(download_dir, ec);
  launcherlog::Write(launcherlog::Level::kInfo, kComponent, "launcher transactional update prepared",
                     {{"transaction_id", id},
                      {"target_exe", paths.TargetExe},
                      {"staged_exe", paths.StagedExe},
                      {"backup_exe", paths.BackupExe},
                      {"helper_exe", paths.HelperExe}});
  return core::Ok();
}

}  // namespace updater
