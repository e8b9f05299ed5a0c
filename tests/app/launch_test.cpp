// The application object's launch operations with a real launch workflow (see launch_fixture.h).
#include "app/launch_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::AppLaunchTest;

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
  app_ = NewAppWithContentAt(slow.Base(), shell_);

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

// A launch stopped by the player, or by the launcher quitting, ends with "launch:cancelled" and no
// error; quitting does not wait for the manifest that never comes.
TEST_F(AppLaunchTest, ACancelledLaunchSaysSoWhetherThePlayerOrTheQuitCancelledIt) {
  for (const bool by_quit : {false, true}) {
    SCOPED_TRACE(by_quit ? "the launcher quits" : "the player cancels");
    std::atomic<bool> release{false};
    std::atomic<int> asked{0};
    testsupport::FakeServer slow;
    slow.http().Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
      ++asked;
      for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(5ms);
      res.status = 503;
    });
    slow.Start();
    shell::HeadlessShell shell;
    const auto find = [&](std::string_view name) -> std::optional<core::Json> {
      for (const auto& e : shell.Events()) {
        if (e.name == name) return e.payload.value_or(nullptr);
      }
      return std::nullopt;
    };
    app_ = NewAppWithContentAt(slow.Base(), shell);

    ASSERT_TRUE(app_->LaunchMinecraft("main"));
    ASSERT_TRUE(Eventually([&] { return asked.load() > 0; }));
    if (by_quit) {
      app::ShellOptions(*app_, data_ / "webview", false).on_stopping();
    } else {
      ASSERT_TRUE(app_->CancelMinecraftLaunch());
    }
    ASSERT_TRUE(Eventually([&] { return find(app::events::kLaunchCancelled).has_value(); }));
    EXPECT_EQ(*find(app::events::kLaunchCancelled), core::Json("Скачивание отменено"));
    EXPECT_FALSE(find(app::events::kLaunchError).has_value());
    release = true;
    app_->WaitForLaunchTask();
    app_->Shutdown(shell);
    app_.reset();
  }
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
