#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <utime.h>

#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/fileio.h"
#include "core/sha256.h"
#include "core/strings.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "updater/detail/internal.h"
#include "updater/updater.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace detail = updater::detail;

namespace {

std::string FakeLauncher(const std::string& version) {
  auto bytes = core::ReadFile(FAKE_LAUNCHER, {.max_bytes = size_t(1) << 30});  // an executable, not a state file
  if (!bytes) return "";
  return *bytes + "\nFAKEVERSION=" + version + "\n";
}

void WriteExe(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(core::WriteFileAtomic(p, bytes, {.mode = 0700}).has_value());
}

std::string Read(const fs::path& p) { return core::ReadFile(p).value_or(""); }

// A data root with the old launcher installed and the new one downloaded.
class UpdateRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / ".tavrolin";
    fs::create_directories(root_ / "launcherdata" / "misc");
    fs::create_directories(root_ / "tmp");
    ::setenv("TAVROLIN_DATA_ROOT", root_.c_str(), 1);
    old_ = FakeLauncher("1.0.31");
    new_ = FakeLauncher("1.0.32");
    ASSERT_FALSE(old_.empty());
    WriteExe(Target(), old_);
    paths_ = *detail::NewPaths(root_, id_);
    rt_.executable_path = [this] { return core::Result<fs::path>(Target()); };
    rt_.temp_dir = root_ / "tmp";
    rt_.timing.commit_delay = 10ms;
    // A process identifier that no longer runs: records of ended processes.
    auto gone = platform::Spawn({"true"});
    ASSERT_TRUE(gone.has_value());
    ::waitpid(*gone, nullptr, 0);
    dead_pid_ = *gone;
  }

  fs::path Target() const { return root_ / "Tavrolin"; }

  // An open record as the old launcher writes it.
  detail::Transaction Record(std::string status, const std::string& token = "good-token") {
    detail::Transaction t;
    t.transactionId = id_;
    t.status = std::move(status);
    t.targetExe = paths_.TargetExe.string();
    t.stagedExe = paths_.StagedExe.string();
    t.backupExe = paths_.BackupExe.string();
    t.helperExe = paths_.HelperExe.string();
    t.healthFile = paths_.HealthFile.string();
    t.expectedSha256 = core::Sha256Hex(new_);
    t.expectedSize = int64_t(new_.size());
    t.version = "1.0.32";
    t.sequence = 4;
    t.releaseDigest = std::string(64, 'd');
    t.helperTokenSha256 = detail::TokenDigest(token);
    t.parentPid = dead_pid_;
    t.createdAt = t.updatedAt = "2026-12-01T10:00:00Z";
    return t;
  }
  void Save(detail::Transaction t) { ASSERT_TRUE(detail::SaveTransaction(paths_.ActiveFile, t, rt_).has_value()); }
  detail::Transaction Active() { return *detail::LoadTransaction(paths_.ActiveFile); }
  detail::Transaction Last() { return *detail::LoadTransaction(paths_.LastFile); }
  // A helper that does nothing, so that scheduling one can be observed without side effects.
  void InertHelper() {
    WriteExe(paths_.HelperExe, "#!/bin/sh\nexit 0\n");
  }

  testsupport::TempDir dir_;
  fs::path root_;
  std::string old_, new_;
  std::string id_ = "0123456789abcdef0123456789abcdef";
  detail::Paths paths_;
  updater::Runtime rt_;
  pid_t dead_pid_ = 0;
};

TEST_F(UpdateRoot, RecordsRoundTripAndValidate) {
  auto t = Record("prepared");
  t.helperPid = 0;
  auto j = detail::ToJson(t);
  EXPECT_FALSE(j.contains("helperPid"));
  EXPECT_FALSE(j.contains("startedAt"));
  auto back = detail::DecodeTransaction(core::DumpIndented(j));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(detail::ToJson(*back), j);

  struct Case {
    std::string name;
    std::function<void(detail::Transaction&)> mutate;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"schema", [](auto& t) { t.schemaVersion = 2; }, "unsupported launcher update state version: 2"},
      {"id", [](auto& t) { t.transactionId = "ABC"; }, "launcher update transaction id is invalid"},
      {"target", [](auto& t) { t.targetExe = "/elsewhere/Tavrolin"; }, "launcher update target path is invalid"},
      {"helper", [](auto& t) { t.helperExe += "x"; }, "launcher update helper path is invalid"},
      {"health", [](auto& t) { t.healthFile = ""; }, "launcher update health path is invalid"},
      {"sha", [](auto& t) { t.expectedSha256 = "zz"; }, "launcher update expected sha256 is invalid"},
      {"size", [](auto& t) { t.expectedSize = 0; }, "launcher update release metadata is invalid"},
      {"version", [](auto& t) { t.version = "1"; }, "launcher update version is invalid"},
      {"digest", [](auto& t) { t.releaseDigest = "d"; }, "launcher update release digest is invalid"},
      {"token", [](auto& t) { t.helperTokenSha256 = ""; }, "launcher update helper token hash is invalid"},
      {"status", [](auto& t) { t.status = "done"; }, "launcher update status is invalid: \"done\""},
  };
  for (const auto& c : cases) {
    auto t2 = Record("prepared");
    c.mutate(t2);
    auto r = detail::ValidateTransaction(root_, t2);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
  auto extra = j;
  extra["note"] = "x";
  auto bad = detail::DecodeTransaction(core::DumpCompact(extra));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "decode launcher update state: json: unknown field \"note\"");
}

// The helper and the new launcher save the open record at the same moment (one marks it pending
// or failed, the other healthy): every save succeeds, the record is always whole, and no temporary
// is left behind. With one shared temporary name, one writer renamed the other's file away.
TEST_F(UpdateRoot, WritersSavingTheRecordAtOnceNeverFail) {
  std::atomic<int> failures{0};
  std::vector<std::jthread> writers;
  for (const char* status : {"pending", "healthy", "failed", "pending"}) {
    writers.emplace_back([&, status] {
      for (int i = 0; i < 150; ++i) {
        auto t = Record(status);
        if (!detail::SaveTransaction(paths_.ActiveFile, t, rt_)) ++failures;
      }
    });
  }
  writers.clear();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(detail::LoadTransaction(paths_.ActiveFile).has_value());
  for (const auto& e : fs::directory_iterator(paths_.StateDir)) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
  // Leftovers of a killed writer, under this version's names and the earlier one's, are removed.
  WriteExe(paths_.StateDir / ("." + paths_.ActiveFile.filename().string() + "-123456.tmp"), "x");
  WriteExe(paths_.ActiveFile.string() + ".tmp", "x");
  detail::RemoveTemporariesOf(paths_.ActiveFile);
  for (const auto& e : fs::directory_iterator(paths_.StateDir)) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

TEST_F(UpdateRoot, TokensMarkersAndDigestsCompareWithoutCase) {
  EXPECT_TRUE(detail::HelperTokenMatches(" good-token ", core::Upper(detail::TokenDigest("good-token"))));
  EXPECT_FALSE(detail::HelperTokenMatches("good-tokem", detail::TokenDigest("good-token")));
  EXPECT_FALSE(detail::HelperTokenMatches("", detail::TokenDigest("")));
  EXPECT_TRUE(detail::ConstantTimeHexEqual("ABcd", "abCD"));
  EXPECT_FALSE(detail::ConstantTimeHexEqual("abcd", "abcdef"));
  EXPECT_FALSE(detail::ConstantTimeHexEqual("zz", "zz"));

  auto t = Record("pending");
  ASSERT_TRUE(detail::WriteMarker(paths_.HealthFile, t, std::chrono::system_clock::now()).has_value());
  EXPECT_TRUE(detail::MarkerConfirms(paths_.HealthFile, t));
  t.expectedSha256 = core::Upper(t.expectedSha256);
  EXPECT_TRUE(detail::MarkerConfirms(paths_.HealthFile, t));
  auto marker = *core::ParseJson(Read(paths_.HealthFile));
  marker["extra"] = 1;
  ASSERT_TRUE(core::WriteFileAtomic(paths_.HealthFile, core::DumpCompact(marker)).has_value());
  EXPECT_FALSE(detail::MarkerConfirms(paths_.HealthFile, t)) << "a marker with an extra key is ignored";
}

TEST_F(UpdateRoot, StartupDecisions) {
  auto start = [&](std::vector<std::string> args = {}) { return updater::PrepareStartup(root_, args, rt_); };
  const std::string arg = std::string(updater::kTransactionArg) + id_;

  // No transaction: a transaction argument is an error.
  auto r = start({arg});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "launcher update transaction state is missing");

  // "prepared" with the old executable in place: interrupted, recorded, start normally.
  Save(Record("prepared"));
  WriteExe(paths_.StagedExe, new_);
  r = start();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->transaction_id, "");
  EXPECT_FALSE(r->exit_for_recovery);
  EXPECT_FALSE(fs::exists(paths_.ActiveFile));
  EXPECT_EQ(Last().status, "failed");
  EXPECT_EQ(Last().failureReason, "launcher update was interrupted before executable replacement");
  EXPECT_TRUE(fs::exists(paths_.StagedExe)) << "left for the clean-up after the instance gate";
  updater::CleanupLeftovers(root_, rt_);
  EXPECT_FALSE(fs::exists(paths_.StagedExe));
  EXPECT_EQ(Read(Target()), old_);

  // New executable and backup, "pending", started without arguments: a recovery helper watches
  // and this launcher must confirm its health.
  WriteExe(Target(), new_);
  WriteExe(paths_.BackupExe, old_);
  InertHelper();
  Save(Record("pending"));
  r = start();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->transaction_id, id_);
  EXPECT_FALSE(r->exit_for_recovery);
  auto t = Active();
  EXPECT_EQ(t.status, "pending");
  EXPECT_EQ(t.childPid, ::getpid());
  EXPECT_NE(t.helperTokenSha256, detail::TokenDigest("good-token")) << "a fresh helper token";
  EXPECT_FALSE(t.healthDeadline.empty());
  std::string before;

  // A second start while that launcher runs and a helper watches leaves the transaction alone.
  auto watched = Active();
  watched.childPid = ::getppid();
  watched.helperPid = ::getppid();
  Save(watched);
  before = Read(paths_.ActiveFile);
  r = start();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->transaction_id, "");
  EXPECT_EQ(Read(paths_.ActiveFile), before);

  // Another identifier on the command line.
  r = start({std::string(updater::kTransactionArg) + std::string(32, 'f')});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "launcher update transaction id does not match active state");

  // A copy outside the data root ignores the transaction, unless it was started for it.
  updater::Runtime other = rt_;
  other.executable_path = [this] { return core::Result<fs::path>(dir_.path() / "Downloads" / "Tavrolin"); };
  before = Read(paths_.ActiveFile);
  r = updater::PrepareStartup(root_, {}, other);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->transaction_id, "");
  EXPECT_EQ(Read(paths_.ActiveFile), before);
  r = updater::PrepareStartup(root_, {arg}, other);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "launcher update transaction started from a non-canonical executable");

  // A backup while the old executable is in place: exit so that the helper can restore it.
  WriteExe(Target(), old_);
  Save(Record("replacing"));
  r = start();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->exit_for_recovery);
  EXPECT_EQ(Active().status, "failed");
  EXPECT_EQ(Active().failureReason, "launcher update state requires rollback before normal startup");
  EXPECT_EQ(Active().parentPid, ::getpid());

  // The new executable without a backup cannot be judged: the record ends (kept as the last one)
  // and the verified executable in place starts normally.
  WriteExe(Target(), new_);
  fs::remove(paths_.BackupExe);
  Save(Record("pending"));
  r = start();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->transaction_id, "");
  EXPECT_FALSE(r->exit_for_recovery);
  EXPECT_FALSE(fs::exists(paths_.ActiveFile));
  EXPECT_EQ(Last().status, "failed");
  EXPECT_EQ(Last().failureReason, "launcher update state cannot be recovered safely");
  EXPECT_EQ(Read(Target()), new_);

  // A confirmed transaction is committed.
  WriteExe(paths_.BackupExe, old_);
  auto confirmed = Record("pending");
  ASSERT_TRUE(detail::WriteMarker(paths_.HealthFile, confirmed, std::chrono::system_clock::now()).has_value());
  Save(confirmed);
  r = start();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->transaction_id, "");
  EXPECT_FALSE(fs::exists(paths_.ActiveFile));
  EXPECT_FALSE(fs::exists(paths_.BackupExe));
  EXPECT_EQ(Last().status, "healthy");

}

// A record that cannot be read (broken JSON, an unknown key, a failed validation) is moved aside for
// diagnostics and the start goes on; with a backup present the previous executable comes back.
TEST_F(UpdateRoot, AnUnreadableRecordIsMovedAsideAndTheStartGoesOn) {
  const fs::path aside = paths_.StateDir / "launcher_update_active.json.unreadable";
  struct Case {
    std::string name;
    std::string record;
    bool backup;
  };
  auto unknown_key = detail::ToJson(Record("pending"));
  unknown_key["note"] = 1;
  auto invalid = detail::ToJson(Record("pending"));
  invalid["status"] = "done";
  const std::vector<Case> cases = {
      {"broken json", "{broken", false},
      {"unknown key", core::DumpIndented(unknown_key), true},
      {"invalid status", core::DumpIndented(invalid), true},
  };
  for (const auto& c : cases) {
    fs::remove(aside);
    WriteExe(Target(), c.backup ? new_ : old_);
    if (c.backup) WriteExe(paths_.BackupExe, old_);
    ASSERT_TRUE(core::WriteFileAtomic(paths_.ActiveFile, c.record).has_value());
    auto r = updater::PrepareStartup(root_, {}, rt_);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->transaction_id, "") << c.name;
    EXPECT_FALSE(r->exit_for_recovery) << c.name;
    EXPECT_FALSE(fs::exists(paths_.ActiveFile)) << c.name;
    EXPECT_EQ(Read(aside), c.record) << c.name;
    EXPECT_EQ(Read(Target()), old_) << c.name << ": the previous executable is back";
    EXPECT_FALSE(fs::exists(paths_.BackupExe)) << c.name;
    // And the next start is an ordinary one.
    r = updater::PrepareStartup(root_, {}, rt_);
    ASSERT_TRUE(r.has_value()) << c.name;
  }
}

// A second start of the launcher while an update is in progress (the old launcher quitting, the
// helper working, the new launcher starting) changes nothing of it: not the record, not the staged
// executable, not the helper.
TEST_F(UpdateRoot, ASecondStartLeavesAnUpdateInProgressAlone) {
  auto sleeper = platform::Spawn({"sleep", "30"});
  ASSERT_TRUE(sleeper.has_value());
  struct Case {
    std::string status;
    bool new_in_place;
    std::function<void(detail::Transaction&)> alive;
  };
  const std::vector<Case> cases = {
      {"prepared", false, [&](auto& t) { t.parentPid = *sleeper; }},
      {"replacing", false, [&](auto& t) { t.helperPid = *sleeper; }},
      {"replacing", true, [&](auto& t) { t.helperPid = *sleeper; }},
      {"pending", true, [&](auto& t) { t.childPid = *sleeper; }},
      {"failed", true, [&](auto& t) { t.helperPid = *sleeper; }},
  };
  for (const auto& c : cases) {
    WriteExe(Target(), c.new_in_place ? new_ : old_);
    if (c.new_in_place) WriteExe(paths_.BackupExe, old_); else fs::remove(paths_.BackupExe);
    WriteExe(paths_.StagedExe, new_);
    InertHelper();
    auto t = Record(c.status);
    c.alive(t);
    Save(t);
    const std::string before = Read(paths_.ActiveFile);
    auto r = updater::PrepareStartup(root_, {}, rt_);
    ASSERT_TRUE(r.has_value()) << c.status << ": " << r.error().Message();
    EXPECT_EQ(r->transaction_id, "") << c.status;
    EXPECT_FALSE(r->exit_for_recovery) << c.status;
    EXPECT_EQ(Read(paths_.ActiveFile), before) << c.status;
    EXPECT_TRUE(fs::exists(paths_.StagedExe)) << c.status;
    EXPECT_TRUE(fs::exists(paths_.HelperExe)) << c.status;
    EXPECT_EQ(Read(Target()), c.new_in_place ? new_ : old_) << c.status;
  }
  ::kill(*sleeper, SIGKILL);
  ::waitpid(*sleeper, nullptr, 0);
}

// A process that took one of the record's process ids after the record was last saved (ids are
// reused, after a restart of the machine above all) is not the update: the start recovers it.
TEST_F(UpdateRoot, AProcessThatReusedAnIdOfTheUpdateDoesNotHoldItOpen) {
  auto stranger = platform::Spawn({"sleep", "30"});
  ASSERT_TRUE(stranger.has_value());
  WriteExe(Target(), old_);
  WriteExe(paths_.StagedExe, new_);
  auto t = Record("prepared");  // saved long before the stranger started
  t.parentPid = *stranger;
  ASSERT_TRUE(detail::WriteJSONAtomic(paths_.ActiveFile, detail::ToJson(t)).has_value());
  auto r = updater::PrepareStartup(root_, {}, rt_);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(fs::exists(paths_.ActiveFile));
  EXPECT_EQ(Last().status, "failed");
  EXPECT_EQ(Read(Target()), old_);
  ::kill(*stranger, SIGKILL);
  ::waitpid(*stranger, nullptr, 0);
}

TEST_F(UpdateRoot, CrashLeftoversThatStillEndWell) {
  auto start = [&] { return updater::PrepareStartup(root_, {}, rt_); };
  // A rollback that put the old executable back but stopped before ending the record.
  auto t = Record("failed");
  t.failureReason = "updated launcher exited before health confirmation";
  Save(t);
  auto r = start();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->exit_for_recovery);
  EXPECT_FALSE(fs::exists(paths_.ActiveFile));
  EXPECT_EQ(Last().failureReason, "updated launcher exited before health confirmation");

  // A commit that removed the backup and the marker but not the record.
  WriteExe(Target(), new_);
  Save(Record("healthy"));
  r = start();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(fs::exists(paths_.ActiveFile));
  EXPECT_EQ(Last().status, "healthy");
}

TEST_F(UpdateRoot, StartupCleanupKeepsYoungDownloads) {
  for (const auto& p : {paths_.StagedExe, paths_.BackupExe, fs::path(Target().string() + ".failed"),
                        paths_.HelperExe, fs::path(paths_.HelperExe.string() + ".tmp"), paths_.HealthFile,
                        fs::path(paths_.ActiveFile.string() + ".tmp")}) {
    WriteExe(p, "x");
  }
  const fs::path old_dir = root_ / "tmp" / "tavrolin-launcher-update-old";
  const fs::path young_dir = root_ / "tmp" / "tavrolin-launcher-update-young";
  const fs::path unrelated = root_ / "tmp" / "something-else";
  for (const auto& d : {old_dir, young_dir, unrelated}) fs::create_directories(d / "inner");
  fs::last_write_time(old_dir, fs::file_time_type::clock::now() - 25h);
  fs::last_write_time(unrelated, fs::file_time_type::clock::now() - 25h);
  // The start-up inspection itself leaves them: a second start may run beside an update.
  auto r = updater::PrepareStartup(root_, {}, rt_);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(fs::exists(paths_.StagedExe));
  EXPECT_TRUE(fs::exists(paths_.HelperExe));
  EXPECT_TRUE(fs::exists(old_dir));
  updater::CleanupLeftovers(root_, rt_);
  for (const auto& p : {paths_.StagedExe, paths_.BackupExe, fs::path(Target().string() + ".failed"), paths_.HelperExe,
                        fs::path(paths_.HelperExe.string() + ".tmp"), paths_.HealthFile,
                        fs::path(paths_.ActiveFile.string() + ".tmp"), old_dir}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  EXPECT_TRUE(fs::exists(young_dir));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_EQ(Read(Target()), old_);
}

TEST_F(UpdateRoot, HealthConfirmation) {
  std::optional<std::jthread> commit;
  EXPECT_TRUE(updater::MarkHealthy(root_, "  ", &commit, rt_).has_value());
  EXPECT_FALSE(commit.has_value());

  WriteExe(Target(), new_);
  WriteExe(paths_.BackupExe, old_);
  InertHelper();
  Save(Record("pending"));
  auto st = updater::MarkHealthy(root_, std::string(32, 'f'), &commit, rt_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "launcher update health transaction id mismatch");

  updater::Runtime other = rt_;
  other.executable_path = [this] { return core::Result<fs::path>(dir_.path() / "copy" / "Tavrolin"); };
  st = updater::MarkHealthy(root_, id_, &commit, other);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "launcher update health confirmation came from a non-canonical executable");

  st = updater::MarkHealthy(root_, id_, &commit, rt_);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(detail::MarkerConfirms(paths_.HealthFile, Active()));
  EXPECT_EQ(Active().status, "healthy");
  ASSERT_TRUE(commit.has_value());
  commit->join();
  EXPECT_FALSE(fs::exists(paths_.ActiveFile));
  EXPECT_FALSE(fs::exists(paths_.BackupExe));
  EXPECT_FALSE(fs::exists(paths_.HelperExe));
  EXPECT_EQ(Last().status, "healthy");
  EXPECT_EQ(Read(Target()), new_);
}

TEST_F(UpdateRoot, HelperAuthentication) {
  EXPECT_FALSE(updater::HandleInternalInvocation(root_, {"--other"}, rt_).handled);
  const std::string helper = std::string(updater::kHelperArg) + id_;
  auto h = updater::HandleInternalInvocation(root_, {helper}, rt_);
  ASSERT_TRUE(h.handled);
  EXPECT_EQ(h.status.error().Message(), "launcher update helper token is missing");

  Save(Record("prepared"));
  const std::string before = Read(paths_.ActiveFile);
  updater::Runtime as_helper = rt_;
  as_helper.executable_path = [this] { return core::Result<fs::path>(paths_.HelperExe); };
  h = updater::HandleInternalInvocation(root_, {helper, std::string(updater::kTokenArg) + "good-tokeN"}, as_helper);
  ASSERT_TRUE(h.handled);
  EXPECT_EQ(h.status.error().Message(), "launcher update helper authentication failed");
  EXPECT_EQ(Read(paths_.ActiveFile), before) << "nothing written, helperPid unset";

  h = updater::HandleInternalInvocation(root_, {helper, std::string(updater::kTokenArg) + "good-token"}, rt_);
  EXPECT_EQ(h.status.error().Message(), "launcher update helper executable path is invalid");
  EXPECT_EQ(Read(paths_.ActiveFile), before);
}

TEST_F(UpdateRoot, ApplyRefusesWithoutChangingAnything) {
  const fs::path download = root_ / "tmp" / "tavrolin-launcher-update-x" / "Tavrolin.new";
  auto downloaded = [&](const std::string& bytes) {
    WriteExe(download, bytes);
    return updater::DownloadResult{.FilePath = download.string(),
                                   .SHA256 = core::Sha256Hex(bytes),
                                   .Size = int64_t(bytes.size()),
                                   .Version = "1.0.32",
                                   .Sequence = 4,
                                   .ReleaseDigest = std::string(64, 'd')};
  };
  auto service = [&](updater::Runtime rt) {
    updater::Options o;
    o.target_exe = Target();
    o.state_dir = root_ / "launcherdata" / "misc";
    o.version = "1.0.31";
    o.runtime = std::move(rt);
    return updater::Service(std::move(o));
  };
  EXPECT_EQ(service(rt_).Apply(nullptr).error().Message(), "launcher update download result is nil");

  updater::Runtime outside = rt_;
  outside.executable_path = [this] { return core::Result<fs::path>(dir_.path() / "Tavrolin"); };
  auto result = downloaded(new_);
  EXPECT_EQ(service(outside).Apply(&result).error().Message(),
            "launcher transactional update must start from canonical executable");
  EXPECT_FALSE(fs::exists(download.parent_path())) << "a failed apply removes the download";

  result = downloaded(new_);
  result.SHA256 = std::string(64, 'a');
  auto st = service(rt_).Apply(&result);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("verify staged launcher update executable: launcher executable sha256 mismatch"))
      << st.error().Message();
  EXPECT_FALSE(fs::exists(paths_.StagedExe));
  EXPECT_FALSE(fs::exists(paths_.ActiveFile));
  EXPECT_FALSE(fs::exists(download.parent_path()));

  // Not a program for this machine: refused before anything is staged.
  for (const std::string& bytes : {std::string(4096, 'z'), std::string("#!/bin/sh\nexit 0\n")}) {
    result = downloaded(bytes);
    st = service(rt_).Apply(&result);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "launcher update is not an executable for this machine: " + download.string() +
                                        ": not an ELF executable")
        << bytes.substr(0, 4);
    EXPECT_FALSE(fs::exists(paths_.StagedExe));
    EXPECT_FALSE(fs::exists(paths_.HelperExe));
    EXPECT_FALSE(fs::exists(download.parent_path()));
  }

  // A lower version is never installed, whatever brought it here.
  result = downloaded(new_);
  result.Version = "1.0.30";
  st = service(rt_).Apply(&result);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "signed launcher downgrade refused: remote version 1.0.30 is below current 1.0.31");

  Save(Record("pending"));
  const std::string before = Read(paths_.ActiveFile);
  result = downloaded(new_);
  st = service(rt_).Apply(&result);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "another launcher update transaction is already active");
  EXPECT_EQ(Read(paths_.ActiveFile), before);
  EXPECT_FALSE(fs::exists(paths_.StagedExe));
  EXPECT_EQ(Read(Target()), old_);
}

// An installed executable that is a link, or a file of another user, is left to whoever put it
// there: the check says an update exists and is managed elsewhere, and Apply refuses.
TEST_F(UpdateRoot, ALinkedOrForeignExecutableIsNotReplaced) {
  const fs::path real = dir_.path() / "opt" / "Tavrolin";
  WriteExe(real, old_);
  fs::remove(Target());
  fs::create_symlink(real, Target());
  updater::Options o;
  o.target_exe = Target();
  o.state_dir = root_ / "launcherdata" / "misc";
  o.version = "1.0.31";
  o.runtime = rt_;
  updater::Service svc(std::move(o));
  EXPECT_TRUE(svc.ManagedElsewhere());
  const fs::path download = root_ / "tmp" / "tavrolin-launcher-update-y" / "Tavrolin.new";
  WriteExe(download, new_);
  updater::DownloadResult result{.FilePath = download.string(), .SHA256 = core::Sha256Hex(new_),
                                 .Size = int64_t(new_.size()), .Version = "1.0.32", .Sequence = 4,
                                 .ReleaseDigest = std::string(64, 'd')};
  auto st = svc.Apply(&result);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "the launcher executable is managed elsewhere (a link or another user's file)");
  EXPECT_TRUE(fs::is_symlink(Target()));
  EXPECT_EQ(Read(real), old_);
  EXPECT_FALSE(fs::exists(paths_.ActiveFile));

  fs::remove(Target());
  WriteExe(Target(), old_);
  EXPECT_FALSE(svc.ManagedElsewhere());
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(Target().c_str(), 65534, 65534), 0);
    EXPECT_TRUE(svc.ManagedElsewhere()) << "owned by another user";
  }
}

// On a file system without hard links (FAT, exFAT) the backup is a copy, made durable before the
// swap.
TEST_F(UpdateRoot, TheBackupIsACopyWhereHardLinksFail) {
  WriteExe(paths_.StagedExe, new_);
  const auto no_links = [](const char*, const char*) {
    errno = EPERM;
    return -1;
  };
  bool linked = false;
  auto st = detail::ReplaceFile(paths_.StagedExe, Target(), paths_.BackupExe, [&] { linked = true; }, no_links);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(linked);
  EXPECT_EQ(Read(Target()), new_);
  EXPECT_EQ(Read(paths_.BackupExe), old_);
  EXPECT_FALSE(fs::exists(paths_.StagedExe));
  EXPECT_EQ(fs::status(paths_.BackupExe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

// --- the three processes for real ---

class UpdateProcesses : public UpdateRoot {
 protected:
  // Starts the installed launcher with an apply request for the new build and waits until the
  // transaction has ended (no open record, a last record) or the limit passes.
  void RunUpdate(std::chrono::seconds limit = 30s) {
    const fs::path download = root_ / "tmp" / "tavrolin-launcher-update-t" / "Tavrolin.new";
    WriteExe(download, new_);
    std::ofstream(root_ / "apply-request") << download.string() << " " << core::Sha256Hex(new_) << " " << new_.size()
                                           << " 1.0.32 4 " << std::string(64, 'd') << "\n";
    auto pid = platform::Spawn({Target().string()});
    ASSERT_TRUE(pid.has_value());
    int status = 0;
    ::waitpid(*pid, &status, 0);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!fs::exists(paths_.ActiveFile) && fs::exists(paths_.LastFile) && Log().find("done 1.0.3") != std::string::npos &&
          Log().find("helper ") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  std::string Log() { return Read(root_ / "runs.log"); }
};

TEST_F(UpdateProcesses, AHealthyUpdateIsCommitted) {
  RunUpdate();
  const std::string log = Log();
  EXPECT_NE(log.find("apply ok 1.0.31"), std::string::npos) << log;
  EXPECT_NE(log.find("healthy 1.0.32"), std::string::npos) << log;
  EXPECT_NE(log.find("helper 1.0.31"), std::string::npos) << log;
  EXPECT_EQ(Read(Target()), new_);
  EXPECT_EQ(Last().status, "healthy");
  EXPECT_FALSE(fs::exists(paths_.ActiveFile));
  EXPECT_FALSE(fs::exists(Target().string() + ".old"));
  EXPECT_FALSE(fs::exists(Target().string() + ".new"));
  EXPECT_FALSE(fs::exists(root_ / "tmp" / "tavrolin-launcher-update-t")) << "the download directory is removed";
}

TEST_F(UpdateProcesses, ANewLauncherThatExitsEarlyIsRolledBackAtOnce) {
  std::ofstream(root_ / "behaviour-1.0.32") << "exit";
  std::ofstream(root_ / "health_timeout_ms") << "20000";
  const auto start = std::chrono::steady_clock::now();
  RunUpdate();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "not at the deadline";
  const std::string log = Log();
  EXPECT_NE(log.find("exit-early 1.0.32"), std::string::npos) << log;
  EXPECT_EQ(Read(Target()), old_);
  EXPECT_EQ(Last().status, "failed");
  EXPECT_TRUE(Last().failureReason.starts_with("updated launcher exited before health confirmation (exit status 1)"))
      << Last().failureReason;
  // The previous launcher was started again, without arguments.
  EXPECT_NE(log.find("start 1.0.31 "), log.rfind("start 1.0.31 ")) << log;
  EXPECT_NE(log.find("args=0", log.find("exit-early")), std::string::npos) << log;
}

TEST_F(UpdateProcesses, ANewLauncherThatNeverConfirmsIsRolledBackAtTheDeadline) {
  std::ofstream(root_ / "behaviour-1.0.32") << "hang";
  std::ofstream(root_ / "health_timeout_ms") << "1500";
  RunUpdate();
  EXPECT_EQ(Read(Target()), old_);
  EXPECT_EQ(Last().status, "failed");
  EXPECT_EQ(Last().failureReason, "updated launcher did not confirm health before timeout");
  ASSERT_GT(Last().childPid, 0);
  EXPECT_FALSE(detail::IsAlive(pid_t(Last().childPid))) << "the hanging launcher was terminated";
}

// A new launcher that cannot even start (the loader misses a library) is rolled back, and the
// record says why: the exit status and the last lines it wrote.
TEST_F(UpdateProcesses, TheRollbackRecordsHowTheNewLauncherEnded) {
  std::ofstream(root_ / "behaviour-1.0.32") << "loader-error";
  RunUpdate();
  EXPECT_EQ(Read(Target()), old_);
  const auto last = Last();
  EXPECT_EQ(last.status, "failed");
  EXPECT_TRUE(last.failureReason.starts_with("updated launcher exited before health confirmation (exit status 127): "))
      << last.failureReason;
  EXPECT_NE(last.failureReason.find("error while loading shared libraries: libtavrolin-missing.so.1: cannot open "
                                    "shared object file: No such file or directory"),
            std::string::npos)
      << last.failureReason;
  EXPECT_EQ(last.failureReason.find("first line"), std::string::npos) << "only the last lines";
  for (const auto& e : fs::directory_iterator(paths_.StateDir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("launcher_update_output_")) << e.path();
  }
}

TEST_F(UpdateProcesses, AnUpdateWithoutHardLinksIsCommitted) {
  std::ofstream(root_ / "no-hard-links") << "";
  RunUpdate();
  EXPECT_NE(Log().find("healthy 1.0.32"), std::string::npos) << Log();
  EXPECT_EQ(Read(Target()), new_);
  EXPECT_EQ(Last().status, "healthy");
  EXPECT_FALSE(fs::exists(paths_.BackupExe));
}

// The helper checks the staged file is a program for this machine before it swaps anything.
TEST_F(UpdateProcesses, AStagedFileThatIsNoProgramIsNeverSwappedIn) {
  const std::string junk(100000, 'j');
  WriteExe(paths_.StagedExe, junk);
  WriteExe(paths_.HelperExe, old_);
  auto t = Record("prepared");
  t.expectedSha256 = core::Sha256Hex(junk);
  t.expectedSize = int64_t(junk.size());
  Save(t);
  auto pid = platform::Spawn({paths_.HelperExe.string(), std::string(updater::kHelperArg) + id_,
                              std::string(updater::kTokenArg) + "good-token"});
  ASSERT_TRUE(pid.has_value());
  ::waitpid(*pid, nullptr, 0);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (Log().find("done 1.0.31") == std::string::npos && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Read(Target()), old_);
  EXPECT_EQ(Last().status, "failed");
  EXPECT_EQ(Last().failureReason,
            "verify staged launcher: " + paths_.StagedExe.string() + ": not an ELF executable");
  EXPECT_NE(Log().find("done 1.0.31"), std::string::npos) << "the old launcher runs again: " << Log();
}

// The launcher that asked for the update gets a bounded time to quit. One that never does keeps
// running from its untouched executable: the helper ends the update as failed and starts nothing.
TEST_F(UpdateProcesses, TheHelperGivesUpOnAnOldLauncherThatNeverQuits) {
  std::ofstream(root_ / "parent_exit_timeout_ms") << "1500";
  auto old_launcher = platform::Spawn({"sleep", "60"});
  ASSERT_TRUE(old_launcher.has_value());
  WriteExe(paths_.StagedExe, new_);
  WriteExe(paths_.HelperExe, old_);
  auto t = Record("prepared");
  t.parentPid = *old_launcher;
  Save(t);
  const auto start = std::chrono::steady_clock::now();
  auto helper = platform::Spawn({paths_.HelperExe.string(), std::string(updater::kHelperArg) + id_,
                                 std::string(updater::kTokenArg) + "good-token"});
  ASSERT_TRUE(helper.has_value());
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() - start < 20s) {
    ended = ::waitpid(*helper, nullptr, WNOHANG) == *helper;
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  if (!ended) {
    ::kill(*helper, SIGKILL);
    ::waitpid(*helper, nullptr, 0);
  }
  const bool old_still_runs = detail::IsAlive(*old_launcher);
  ::kill(*old_launcher, SIGKILL);
  ::waitpid(*old_launcher, nullptr, 0);
  ASSERT_TRUE(ended) << "the helper still waits for the old launcher";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(old_still_runs) << "the old launcher is left alone";
  EXPECT_EQ(Read(Target()), old_);
  ASSERT_TRUE(fs::exists(paths_.LastFile));
  EXPECT_EQ(Last().status, "failed");
  EXPECT_EQ(Last().failureReason,
            fmt::format("wait for old launcher exit: process {} still runs after 1.5 s", *old_launcher));
  EXPECT_FALSE(fs::exists(paths_.ActiveFile));
  EXPECT_FALSE(fs::exists(paths_.StagedExe));
  EXPECT_FALSE(fs::exists(paths_.BackupExe));
  const std::string log = Log();
  EXPECT_NE(log.find("helper 1.0.31"), std::string::npos) << log;
  EXPECT_EQ(log.find("start "), std::string::npos) << "no second launcher beside the running one: " << log;
  // The release is held back like any failed install.
  auto failures = core::ReadFile(paths_.StateDir / std::string(detail::kFailuresFile));
  ASSERT_TRUE(failures.has_value());
  EXPECT_NE(failures->find("still runs after"), std::string::npos) << *failures;
}

}  // namespace

// --- crash injection ---

namespace {

// Processes running an executable under the directory (launchers and helpers of this test).
std::vector<pid_t> ProcessesUnder(const fs::path& dir) {
  std::vector<pid_t> out;
  const std::string prefix = dir.string() + "/";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code lec;
    const auto exe = fs::read_symlink(e.path() / "exe", lec);
    if (!lec && exe.string().starts_with(prefix)) out.push_back(pid_t(std::stoi(name)));
  }
  return out;
}

}  // namespace

class CrashInjection : public UpdateProcesses {
 protected:
  // Waits until no process of the data root runs any more.
  bool Settle(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ProcessesUnder(root_).empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // What the kill interrupted: the open record's status and which files existed.
  std::string Snapshot() {
    std::string key = "none";
    if (auto t = detail::LoadTransaction(paths_.ActiveFile)) key = t->status;
    const std::string target = Read(Target());
    key += target == old_ ? " target=old" : target == new_ ? " target=new" : " target=other";
    if (fs::exists(paths_.StagedExe)) key += " staged";
    if (fs::exists(paths_.BackupExe)) key += " backup";
    if (fs::exists(paths_.LastFile)) key += " last";
    return key;
  }
};

TEST_F(CrashInjection, EveryInterruptedUpdateEndsWithAWorkingLauncher) {
  // Every durable step of a healthy update, and of one whose new launcher exits before confirming,
  // with the launcher that runs in the end: when every process dies there, and when only the one
  // that reached the step dies (the others carry on: a killed helper, a killed new launcher).
  struct Crash {
    std::string behaviour, step;
    bool all_new, alone_new;
  };
  const std::vector<Crash> steps = {
      {"healthy", "apply:staged", false, false},
      {"healthy", "apply:helper-copied", false, false},
      {"healthy", "saved:prepared", false, false},
      {"healthy", "apply:helper-started", false, true},  // the helper goes on without the old launcher
      {"healthy", "saved:replacing", false, false},
      {"healthy", "swap:linked", false, false},
      {"healthy", "swap:renamed", true, true},
      {"healthy", "helper:child-started", true, true},
      {"healthy", "saved:pending", true, true},
      {"healthy", "saved:healthy", true, false},  // alone: its helper rolls back; all: the next start lets it confirm
      {"healthy", "health:marker-written", true, true},
      {"healthy", "commit:last-written", true, true},
      {"healthy", "commit:active-removed", true, true},
      {"exit", "saved:failed", false, false},
      {"exit", "restore:linked", false, false},
      {"exit", "rollback:restored", false, false},
      {"exit", "rollback:last-written", false, false},
  };
  // A second crash during the recovery at the next start, after a first one at `step`.
  struct Recovery {
    std::string behaviour, step, recovery_step;
    bool is_new;
  };
  const std::vector<Recovery> recoveries = {
      {"healthy", "swap:renamed", "saved:pending", true},
      {"healthy", "swap:renamed", "health:marker-written", true},
      {"healthy", "swap:renamed", "commit:last-written", true},
      {"healthy", "swap:linked", "saved:failed", false},
      {"healthy", "swap:linked", "rollback:restored", false},
      {"exit", "saved:failed", "restore:linked", false},
      {"exit", "saved:failed", "rollback:last-written", false},
  };
  // More with TAVROLIN_CRASH_ROUNDS (passes over the steps) and TAVROLIN_CRASH_RUNS (timed kills).
  const char* rounds_env = std::getenv("TAVROLIN_CRASH_ROUNDS");
  const char* runs_env = std::getenv("TAVROLIN_CRASH_RUNS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 1;
  const int random_runs = runs_env ? std::atoi(runs_env) : 6;
  std::mt19937 rng(20261215);
  // How long an undisturbed update takes here, to spread the timed kills over it.
  const auto clean_start = std::chrono::steady_clock::now();
  RunUpdate();
  ASSERT_TRUE(Settle(20s));
  ASSERT_EQ(Read(Target()), new_);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - clean_start);
  // A step is given time in proportion to that: a busy machine (sanitizers, other jobs) is slow throughout.
  const auto step_wait = std::max<std::chrono::microseconds>(20s, 6 * span);

  // Starts the installed launcher (with an armed crash step, if any) and waits until the step is
  // reached; true when it was. The process at the step dies there, or with `stop` stops there for
  // kill_all.
  auto start_until = [&](const std::string& step, pid_t* pid, bool stop = false) {
    if (!step.empty()) std::ofstream(root_ / "crash-at") << (stop ? "stop " : "") << step;
    auto started = platform::Spawn({Target().string()});
    if (!started) return false;
    *pid = *started;
    if (step.empty()) return true;
    const auto end = std::chrono::steady_clock::now() + step_wait;
    while (fs::exists(root_ / "crash-at") && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    const bool reached = !fs::exists(root_ / "crash-at");
    fs::remove(root_ / "crash-at");
    return reached;
  };
  // Every process ends at once, as at a power cut: all are stopped first (again for any started in
  // the meantime), then killed, so that none sees another die and acts on it.
  auto kill_all = [&] {
    std::set<pid_t> stopped;
    for (bool more = true; more;) {
      more = false;
      for (pid_t p : ProcessesUnder(root_)) {
        if (stopped.insert(p).second) {
          ::kill(p, SIGSTOP);
          more = true;
        }
      }
    }
    for (pid_t p : stopped) ::kill(p, SIGKILL);
  };
  // After the crash: the launcher starts again, lets whatever it starts finish, then once more
  // and reports its version. The outcome is the one expected, the records agree with the
  // executable, and nothing of the update is left behind.
  auto check_end = [&](const std::string& what, std::optional<bool> expect_new) {
    pid_t pid = 0;
    int status = 0;
    ASSERT_TRUE(start_until("", &pid));
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(Settle(30s)) << what;
    const std::string target = Read(Target());
    ASSERT_TRUE(target == old_ || target == new_) << what;
    const bool is_new = target == new_;
    if (expect_new) {
      EXPECT_EQ(is_new, *expect_new) << what << ": " << Log();
    }
    EXPECT_FALSE(fs::exists(paths_.ActiveFile)) << what << ": " << Log();
    EXPECT_EQ(Log().find("startup-error"), std::string::npos) << what << ": " << Log();
    fs::remove(root_ / "runs.log");
    ASSERT_TRUE(start_until("", &pid));
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(Settle(10s)) << what;
    EXPECT_NE(Log().find(std::string("start ") + (is_new ? "1.0.32" : "1.0.31")), std::string::npos) << what << ": " << Log();
    if (auto last = detail::LoadTransaction(paths_.LastFile)) {
      EXPECT_EQ(last->status, is_new ? "healthy" : "failed") << what << ": the last record names the executable in place";
    } else {
      EXPECT_FALSE(is_new) << what << ": an update ended without its last record";
    }
    for (const fs::path& p : {paths_.StagedExe, paths_.BackupExe, fs::path(Target().string() + ".failed")}) {
      EXPECT_FALSE(fs::exists(p)) << what << ": left behind " << p;
    }
    for (const auto& e : fs::directory_iterator(paths_.StateDir)) {
      const std::string name = e.path().filename().string();
      const bool leftover = name.starts_with("launcher_update_helper_") || name.starts_with("launcher_update_health_") ||
                            name.starts_with("launcher_update_output_") || name.ends_with(".tmp");
      EXPECT_FALSE(leftover) << what << ": left behind " << name;
    }
  };
  auto fresh_root = [&](const std::string& behaviour) {
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::create_directories(root_ / "launcherdata" / "misc");
    fs::create_directories(root_ / "tmp");
    WriteExe(Target(), old_);
    const fs::path download = root_ / "tmp" / "tavrolin-launcher-update-t" / "Tavrolin.new";
    WriteExe(download, new_);
    std::ofstream(root_ / "apply-request") << download.string() << " " << core::Sha256Hex(new_) << " " << new_.size()
                                           << " 1.0.32 4 " << std::string(64, 'd') << "\n";
    if (!behaviour.empty()) std::ofstream(root_ / ("behaviour-1.0.32")) << behaviour;
  };

  std::map<std::string, int> interrupted;
  for (int round = 0; round < rounds; ++round) {
    for (const bool alone : {false, true}) {
      for (const auto& c : steps) {
        const std::string what = fmt::format("{} {}{}", c.behaviour, c.step, alone ? " (alone)" : "");
        fresh_root(c.behaviour);
        pid_t pid = 0;
        int status = 0;
        EXPECT_TRUE(start_until(c.step, &pid, !alone)) << "step never reached: " << what;
        if (!alone) kill_all();
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(Settle(alone ? 30s : 5s)) << what;
        interrupted[Snapshot()]++;
        check_end(what, alone ? c.alone_new : c.all_new);
      }
    }
    for (const auto& c : recoveries) {
      const std::string what = fmt::format("{} {} then {} in recovery", c.behaviour, c.step, c.recovery_step);
      fresh_root(c.behaviour);
      pid_t pid = 0;
      int status = 0;
      EXPECT_TRUE(start_until(c.step, &pid, true)) << "step never reached: " << what;
      kill_all();
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(Settle(5s)) << what;
      EXPECT_TRUE(start_until(c.recovery_step, &pid, true)) << "recovery step never reached: " << what << ": " << Log();
      kill_all();
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(Settle(5s)) << what;
      interrupted["recovery: " + Snapshot()]++;
      check_end(what, c.is_new);
    }
  }
  for (int run = 0; run < random_runs; ++run) {
    fresh_root("");
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, span.count())(rng));
    pid_t pid = 0;
    int status = 0;
    ASSERT_TRUE(start_until("", &pid));
    std::this_thread::sleep_for(delay);
    kill_all();
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(Settle(5s));
    interrupted[Snapshot()]++;
    check_end(fmt::format("timed kill {}", run), std::nullopt);
  }
  std::string report;
  for (const auto& [state, n] : interrupted) report += fmt::format("  {:4d}  {}\n", n, state);
  std::printf("crash injection: %zu steps x 2 and %zu recoveries, %d round(s), %d at random times; interrupted "
              "states:\n%s",
              steps.size(), recoveries.size(), rounds, random_runs, report.c_str());
}
