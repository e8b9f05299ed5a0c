// Game launch with behaviour "tray" against a real tray host: runs on a private session bus
// (dbus-run-session, see CMakeLists.txt) with the test watcher.
#include <cstdlib>

#include "app/launch_fixture.h"
#include "tray/test_watcher.h"
#include "tray/tray.h"

namespace {

namespace fs = std::filesystem;
using testsupport::AppLaunchTest;

class AppLaunchTrayTest : public AppLaunchTest {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs a session bus (dbus-run-session)";
    AppLaunchTest::SetUp();
    bus_ = testsupport::Connect();
    new_tray_ = [](std::function<void()> cb) { return tray::NewService(std::move(cb)); };
  }
  void TearDown() override {
    AppLaunchTest::TearDown();
    if (bus_) g_object_unref(bus_);
  }
  GDBusConnection* bus_ = nullptr;
};

TEST_F(AppLaunchTrayTest, TheWindowHidesIntoTheTrayWhileTheGameRunsAndComesBackWhenItEnds) {
  testsupport::TestWatcher watcher;
  MakeApp("tray");
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  EXPECT_TRUE(watcher.Registered().empty());  // nothing in the tray before the game starts

  LaunchHeld();
  EXPECT_EQ(app_->GetMinecraftProcessState().behavior, "tray");
  EXPECT_EQ(shell_.Operations(), (std::vector<std::string>{"hide"}));
  EXPECT_EQ(watcher.Registered(), (std::vector<std::string>{item}));
  EXPECT_TRUE(testsupport::HasOwner(bus_, item));
  // Closing the window while the game runs keeps the launcher in the tray.
  EXPECT_TRUE(app_->BeforeClose(shell_));

  fs::remove(data_ / "main/hold");
  ASSERT_TRUE(Eventually([&] { return Find(app::events::kMinecraftExited) != nullptr; }));
  ASSERT_TRUE(Eventually([&] { return !testsupport::HasOwner(bus_, item); }));
  // The icon goes first, then the window comes back: wait for the window, not just the icon.
  const auto shown = [&] {
    const auto o = shell_.Operations();
    return std::count(o.begin(), o.end(), "show") > 0;
  };
  EXPECT_TRUE(Eventually(shown));
  const auto ops = shell_.Operations();
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(ops.front(), "hide");
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "show"), 1) << ::testing::PrintToString(ops);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "quit"), 0);
  EXPECT_FALSE(app_->GetMinecraftProcessState().running);
  EXPECT_TRUE(Eventually([&] { return Ends() == 1; }));
  EXPECT_FALSE(app_->BeforeClose(shell_));  // with the game gone, closing quits as usual
}

}  // namespace
