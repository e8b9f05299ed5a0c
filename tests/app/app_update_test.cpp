#include <set>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/events.h"
#include "core/fileio.h"
#include "core/sha256.h"
#include "launcherlog/launcherlog.h"
#include "shell/headless.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "updater/release_fixture.h"

namespace fs = std::filesystem;

namespace {

// The update operations against one loopback server for API and content; the installed launcher
// is a script that does nothing, so the helper it copies is harmless.
class AppUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A real program for this machine: what is not one is refused before it is staged.
    artifact_ = core::ReadFile("/usr/bin/true", {.max_bytes = size_t(64) << 20}).value_or("");
    ASSERT_GT(artifact_.size(), 1000u);
    launcherlog::SetDebug(true);
    ASSERT_TRUE(launcherlog::Init(dir_.path() / "log"));
    testsupport::ServeLauncherRelease(server_.http(), &release_doc_, &artifact_);
    // An artifact that sends a little and then nothing until the test ends.
    server_.http().Get("/launcher/stall.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(artifact_.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   sink.write(artifact_.data(), 1000);
                                   ++stall_hits_;
                                   return true;
                                 }
                                 std::unique_lock lock(stall_mu_);
                                 stall_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return stall_over_; });
                                 return false;
                               });
    });
    server_.Start();
    root_ = dir_.path() / ".tavrolin";
    fs::create_directories(root_ / "launcherdata" / "misc");
    fs::create_directories(dir_.path() / "tmp");
    ASSERT_TRUE(core::WriteFileAtomic(root_ / "Tavrolin", "#!/bin/sh\nexit 0\n", {.mode = 0700}).has_value());
    Publish(core::Sha256Hex(artifact_));

    app::Deps deps;
    deps.new_tray = [](std::function<void()>) -> core::Result<std::unique_ptr<tray::Service>> {
      return core::Fail(core::ErrorKind::kUnavailable, "no tray");
    };
    deps.physical_memory = [] { return core::Result<uint64_t>(uint64_t(8) << 30); };
    deps.updater_options = [this](const fs::path& root) {
      updater::Options o = testsupport::TestUpdaterOptions(root, key_, server_.Base());
      o.runtime.executable_path = [root] { return core::Result<fs::path>(root / "Tavrolin"); };
      o.runtime.temp_dir = dir_.path() / "tmp";
      return o;
    };
    deps.update_watch_delay = watch_delay_;
    deps.update_watch_interval = std::chrono::hours(4);
    app_ = app::NewApp(root_, true, std::move(deps));
    app_->SetBeforeLauncherRestart([this] { restarts_++; });
    bindings_ = app::Bindings(*app_);
    app_->Startup(shell_);
  }
  void TearDown() override {
    {
      std::lock_guard lock(stall_mu_);
      stall_over_ = true;
    }
    stall_cv_.notify_all();
    server_.Stop();  // its threads use the members below
    app_.reset();
    launcherlog::Close();
    launcherlog::SetDebug(false);
  }
  std::string Log() { return core::ReadFile(dir_.path() / "log" / "launcherdata/logs/launcher.log").value_or(""); }
  bool Quit() {
    for (const auto& op : shell_.Operations()) {
      if (op == "quit") return true;
    }
    return false;
  }
  // The "update:error" payloads: {message, code, kind}.
  std::vector<core::Json> Errors() {
    std::vector<core::Json> errors;
    for (const auto& e : shell_.Events()) {
      if (e.name == app::events::kUpdateError) errors.push_back(*e.payload);
    }
    return errors;
  }

  void Publish(const std::string& sha, const std::string& version = "1.0.32", uint64_t sequence = 2) {
    auto p = testsupport::ReleasePayload(version, sequence, server_.URL(testsupport::kArtifactPath), sha,
                                         int64_t(artifact_.size()));
    release_doc_ = core::DumpCompact(testsupport::SignedRelease(key_, p));
  }
  shell::Outcome Call(std::string_view op, core::Json args = core::Json::array()) {
    core::Json msg{{"id", 1}, {"op", op}, {"args", std::move(args)}};
    return shell::HeadlessShell::Call(bindings_, msg.dump());
  }
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    for (const auto& e : shell_.Events()) {
      if (e.name == app::events::kUpdateStatus) out.push_back(e.payload->get<std::string>());
    }
    return out;
  }

  testsupport::TempDir dir_;
  testsupport::FakeServer server_;
  testsupport::Ed25519TestKey key_;
  std::string artifact_;
  std::string release_doc_;
  fs::path root_;
  std::unique_ptr<app::App> app_;
  shell::Bindings bindings_;
  shell::HeadlessShell shell_;
  std::chrono::milliseconds watch_delay_{std::chrono::hours(1)};
  std::atomic<int> restarts_{0};
  std::atomic<int> stall_hits_{0};
  std::mutex stall_mu_;
  std::condition_variable stall_cv_;
  bool stall_over_ = false;
};

TEST_F(AppUpdateTest, CheckAnswersTheFrontEndShape) {
  auto out = Call("CheckLauncherUpdate");
  ASSERT_TRUE(out.ok) << out.value.dump();
  const auto& j = out.value;
  EXPECT_EQ(j["current_version"], "1.0.31");
  EXPECT_EQ(j["latest_version"], "1.0.32");
  EXPECT_EQ(j["update_available"], true);
  EXPECT_EQ(j["sha256"], core::Sha256Hex(artifact_));
  EXPECT_FALSE(j.contains("update_deferred_until"));
}

TEST_F(AppUpdateTest, ASuccessfulUpdateStagesTheTransactionAndQuits) {
  auto check = Call("CheckLauncherUpdate");
  ASSERT_TRUE(check.ok) << check.value.dump();
  auto out = Call("ApplyLauncherUpdate", core::Json::array({check.value["url"], check.value["sha256"]}));
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Скачиваем обновление...", "Проверяем файл обновления...",
                                                  "Применяем обновление...", "Перезапускаем лаунчер..."}));
  // Every step carries the code the page words it by, whatever its Russian sentence says.
  std::vector<std::string> stages;
  std::set<std::string> codes;
  for (const auto& e : shell_.Events()) {
    if (e.name != app::events::kUpdateProgress) continue;
    const auto& p = *e.payload;
    stages.push_back(p["stage"].get<std::string>());
    EXPECT_EQ(p.value("code", ""), "update.stage." + stages.back()) << p.dump();
    codes.insert(p.value("code", ""));
  }
  ASSERT_GT(stages.size(), 4u) << "download reports come in between";
  EXPECT_EQ(stages.front(), "downloading");
  EXPECT_EQ(stages.back(), "restarting");
  EXPECT_EQ(codes, (std::set<std::string>{"update.stage.downloading", "update.stage.verifying",
                                          "update.stage.installing", "update.stage.restarting"}));
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_EQ(shell_.Operations().back(), "quit");
  EXPECT_TRUE(fs::exists(root_ / "launcherdata" / "misc" / "launcher_update_active.json"));
  EXPECT_EQ(*core::ReadFile(root_ / "Tavrolin.new"), artifact_);
}

TEST_F(AppUpdateTest, AFailedDownloadReportsAndKeepsRunning) {
  Publish(std::string(64, 'a'));
  auto out = Call("ApplyLauncherUpdate", core::Json::array({"", ""}));
  ASSERT_FALSE(out.ok);
  const auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].value("message", "").starts_with("sha256 mismatch: expected aaaa")) << errors[0].dump();
  EXPECT_EQ(errors[0].value("code", ""), "update.error.integrity");
  EXPECT_EQ(errors[0].value("kind", ""), "integrity");
  EXPECT_EQ(restarts_.load(), 0);
  for (const auto& op : shell_.Operations()) EXPECT_NE(op, "quit");
  EXPECT_FALSE(fs::exists(root_ / "launcherdata" / "misc" / "launcher_update_active.json"));
}

// The new launcher is healthy when its page says its boot got past the update check, not when the
// document has loaded (a page with a broken script loads too).
TEST_F(AppUpdateTest, ThePageConfirmsHealthOnceItsBootIsPastTheUpdateCheck) {
  // The launcher was just updated: the installed script is the new executable, the old one is
  // kept as the backup, and a helper watches.
  const std::string id = "00112233445566778899aabbccddeeff";
  const std::string installed = *core::ReadFile(root_ / "Tavrolin");
  ASSERT_TRUE(core::WriteFileAtomic(root_ / "Tavrolin.old", "old", {.mode = 0700}).has_value());
  const fs::path misc = root_ / "launcherdata" / "misc";
  core::Json record = {{"schemaVersion", 1}, {"transactionId", id}, {"status", "pending"},
                       {"targetExe", (root_ / "Tavrolin").string()}, {"stagedExe", (root_ / "Tavrolin.new").string()},
                       {"backupExe", (root_ / "Tavrolin.old").string()},
                       {"helperExe", (misc / ("launcher_update_helper_" + id)).string()},
                       {"healthFile", (misc / ("launcher_update_health_" + id + ".json")).string()},
                       {"expectedSha256", core::Sha256Hex(installed)}, {"expectedSize", installed.size()},
                       {"version", "1.0.32"}, {"sequence", 2}, {"releaseDigest", std::string(64, 'd')},
                       {"helperTokenSha256", std::string(64, 'e')}, {"parentPid", 0},
                       {"createdAt", "2026-12-01T10:00:00Z"}, {"updatedAt", "2026-12-01T10:00:00Z"}};
  ASSERT_TRUE(core::WriteFileAtomic(misc / "launcher_update_active.json", core::DumpIndented(record)).has_value());
  const fs::path marker = misc / ("launcher_update_health_" + id + ".json");
  app_->SetPendingUpdateTransaction(id);
  app_->DomReady(shell_);
  EXPECT_FALSE(fs::exists(marker)) << "a loaded document alone proves nothing";
  auto out = Call("ConfirmLauncherHealth");
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_NE(core::ReadFile(marker).value_or("").find(id), std::string::npos);
  // The commit follows a little later; a reload of the page afterwards confirms nothing again.
  for (int i = 0; i < 500 && fs::exists(misc / "launcher_update_active.json"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fs::exists(misc / "launcher_update_active.json"));
  app_->DomReady(shell_);
  out = Call("ConfirmLauncherHealth");
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(Log().find("health confirmation failed"), std::string::npos) << Log();
}

// The install takes the release the page was offered: a release document that changes between the
// check and the download installs nothing.
TEST_F(AppUpdateTest, OnlyTheOfferedReleaseIsInstalled) {
  auto check = Call("CheckLauncherUpdate");
  ASSERT_TRUE(check.ok) << check.value.dump();
  ASSERT_EQ(check.value["latest_version"], "1.0.32");
  Publish(core::Sha256Hex(artifact_), "1.0.30", 3);  // withdrawn: an older version, a higher sequence
  auto out = Call("ApplyLauncherUpdate", core::Json::array({check.value["url"], check.value["sha256"]}));
  ASSERT_FALSE(out.ok);
  EXPECT_EQ(out.Message(), "launcher release changed since the update check");
  EXPECT_FALSE(Quit());
  EXPECT_FALSE(fs::exists(root_ / "launcherdata" / "misc" / "launcher_update_active.json"));
  EXPECT_FALSE(fs::exists(root_ / "Tavrolin.new"));
  EXPECT_EQ(restarts_.load(), 0);
}

// A failed install is recorded with its reason; the next check defers that release and says why,
// so that the page goes on to sign-in instead of trying again at every start.
TEST_F(AppUpdateTest, AFailedInstallIsRecordedAndDeferred) {
  artifact_ = std::string(200000, 'n');  // not a program
  Publish(core::Sha256Hex(artifact_));
  auto check = Call("CheckLauncherUpdate");
  ASSERT_TRUE(check.ok) << check.value.dump();
  ASSERT_EQ(check.value["update_available"], true);
  auto out = Call("ApplyLauncherUpdate", core::Json::array({check.value["url"], check.value["sha256"]}));
  ASSERT_FALSE(out.ok);
  EXPECT_TRUE(out.Message().starts_with("launcher update is not an executable for this machine")) << out.Message();
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_EQ(Errors()[0].value("message", ""), out.Message());
  // not a program for this machine: the file is not what was promised
  EXPECT_EQ(Errors()[0].value("code", ""), "update.error.integrity") << Errors()[0].dump();
  EXPECT_FALSE(Quit());
  check = Call("CheckLauncherUpdate");
  ASSERT_TRUE(check.ok) << check.value.dump();
  EXPECT_EQ(check.value["update_available"], false);
  EXPECT_TRUE(check.value.contains("update_deferred_until")) << check.value.dump();
  EXPECT_EQ(check.value.value("update_failure", ""), out.Message());
  for (const auto& e : fs::directory_iterator(dir_.path() / "tmp")) ADD_FAILURE() << "left behind: " << e.path();
}

// A damaged trust state cannot tell which releases were accepted before, so it accepts none: every
// check answers "no update" with the refusal (logged at WARN), nothing is installed, and the page
// goes on to sign-in. The file is kept as it is: setting it aside would let an old release back in.
TEST_F(AppUpdateTest, ADamagedTrustStateIsNoUpdateAndThePlayerGetsIn) {
  const fs::path state = root_ / "launcherdata" / "misc" / "launcher_release_state.json";
  const std::string installed = *core::ReadFile(root_ / "Tavrolin");
  struct Case {
    std::string name;
    std::string text;  // empty with folder: a folder in the file's place
    bool folder = false;
  };
  const std::vector<Case> cases = {
      {"cut short", R"({"schemaVersion": 1, "channels": {"stable": {"sequ)"},
      {"empty", ""},
      {"binary", std::string("\x00\xff\xfe garbage \x01", 13)},
      {"not an object", "[1, 2, 3]"},
      {"channels of the wrong kind", R"({"schemaVersion": 1, "channels": 5})"},
      {"an entry of the wrong kind", R"({"channels": {"stable": {"sequence": "three", "payloadSha256": "aa"}}})"},
      {"a folder", "", true},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(state, ec);
    if (c.folder) {
      fs::create_directories(state / "inside");
    } else {
      ASSERT_TRUE(core::WriteFileAtomic(state, c.text).has_value()) << c.name;
    }
    const size_t seen = Log().size();
    auto check = Call("CheckLauncherUpdate");
    ASSERT_TRUE(check.ok) << c.name << ": " << check.value.dump();
    EXPECT_EQ(check.value["update_available"], false) << c.name;
    EXPECT_EQ(check.value["latest_version"], "1.0.31") << c.name;
    EXPECT_NE(check.value.value("refused", ""), "") << c.name << ": " << check.value.dump();
    EXPECT_FALSE(check.value.contains("url")) << c.name << ": nothing to download";
    const std::string log = Log().substr(seen);
    const size_t at = log.find("signed launcher release refused; no update");
    ASSERT_NE(at, std::string::npos) << c.name << ": " << log;
    const size_t line = log.rfind('\n', at);
    const size_t begin = line == std::string::npos ? 0 : line + 1;
    const std::string head = log.substr(begin, at - begin);
    EXPECT_NE(head.find("[WARN]"), std::string::npos) << c.name << ": " << head;
    // A page that tries all the same installs nothing, and confirms its health as usual.
    auto out = Call("ApplyLauncherUpdate", core::Json::array({server_.URL(testsupport::kArtifactPath),
                                                              core::Sha256Hex(artifact_)}));
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_TRUE(Call("ConfirmLauncherHealth").ok) << c.name;
    EXPECT_FALSE(Quit()) << c.name;
    EXPECT_EQ(core::ReadFile(root_ / "Tavrolin").value_or(""), installed) << c.name;
    EXPECT_FALSE(fs::exists(root_ / "launcherdata" / "misc" / "launcher_update_active.json")) << c.name;
    if (!c.folder) {
      EXPECT_EQ(core::ReadFile(state).value_or("<gone>"), c.text) << c.name << ": the state is kept";
    }
  }
}

}  // namespace

namespace {

class AppUpdateWatchTest : public AppUpdateTest {
 protected:
  void SetUp() override {
    watch_delay_ = std::chrono::milliseconds(50);
    AppUpdateTest::SetUp();
  }
};

// The launcher checks for updates on its own. A page that never got past its update check (a broken
// page) cannot install anything, so the launcher installs the release itself.
TEST_F(AppUpdateWatchTest, WithoutAWorkingPageTheLauncherInstallsTheUpdateItself) {
  app_->StartUpdateWatch();
  for (int i = 0; i < 1000 && !Quit(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(Quit());
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_TRUE(fs::exists(root_ / "launcherdata" / "misc" / "launcher_update_active.json"));
}

// With a working page the launcher only tells the page that an update waits.
TEST_F(AppUpdateWatchTest, AWorkingPageIsToldOfTheUpdate) {
  ASSERT_TRUE(Call("ConfirmLauncherHealth").ok);
  app_->StartUpdateWatch();
  std::optional<core::Json> available;
  for (int i = 0; i < 1000 && !available; ++i) {
    for (const auto& e : shell_.Events()) {
      if (e.name == app::events::kUpdateAvailable) available = e.payload;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(available.has_value());
  EXPECT_EQ((*available)["latest_version"], "1.0.32");
  EXPECT_FALSE(Quit());
  EXPECT_FALSE(fs::exists(root_ / "launcherdata" / "misc" / "launcher_update_active.json"));
}

// Quitting ends the watch at once, whatever it waits for.
TEST_F(AppUpdateTest, QuittingEndsTheUpdateWatchAtOnce) {
  app_->StartUpdateWatch();  // its first check is an hour away
  const auto start = std::chrono::steady_clock::now();
  app::ShellOptions(*app_, dir_.path() / "webview", false).on_stopping();
  app_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace

namespace {

// Quitting does not wait for an update download: the shell's stopping hook cancels it.
TEST_F(AppUpdateTest, QuittingCancelsAnUpdateDownloadInsteadOfWaitingForIt) {
  auto p = testsupport::ReleasePayload("1.0.32", 2, server_.URL("/launcher/stall.bin"), core::Sha256Hex(artifact_),
                                       int64_t(artifact_.size()));
  release_doc_ = core::DumpCompact(testsupport::SignedRelease(key_, p));
  auto call = std::async(std::launch::async, [this] { return Call("ApplyLauncherUpdate", core::Json::array({"", ""})); });
  for (int i = 0; i < 1000 && stall_hits_.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(stall_hits_.load(), 0) << "the download never started";
  app::ShellOptions(*app_, dir_.path() / "webview", false).on_stopping();
  // Without the cancellation the download would wait for the 20-second stall limit and then retry.
  const bool ended = call.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  if (!ended) {
    {
      std::lock_guard lock(stall_mu_);
      stall_over_ = true;
    }
    stall_cv_.notify_all();
  }
  ASSERT_TRUE(ended) << "the download went on after the launcher began to quit";
  const auto out = call.get();
  ASSERT_FALSE(out.ok);
  EXPECT_NE(out.value.dump().find("context canceled"), std::string::npos) << out.value.dump();
  EXPECT_EQ(restarts_.load(), 0);
  EXPECT_FALSE(fs::exists(root_ / "launcherdata" / "misc" / "launcher_update_active.json"));
}

}  // namespace
