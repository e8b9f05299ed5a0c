// The application object's installation, link, connectivity and second-start operations.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/app.h"
#include "app/events.h"
#include "core/fileio.h"
#include "install/dataroot.h"
#include "launcherlog/launcherlog.h"
#include "shell/headless.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Lets the installer work on real files inside a temporary home, while the calls that would reach
// the desktop, start programs or raise windows are replaced. Started programs, raised windows and
// the restart hook are written to log_ in the order they happen, so tests can compare sequences.
class AppInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Home and the XDG directories point into the temporary directory, and an outer location
    // override is removed. Otherwise a test could find or overwrite the launcher of the person
    // running it.
    env_.Set("HOME", dir_.path().string())
        .Set("XDG_CONFIG_HOME", (dir_.path() / ".config").string())
        .Set("XDG_DATA_HOME", (dir_.path() / ".local/share").string())
        .Unset("TAVROLIN_LOCATION_CONFIG");
    fs::create_directories(dir_.path() / "Downloads");
    // Stands for the downloaded program: current_executable below returns this path, so the file
    // has to exist before an install begins.
    std::ofstream(dir_.path() / "Downloads/Tavrolin") << "exe";
  }
  // Builds a new app over the same root on every call; the flag selects a development or a player
  // run. The callbacks capture the fixture, so the returned app must not outlive it.
  std::unique_ptr<app::App> Make(bool development) {
    app::Deps d;
    d.new_tray = [](std::function<void()>) -> core::Result<std::unique_ptr<tray::Service>> {
      return core::Fail(core::ErrorKind::kUnavailable, "no tray");
    };
    d.physical_memory = [] { return core::Result<uint64_t>(uint64_t(8) << 30); };
    d.normalize = [](std::string_view, int, int) { return core::Ok(); };
    d.install_system.current_executable = [this]() -> core::Result<fs::path> { return dir_.path() / "Downloads/Tavrolin"; };
    d.install_system.known_folder = [this](platform::KnownFolder f) -> core::Result<fs::path> {
      return dir_.path() / (f == platform::KnownFolder::kDesktop ? "Desktop" : "apps");
    };
    // Every external tool is reported as not installed. An installation that passes here therefore
    // does not depend on one.
    d.install_system.run_tool = [](const std::vector<std::string>& argv) -> core::Status {
      return core::Fail(core::ErrorKind::kNotFound, argv[0] + " is not installed");
    };
    // Records the path and the first argument only. An entry without a trailing word means the
    // program was started with no arguments.
    d.install_system.start = [this](const fs::path& exe, const std::vector<std::string>& args) -> core::Status {
      std::lock_guard lock(mu_);
      log_.push_back("start " + exe.string() + (args.empty() ? "" : " " + args[0]));
      return core::Ok();
    };
    d.bring_to_front = [this](std::string_view title) {
      std::lock_guard lock(mu_);
      log_.push_back("front " + std::string(title));
      // A promise accepts one value, and a second set_value throws. A test that expects the window
      // to be raised again must first replace fronted_.
      fronted_.set_value(std::chrono::steady_clock::now());
    };
    auto a = app::NewApp(dir_.path() / ".tavrolin", development, d);
    a->SetBeforeLauncherRestart([this] {
      std::lock_guard lock(mu_);
      log_.push_back("before-restart");
    });
    return a;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv env_;
  shell::HeadlessShell shell_;
  std::mutex mu_;
  std::vector<std::string> log_;
  std::promise<std::chrono::steady_clock::time_point> fronted_;
};

// Takes a player run from "needs setup" to an installed copy that has been started, then asks
// where the launcher root is.
TEST_F(AppInstallTest, InstallStateAndCompletion) {
  auto player = Make(false);
  auto bindings = app::Bindings(*player);
  auto state = shell::HeadlessShell::Call(bindings, R"({"id":1,"op":"GetLauncherInstallState","args":[]})");
  ASSERT_TRUE(state.ok) << state.value;
  EXPECT_EQ(state.value["needs_setup"], true);
  EXPECT_EQ(state.value["already_installed"], false);
  // Before any choice is made, the suggested directory is the root that was passed to NewApp.
  EXPECT_EQ(state.value["install_directory"], (dir_.path() / ".tavrolin").string());
  // A development run never shows the install page.
  auto dev = Make(true);
  EXPECT_FALSE(dev->GetLauncherInstallState()->needs_setup);
  EXPECT_TRUE(dev->GetLauncherInstallState()->already_installed);

  // The installation ends by quitting through the shell, so the app needs one before the operation
  // is called.
  player->Startup(shell_);
  const std::string games = (dir_.path() / "Games").string();
  auto done = shell::HeadlessShell::Call(
      bindings, core::Json{{"id", 2}, {"op", "CompleteLauncherInstall"}, {"args", {games, true, false, true}}}.dump());
  ASSERT_TRUE(done.ok) << done.value;
  // The caller names only the parent. Games becomes Games/.tavrolin, and the executable keeps its
  // name inside it.
  const fs::path exe = dir_.path() / "Games/.tavrolin/Tavrolin";
  EXPECT_TRUE(fs::exists(exe));
  // The order matters: the hook runs before the new copy starts.
  EXPECT_EQ(Log(), (std::vector<std::string>{"before-restart", "start " + exe.string()}));
  EXPECT_EQ(shell_.Operations().back(), "quit");
  EXPECT_FALSE(player->BeforeClose(shell_));  // the window may close now
  // Asked without the app object, so the chosen directory must have been recorded where a later
  // start finds it.
  EXPECT_EQ(install::ResolveLauncherRoot(false).value(), exe.parent_path());
}

// Covers the four outcomes of the dialog: no shell yet, cancelled, chosen and failed.
TEST_F(AppInstallTest, ChooseDirectory) {
  auto a = Make(false);
  EXPECT_EQ(a->ChooseLauncherInstallDirectory("").error().Message(), "application context is not ready");
  a->Startup(shell_);
  shell_.SetDirectoryChoice(std::string());  // cancelled
  EXPECT_EQ(a->ChooseLauncherInstallDirectory("").value(), "");
  // Cancelling returns the directory passed in, so the page keeps its current choice; with an
  // empty argument the result is empty too.
  EXPECT_EQ(a->ChooseLauncherInstallDirectory("/x/.tavrolin").value(), "/x/.tavrolin");
  shell_.SetDirectoryChoice(std::string("/data/games"));
  // The launcher's own folder is appended to the choice: /data/games becomes
  // /data/games/.tavrolin.
  EXPECT_EQ(a->ChooseLauncherInstallDirectory("/x/.tavrolin").value(), "/data/games/.tavrolin");
  shell_.SetDirectoryChoice(core::Fail(core::Error("dialog failed")));
  // A failed dialog is an error, unlike a cancelled one, which is a normal empty choice.
  EXPECT_FALSE(a->ChooseLauncherInstallDirectory("").has_value());
}

// One link at most is pending, and consuming it empties the slot. The page can thus fetch a link
// that arrived before it was listening.
TEST_F(AppInstallTest, ProtocolRequests) {
  auto a = Make(false);
  // Before the shell is up: queued, the event postponed.
  a->handleProtocolOpen({"tavrolin://mcl?server=a", "mcl", "a"});
  // Rejected requests never replace the pending one.
  a->SetInitialProtocolOpen({"tavrolin://open?server=b", "open", "b"});
  // This link has the right target but no server code, and the one before has a code but the wrong
  // target. Both are dropped, so server "a" is still the pending one.
  a->handleProtocolOpen({"tavrolin://mcl", "mcl", ""});
  auto bindings = app::Bindings(*a);
  auto first = shell::HeadlessShell::Call(bindings, R"({"id":1,"op":"ConsumeProtocolOpen","args":[]})");
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.value, (core::Json{{"url", "tavrolin://mcl?server=a"}, {"target", "mcl"}, {"server_code", "a"}}));
  EXPECT_TRUE(shell::HeadlessShell::Call(bindings, R"({"id":2,"op":"ConsumeProtocolOpen","args":[]})").value.is_null());

  // With the shell up a delivered link is sent at once and also stays pending.
  a->Startup(shell_);
  a->handleProtocolOpen({"tavrolin://mcl?server=b", "mcl", "b"});
  // The count also covers Startup: the link consumed earlier is not sent again once the shell is
  // there.
  ASSERT_EQ(shell_.Events().size(), 1u);
  EXPECT_EQ(shell_.Events()[0].name, app::events::kProtocolOpen);
  EXPECT_EQ((*shell_.Events()[0].payload)["server_code"], "b");
  // Sending the event does not use up the request. It is handed out once more here and only then
  // is gone.
  EXPECT_EQ(a->ConsumeProtocolOpen()->server_code, "b");
  EXPECT_FALSE(a->ConsumeProtocolOpen().has_value());
}

TEST_F(AppInstallTest, SecondStartCommands) {
  auto a = Make(false);
  a->Startup(shell_);
  const auto t0 = std::chrono::steady_clock::now();
  a->HandleInstanceCommand("focus", "", "", "");
  // The window is shown as it is. No size operation appears, so a second start does not reset the
  // window's dimensions.
  EXPECT_EQ(shell_.Operations(), (std::vector<std::string>{"unminimise", "show"}));
  ASSERT_EQ(shell_.Events().size(), 1u);
  EXPECT_EQ(shell_.Events()[0].name, app::events::kSecondInstance);
  EXPECT_FALSE(shell_.Events()[0].payload.has_value());
  auto fronted = fronted_.get_future();
  // Raising the window happens later on another thread, hence the wait. Reading the log before the
  // future is ready could find it empty.
  ASSERT_EQ(fronted.wait_for(2s), std::future_status::ready);
  EXPECT_GE(fronted.get() - t0, 120ms);  // after the window had time to show
  EXPECT_EQ(Log(), std::vector<std::string>{"front Tavrolin"});

  shell_.Clear();
  // The first promise already has its value and its future was taken, so a new one must be in
  // place before the next command raises the window.
  fronted_ = {};
  a->HandleInstanceCommand("protocol-open", "tavrolin://mcl?server=Survival", "mcl", "survival");
  ASSERT_EQ(shell_.Events().size(), 1u);
  EXPECT_EQ(shell_.Events()[0].name, app::events::kProtocolOpen);
  // The event carries the code given as an argument, in lower case, not the "Survival" spelling of
  // the link.
  EXPECT_EQ((*shell_.Events()[0].payload)["server_code"], "survival");
  EXPECT_EQ(fronted_.get_future().wait_for(2s), std::future_status::ready);
}

TEST_F(AppInstallTest, DevelopmentConnectivityWithNothingListening) {
  // Both services point to a local port where nothing is expected to listen, and the variables are
  // set before the app is built.
  env_.Set("TAVROLIN_API_URL", "http://127.0.0.1:1/api/v1").Set("TAVROLIN_CDN_URL", "http://127.0.0.1:1/");
  auto a = Make(true);
  auto bindings = app::Bindings(*a);
  auto out = shell::HeadlessShell::Call(bindings, R"({"id":1,"op":"CheckDevelopmentConnectivity","args":[]})");
  // Unreachable services are a result and not a failure of the call. The internet status is
  // reported apart from the other two and stays online.
  ASSERT_TRUE(out.ok) << out.value;
  EXPECT_EQ(out.value, (core::Json{{"internet_status", "online"}, {"api_status", "offline"}, {"cdn_status", "offline"}}));
}

}  // namespace
