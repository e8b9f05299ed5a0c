// The application object's launch operations with a real launch workflow: an in-process content
// network, a stand-in "java", and game launch sessions opened against an in-process service.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/app.h"
#include "app/events.h"
#include "auth/launch_session.h"
#include "gameprocess/gameprocess.h"
#include "launcher/fixture.h"
#include "launcher/zip_builder.h"
#include "shell/headless.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kDenied[] = {"mojang.com", "minecraftservices.com", "minecraft.net"};

// Stays up while "hold" exists in the game root.
constexpr char kJava[] = R"SH(#!/bin/sh
printf '%s\n' "$@" > game-args.txt
while [ -f hold ]; do sleep 0.02; done
exit 0
)SH";

class AppLaunchTest : public testsupport::ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    api_.http().Post(R"(/minecraft/launcher/session/([^/]+)/(renew|end))",
                     [this](const httplib::Request& req, httplib::Response& res) {
                       std::lock_guard lock(mu_);
                       session_calls_.push_back(std::string(req.matches[2]));
                       res.set_content(R"({"status":"active","session_id":"ls_1","renew_after_seconds":60})",
                                       "application/json");
                     });
    api_.Start();
    sessions_ = std::make_unique<auth::LaunchSessions>(auth::LaunchSessionOptions{
        .session_client = std::make_shared<api::Client>(std::make_shared<api::HTTPTransport>(), 15s),
        .base_url = api_.Base(),
        .launcher_version = "test",
        .access_json = [](std::string_view, std::string_view, const core::Json&) -> core::Result<core::Json> {
          const std::string base = "https://auth.example.net/api/v1/minecraft";
          return core::Json{{"status", "active"},        {"session_id", "ls_1"},           {"renew_token", "lrt"},
                            {"launch_token", "dnl"},     {"minecraft_uuid", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
                            {"server_code", "main"},     {"username", "player"},           {"client_ip", "127.0.0.1"},
                            {"renew_after_seconds", 60}, {"auth_mode", "tavrolin_online"}, {"auth_host", base + "/authserver"},
                            {"session_host", base + "/sessionserver"}, {"services_host", base + "/services"},
                            {"profiles_host", base + "/profiles"}};
        },
        .denied_domains = kDenied,
    });

    testsupport::TempDir tmp;
    testsupport::WriteZip(tmp / "rt.zip", {{"jdk/bin/java", kJava, 0755}, {"jdk/release", "x"}});
    core::Json m = BaseManifest("main");
    m["runtime"] = AddFile("runtime.zip", core::ReadFile(tmp / "rt.zip").value());
    m["files"] = core::Json::array({AddFile("libraries/a.jar", "jar"), AddFile("mods/m.jar", "mod")});
    m["managedDirs"] = {"mods"};
    m["launch"]["auth"]["mode"] = "tavrolin_online";
    Publish("main", m);
  }
  void TearDown() override {
    if (app_) app_->Shutdown(shell_);
    fs::remove(data_ / "main/hold");
    app_.reset();
    api_.Stop();
    ContentTest::TearDown();
  }

  void MakeApp(const std::string& behavior) {
    ASSERT_TRUE(core::WriteFileAtomic(data_ / "launcherdata/settings.json",
                                      core::DumpIndented({{"gameLaunchBehavior", behavior}})));
    app::Deps d;
    d.new_tray = [](std::function<void()>) -> core::Result<std::unique_ptr<tray::Service>> {
      return core::Fail(core::ErrorKind::kUnavailable, "no tray");
    };
    d.normalize = [](std::string_view, int, int) { return core::Ok(); };
    d.disable_manual_resize = [](std::string_view) { return core::Ok(); };
    d.open_folder = [](const fs::path&) { return core::Ok(); };
    d.physical_memory = [] { return core::Result<uint64_t>(uint64_t(16384) * 1048576); };
    d.current_user = [] { return core::Result<app::CurrentUser>(app::CurrentUser{"42", "player"}); };
    d.start_launch_session = [this](std::string_view code, std::string_view user, uint64_t seq)
        -> core::Result<std::shared_ptr<auth::MinecraftLaunchSession>> {
      auto s = TRY(sessions_->Start(code, user, seq));
      return std::shared_ptr<auth::MinecraftLaunchSession>(std::move(s));
    };
    auto opts = Options();
    opts.denied_auth_domains = kDenied;
    d.launcher = opts;
    d.game_lock_dir = data_ / "lock";
    app_ = app::NewApp(data_.path(), true, std::move(d));
    app_->Startup(shell_);
  }

  std::vector<std::string> EventNames() {
    std::vector<std::string> out;
    for (const auto& e : shell_.Events()) {
      if (e.name != app::events::kLaunchStage && e.name != app::events::kLaunchProgress) out.push_back(e.name);
    }
    return out;
  }
  const shell::HeadlessShell::Event* Find(std::string_view name) {
    static shell::HeadlessShell::Event found;
    for (const auto& e : shell_.Events()) {
      if (e.name == name) {
        found = e;
        return &found;
      }
    }
    return nullptr;
  }
  template <typename F>
  bool Eventually(F f) {
    for (int i = 0; i < 500; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  int Ends() {
    std::lock_guard lock(mu_);
    return int(std::count(session_calls_.begin(), session_calls_.end(), "end"));
  }
  // Launches with the game held running; returns once the launch task has ended.
  void LaunchHeld() {
    ASSERT_TRUE(core::WriteFileAtomic(data_ / "main/hold", ""));
    ASSERT_TRUE(app_->LaunchMinecraft("Main"));
    app_->WaitForLaunchTask();
    ASSERT_NE(Find(app::events::kLaunchDone), nullptr) << ::testing::PrintToString(EventNames());
  }

  testsupport::FakeServer api_;
  std::unique_ptr<auth::LaunchSessions> sessions_;
  std::vector<std::string> session_calls_;
  shell::HeadlessShell shell_;
  std::unique_ptr<app::App> app_;
};

TEST_F(AppLaunchTest, BehaviourCloseHidesThenQuitsWhenTheGameEnds) {
  MakeApp("close");
  LaunchHeld();
  auto state = app_->GetMinecraftProcessState();
  EXPECT_TRUE(state.running);
  EXPECT_FALSE(state.external);
  EXPECT_GT(state.pid, 0);
  EXPECT_EQ(state.server_code, "main");
  EXPECT_EQ(state.behavior, "close");
  EXPECT_EQ(state.started_at.size(), 20u);
  ASSERT_NE(Find(app::events::kMinecraftStarted), nullptr);
  EXPECT_EQ(Find(app::events::kMinecraftStarted)->payload->at("behavior"), "close");
  EXPECT_EQ(shell_.Operations(), (std::vector<std::string>{"hide"}));

  // A second launch and client maintenance are refused while the game runs.
  EXPECT_EQ(app_->LaunchMinecraft("main").error().Message(), "Minecraft client is already running");
  EXPECT_EQ(app_->VerifyMinecraftClient("main").error().Message(), "Minecraft client is already running");
  EXPECT_EQ(app_->CancelMinecraftLaunch().error().Message(), "no active launch");
  // Closing the window keeps the launcher alive, hidden, until the game ends.
  EXPECT_TRUE(app_->BeforeClose(shell_));
  EXPECT_EQ(Ends(), 0);

  fs::remove(data_ / "main/hold");
  ASSERT_TRUE(Eventually([&] { return Find(app::events::kMinecraftExited) != nullptr; }));
  ASSERT_TRUE(Eventually([&] { return shell_.Operations().back() == "quit"; }));
  EXPECT_EQ(Ends(), 1);  // the session was closed before quitting
  EXPECT_FALSE(app_->GetMinecraftProcessState().running);
  EXPECT_FALSE(app_->BeforeClose(shell_));
}

TEST_F(AppLaunchTest, TrayWithoutATrayFallsBackToDefault) {
  MakeApp("tray");
  LaunchHeld();
  EXPECT_EQ(Find(app::events::kMinecraftStarted)->payload->at("behavior"), "tray");
  EXPECT_EQ(app_->GetMinecraftProcessState().behavior, "default");
  EXPECT_TRUE(shell_.Operations().empty());  // the window stays visible
  EXPECT_FALSE(app_->BeforeClose(shell_));   // closing the launcher leaves the game running
  fs::remove(data_ / "main/hold");
  ASSERT_TRUE(Eventually([&] { return Ends() == 1; }));
  EXPECT_TRUE(std::find(shell_.Operations().begin(), shell_.Operations().end(), "quit") == shell_.Operations().end());
}

TEST_F(AppLaunchTest, OneOperationAtATimeAndAGameOfAnotherInstanceBlocksEverything) {
  MakeApp("default");
  // A stalled manifest keeps the first launch busy.
  std::atomic<bool> release{false};
  server_.Stop();
  testsupport::FakeServer slow;
  slow.http().Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(5ms);
    res.status = 503;
  });
  slow.Start();
  auto opts = Options();
  opts.content_base = slow.Base();
  app::Deps d;
  d.new_tray = [](std::function<void()>) -> core::Result<std::unique_ptr<tray::Service>> {
    return core::Fail(core::ErrorKind::kUnavailable, "no tray");
  };
  d.current_user = [] { return core::Result<app::CurrentUser>(app::CurrentUser{"42", "player"}); };
  d.launcher = opts;
  d.game_lock_dir = data_ / "lock";
  d.physical_memory = [] { return core::Result<uint64_t>(uint64_t(16384) * 1048576); };
  app_ = app::NewApp(data_.path(), true, std::move(d));
  app_->Startup(shell_);

  ASSERT_TRUE(app_->LaunchMinecraft("main"));
  EXPECT_EQ(app_->LaunchMinecraft("main").error().Message(), "launch already in progress");
  EXPECT_EQ(app_->VerifyMinecraftClient("main").error().Message(), "launcher operation already in progress");
  EXPECT_EQ(app_->RepairMinecraftClient("main").status.error().Message(), "launcher operation already in progress");
  release = true;
  app_->WaitForLaunchTask();
  ASSERT_NE(Find(app::events::kLaunchError), nullptr);

  // Another launcher instance's game: seen as external; launch and repair are refused.
  auto other = gameprocess::Acquire(data_ / "lock");
  ASSERT_TRUE(other);
  const auto state = app_->GetMinecraftProcessState();
  EXPECT_TRUE(state.running && state.external);
  EXPECT_EQ(state.pid, 0);
  EXPECT_EQ(app::ToJson(state), (core::Json{{"running", true}, {"pid", 0}, {"server_code", ""},
                                            {"behavior", "default"}, {"external", true}}));
  EXPECT_EQ(app_->LaunchMinecraft("main").error().Message(), "Minecraft client is already running");
  EXPECT_EQ(app_->RepairMinecraftClient("main").status.error().Message(), "Minecraft client is already running");
  ASSERT_TRUE((*other)->Release());
  EXPECT_FALSE(app_->GetMinecraftProcessState().running);
}

TEST_F(AppLaunchTest, RepairReportsProgressForItsServerOnly) {
  MakeApp("default");
  auto outcome = app_->RepairMinecraftClient(" MAIN ");
  ASSERT_TRUE(outcome.status) << outcome.status.error().Message();
  std::vector<core::Json> progress;
  for (const auto& e : shell_.Events()) {
    if (e.name == app::events::kRepairProgress) progress.push_back(*e.payload);
  }
  ASSERT_GE(progress.size(), 3u);
  for (const auto& p : progress) EXPECT_EQ(p["serverCode"], "main");
  EXPECT_EQ(progress.front()["progress"], 0);
  EXPECT_EQ(progress.back(), (core::Json{{"serverCode", "main"}, {"progress", 100}, {"downloadedBytes", 6},
                                         {"totalBytes", 6}, {"currentFile", ""}, {"fileIndex", 2},
                                         {"fileTotal", 2}, {"speedBps", 0}}));
  EXPECT_EQ(progress[1]["currentFile"], "libraries/a.jar");
  auto verified = app_->VerifyMinecraftClient("main");
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->healthy);
}

}  // namespace
