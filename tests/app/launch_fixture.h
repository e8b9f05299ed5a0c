// The application object with a real launch workflow: an in-process content network, a stand-in
// "java", and game launch sessions opened against an in-process service.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "core/cancel.h"

#include "app/app.h"
#include "app/events.h"
#include "auth/launch_session.h"
#include "gameprocess/gameprocess.h"
#include "launcher/fixture.h"
#include "launcher/zip_builder.h"
#include "shell/headless.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Goes both to the session options in RenewEvery and to the launcher options in MakeApp, so the
// two sides refuse the same domains. The hosts in the canned session reply lie outside this list.
inline constexpr std::string_view kDenied[] = {"mojang.com", "minecraftservices.com", "minecraft.net"};
// The game's launch token as the in-process service hands it out.
inline constexpr std::string_view kLaunchToken = "dnl_fixture_launch_token_4f2a";

// Prints a few lines (its arguments among them, as a careless mod would) and stays up while "hold"
// exists in the game root; then prints as many bytes as "burst" says at once and 150 more lines over
// about two seconds, and exits with the code in "exit-code" (default 0).
inline constexpr char kJava[] = R"SH(#!/bin/sh
printf '%s\n' "$@" > game-args.txt
case "$1" in @*) args=$(tr -d '"' < "${1#@}" | tr '\n' ' ') ;; *) args="$*" ;; esac
echo "[12:00:00] [main/INFO]: game arguments: $args"
echo "[12:00:01] [main/ERROR]: something went wrong" >&2
while [ -f hold ]; do sleep 0.02; done
if [ -f burst ]; then
  yes "[12:00:02] [Render thread/INFO]: a burst of output, as a mod in a loop would print it" | head -c "$(cat burst)"
  echo
  i=0; while [ $i -lt 150 ]; do echo "[12:00:03] [Render thread/INFO]: tick $i"; i=$((i+1)); sleep 0.01; done
fi
[ -f exit-code ] && exit "$(cat exit-code)"
exit 0
)SH";

// SetUp publishes the client and starts the session service but builds no application. A test
// calls RenewEvery if it needs quick renewals, then MakeApp, and only then LaunchHeld, which uses
// app_ without a null check. The server's threads append to session_calls_ while the test reads
// it, so access goes through mu_, as it does for opened_files_.
class AppLaunchTest : public testsupport::ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    // One handler serves both calls: the second capture group is "renew" or "end", and that word
    // is what Ends() counts. A POST to .../session/ls_1/end records "end".
    api_.http().Post(R"(/minecraft/launcher/session/([^/]+)/(renew|end))",
                     [this](const httplib::Request& req, httplib::Response& res) {
                       std::lock_guard lock(mu_);
                       session_calls_.push_back(std::string(req.matches[2]));
                       res.set_content(R"({"status":"active","session_id":"ls_1","renew_after_seconds":60})",
                                       "application/json");
                     });
    api_.Start();
    // Comes after Start because it copies the server's base address into the session options.
    RenewEvery(std::nullopt);
    testsupport::TempDir tmp;
    // The 0755 mode is there because the launcher has to execute this entry. AddFile receives the
    // archive's bytes, so the temporary folder may vanish when SetUp returns.
    testsupport::WriteZip(tmp / "rt.zip", {{"jdk/bin/java", kJava, 0755}, {"jdk/release", "x"}});
    core::Json m = BaseManifest("main");
    m["runtime"] = AddFile("runtime.zip", core::ReadFile(tmp / "rt.zip").value());
    m["files"] = core::Json::array({AddFile("libraries/a.jar", "jar"), AddFile("mods/m.jar", "mod")});
    m["managedDirs"] = {"mods"};
    // The same mode as "auth_mode" in the session reply that RenewEvery builds.
    m["launch"]["auth"]["mode"] = "tavrolin_online";
    Publish("main", m);
  }
  void TearDown() override {
    // Shutdown runs while the shell and the session service are still up. app_ is null if the test
    // never called MakeApp.
    if (app_) app_->Shutdown(shell_);
    fs::remove(data_ / "main/hold");
    app_.reset();
    api_.Stop();
    ContentTest::TearDown();
  }

  // Game launch sessions against the in-process service; with an interval, renewals follow each
  // other that quickly instead of the service's 60 s.
  void RenewEvery(std::optional<std::chrono::milliseconds> interval) {
    // Opening a session is answered in memory by access_json; the renew and end requests travel
    // over real HTTP to api_.
    auth::LaunchSessionOptions o{
        .session_client = std::make_shared<api::Client>(std::make_shared<api::HTTPTransport>(), 15s),
        .base_url = api_.Base(),
        .launcher_version = "test",
        .access_json = [](std::string_view, std::string_view, const core::Json&) -> core::Result<core::Json> {
          const std::string base = "https://auth.example.net/api/v1/minecraft";
          return core::Json{{"status", "active"},        {"session_id", "ls_1"},           {"renew_token", "lrt"},
                            {"launch_token", kLaunchToken}, {"minecraft_uuid", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
                            {"server_code", "main"},     {"username", "player"},           {"client_ip", "127.0.0.1"},
                            {"renew_after_seconds", 60}, {"auth_mode", "tavrolin_online"}, {"auth_host", base + "/authserver"},
                            {"session_host", base + "/sessionserver"}, {"services_host", base + "/services"},
                            {"profiles_host", base + "/profiles"}};
        },
        .denied_domains = kDenied,
    };
    if (interval) {
      // The requested delay is ignored: the reply says 60 seconds, yet with an interval of 20 ms
      // the wait is 20 ms. The stop token is passed on so that the wait can still be cancelled.
      o.wait = [d = *interval](std::stop_token stop, std::chrono::seconds) { return core::SleepFor(stop, d); };
    }
    // The start hook in MakeApp looks sessions_ up at each call, so a new interval also reaches
    // launches begun later on an application that already exists.
    sessions_ = std::make_unique<auth::LaunchSessions>(std::move(o));
  }

  // An application object whose client content comes from content_base, started on shell.
  std::unique_ptr<app::App> NewAppWithContentAt(const std::string& content_base, shell::HeadlessShell& shell) {
    // The caller owns the result and must shut it down itself, since TearDown handles app_ alone.
    // It shares the data folder and the lock folder with an application from MakeApp.
    auto opts = Options();
    opts.content_base = content_base;
    app::Deps d;
    d.new_tray = [](std::function<void()>) -> core::Result<std::unique_ptr<tray::Service>> {
      return core::Fail(core::ErrorKind::kUnavailable, "no tray");
    };
    d.current_user = [] { return core::Result<app::CurrentUser>(app::CurrentUser{"42", "player"}); };
    d.launcher = opts;
    d.game_lock_dir = data_ / "lock";
    // 16 GiB. The cast comes before the multiplication because 16384 * 1048576 is 2^34, too large
    // for a 32-bit int.
    d.physical_memory = [] { return core::Result<uint64_t>(uint64_t(16384) * 1048576); };
    auto a = app::NewApp(data_.path(), true, std::move(d));
    a->Startup(shell);
    return a;
  }

  // With ctx: the application is started on that shell instead of shell_.
  void MakeApp(const std::string& behavior, shell::Context* ctx = nullptr) {
    // The settings are on disk before the application is built. If this assertion fails, only
    // MakeApp returns: the test body goes on with app_ unset.
    ASSERT_TRUE(core::WriteFileAtomic(data_ / "launcherdata/settings.json",
                                      core::DumpIndented({{"gameLaunchBehavior", behavior}})));
    app::Deps d;
    // Copied here, so a test that wants a tray must set new_tray_ before it calls MakeApp.
    d.new_tray = new_tray_;
    d.normalize = [](std::string_view, int, int) { return core::Ok(); };
    d.disable_manual_resize = [](std::string_view) { return core::Ok(); };
    d.open_folder = [](const fs::path&) { return core::Ok(); };
    d.open_file = [this](const fs::path& path) {
      std::lock_guard lock(mu_);
      opened_files_.push_back(path);
      return core::Ok();
    };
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
    app_->Startup(ctx ? *ctx : shell_);
  }

  std::vector<std::string> EventNames() {
    std::vector<std::string> out;
    for (const auto& e : shell_.Events()) {
      // Stage and progress reports are dropped; the remaining names keep the order in which they
      // were emitted.
      if (e.name != app::events::kLaunchStage && e.name != app::events::kLaunchProgress) out.push_back(e.name);
    }
    return out;
  }
  const shell::HeadlessShell::Event* Find(std::string_view name) {
    // The first match is copied into a static, so the pointer stays valid after the loop, but the
    // next successful Find overwrites it. Two pointers kept from two calls both show the later
    // event.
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
    // Tries 500 times with 10 ms between, so it gives up after about five seconds plus the time f
    // itself takes. A condition that already holds returns without sleeping.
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
    // Must exist before the launch, or the script would skip its loop and exit at once.
    ASSERT_TRUE(core::WriteFileAtomic(data_ / "main/hold", ""));
    ASSERT_TRUE(app_->LaunchMinecraft("Main"));
    app_->WaitForLaunchTask();
    ASSERT_NE(Find(app::events::kLaunchDone), nullptr) << ::testing::PrintToString(EventNames());
  }

  // No tray host unless a test sets one.
  std::function<core::Result<std::unique_ptr<tray::Service>>(std::function<void()>)> new_tray_ =
      [](std::function<void()>) -> core::Result<std::unique_ptr<tray::Service>> {
    return core::Fail(core::ErrorKind::kUnavailable, "no tray");
  };
  testsupport::FakeServer api_;
  std::unique_ptr<auth::LaunchSessions> sessions_;
  std::vector<std::string> session_calls_;
  std::vector<fs::path> opened_files_;
  // Declared before app_, so it is destroyed after the application that was started on it.
  shell::HeadlessShell shell_;
  std::unique_ptr<app::App> app_;
};

}  // namespace testsupport
