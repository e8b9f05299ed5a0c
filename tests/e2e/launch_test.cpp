// The launch workflow and the game launch session against the real local development network: a
// fresh and an installed client, the stand-in game proving its launch token, renewals, the end of
// the session when the game exits, cancellation during the file stage, and the refusal paths the
// network's launch-session faults reach. Every address comes from the network's ready file
// (TAVROLIN_DEVNET_READY, set by scripts/test-e2e).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/api.h"
#include "auth/launch_session.h"
#include "core/cancel.h"
#include "core/fileio.h"
#include "core/json.h"
#include "core/strings.h"
#include "gameprocess/gameprocess.h"
#include "launcher/launch.h"
#include "launcher/launcher.h"
#include "support/devnet_control.h"
#include "support/temp_dir.h"
#include "trust/trust.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Given to both the launcher and the launch sessions. The "vendor host" case below uses a
// subdomain of the first entry, so a match has to cover subdomains too.
constexpr std::string_view kDenied[] = {"mojang.com", "minecraftservices.com", "minecraft.net"};

// Each test gets its own fixture, data root and sign-in, but the network and its records are
// shared by all of them. Tests therefore compare counts with an earlier reading, or look records
// up by id, and stop the games they start.
class LaunchE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string ready = core::Env("TAVROLIN_DEVNET_READY");
    // A skip returns from SetUp and leaves info_ null. TearDown still runs then, which is why it
    // tests info_ before it calls the network.
    if (ready.empty()) GTEST_SKIP() << "the development network is not running (scripts/test-e2e starts it)";
    info_ = core::ParseJson(core::ReadFile(ready).value()).value();
    api_url_ = info_["api_url"].get<std::string>();
    // Faults left by a run that ended early would otherwise disturb this test, so they go before
    // the sign-in and not only in TearDown.
    Control("DELETE", "/faults");
    Control("DELETE", "/launch-faults");
    // Sign in as the plain test account.
    http::Request login{.method = "POST", .url = api_url_ + "/auth/token"};
    login.headers.Set("Content-Type", "application/json");
    login.body = core::DumpCompact({{"username", "player"}, {"password", "devnet-password"}, {"remember", false}});
    auto resp = http::Client().Do(login);
    // A failure here is fatal, so the test body does not run without an access token.
    ASSERT_TRUE(resp && resp->status == 200);
    access_token_ = core::ParseJson(resp->body).value()["access_token"].get<std::string>();
  }
  void TearDown() override {
    if (!info_.is_null()) {
      Control("DELETE", "/faults");
      Control("DELETE", "/launch-faults");
    }
  }

  core::Json Control(const std::string& method, const std::string& path, const core::Json& body = nullptr) {
    return testsupport::DevnetControl(info_, method, path, body);
  }

  launcher::Service Launcher() {
    launcher::ServiceOptions o;
    o.content_base = info_["content_url"].get<std::string>();
    o.release_public_key = trust::ReleasePublicKey().value();
    o.data_root = root_.path();
    o.denied_auth_domains = kDenied;
    // The lock lies in the test's own root, and the tests ask gameprocess::IsRunning about this
    // same directory.
    o.game_lock_dir = root_ / "lock";
    return launcher::Service(o);
  }

  // Game launch sessions through the real service; the renewal loop's first wait is short.
  std::unique_ptr<auth::LaunchSessions> Sessions(auth::SessionEndedFn on_ended = {}) {
    // The session calls and access_json share this client, which the callback keeps alive through
    // its own pointer. The callbacks also hold the fixture's this, so the returned object must not
    // outlive the fixture.
    auto client = std::make_shared<api::Client>(std::make_shared<api::HTTPTransport>(), 15s);
    return std::make_unique<auth::LaunchSessions>(auth::LaunchSessionOptions{
        .session_client = client,
        .base_url = api_url_,
        .launcher_version = "e2e",
        .access_json = [this, client](std::string_view method, std::string_view path,
                                      const core::Json& body) -> core::Result<core::Json> {
          http::Request req{.method = std::string(method), .url = api_url_ + std::string(path)};
          req.headers.Set("Content-Type", "application/json");
          req.headers.Set("Authorization", "Bearer " + access_token_);
          req.body = core::DumpCompact(body);
          auto resp = TRY(client->Do(std::move(req)));
          // An error status becomes an error that carries the service's code, which is how the
          // revocation test can read minecraft_launch_session.revoked in its callback.
          if (resp.status >= 400) return core::Fail(api::DecodeAPIError(&resp).ToError());
          return core::ParseJson(TRY(resp.ReadBody(1 << 20)));
        },
        .denied_domains = kDenied,
        .wait = [this](std::stop_token stop, std::chrono::seconds d) {
          // As long as fast_waits_ is above zero, a wait lasts 300 ms whatever was asked for, and
          // then the real durations apply. With a value of 1 the first renewal comes early and the
          // next at its normal time. Both sleeps take the stop token, so a closing session need
          // not sit out its wait.
          if (fast_waits_ > 0) {
            --fast_waits_;
            return core::SleepFor(stop, 300ms);
          }
          return core::SleepFor(stop, d);
        },
        .on_ended = std::move(on_ended),
    });
  }

  // What a test can see of one launch. The callbacks made in Options write to it while the game
  // runs, hence the atomics, and a test must wait for exits to reach 1 before a Launch with a
  // running game goes out of scope. A pid of 0 means that on_started was not called.
  struct Launch {
    std::shared_ptr<auth::MinecraftLaunchSession> session;
    std::atomic<int> pid{0};
    std::atomic<int> exits{0};
  };

  // The lambdas refer to the caller's sessions and l, not to copies, so both must outlive the
  // launch and its game.
  launcher::LaunchOptions Options(auth::LaunchSessions& sessions, Launch& l) {
    return {.memory_mb = 1024,
            .prepare_process = [&](const launcher::Manifest& m)
                -> core::Result<std::shared_ptr<launcher::ProcessLaunchContext>> {
              // If the start is refused, TRY returns the error from here: no context is built and
              // l.session is left as it was.
              auto s = TRY(sessions.Start(m.server_code, "player", m.sequence));
              l.session = std::move(s);
              auto ctx = std::make_shared<launcher::ProcessLaunchContext>();
              ctx->environment = l.session->Environment();
              ctx->access_token = l.session->AccessToken();
              ctx->minecraft_uuid = l.session->MinecraftUUID();
              ctx->auth_mode = l.session->AuthMode();
              ctx->auth_host = l.session->AuthHost();
              ctx->session_host = l.session->SessionHost();
              ctx->services_host = l.session->ServicesHost();
              ctx->profiles_host = l.session->ProfilesHost();
              ctx->on_started = [&](int pid) { l.pid = pid; };
              ctx->on_exit = [&](const std::optional<core::Error>&) {
                // The session is closed before the exit is counted. Tests wait for exits and then
                // read the session's state at once, so the reverse order would let them see it
                // still active.
                l.session->Close();
                ++l.exits;
              };
              return ctx;
            },
            .emit = [this](std::string_view name, const core::Json& payload) {
              // The lock is also held during on_event_, so a handler must not take mu_ itself and
              // should return quickly.
              std::lock_guard lock(mu_);
              if (name == "launch:stage") stages_.push_back(payload["stage"].get<std::string>());
              if (name == "launch:progress") ++progress_;
              if (on_event_) on_event_(name, payload);
            }};
  }

  // Gives null for an id the network does not list. Callers read a number straight out of the
  // result, which throws on null, so they ask only about sessions that have been started.
  core::Json LaunchSessionRecord(const std::string& id) {
    for (const auto& s : Control("GET", "/launch-sessions")) {
      if (s["session_id"] == id) return s;
    }
    return nullptr;
  }
  // Calls f until it is true, with 20 ms between tries: 1500 tries make about 30 seconds, plus the
  // time f itself takes, which is often a network request.
  template <typename F>
  bool Eventually(F f, int tries = 1500) {
    for (int i = 0; i < tries; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  core::Json info_;
  std::string api_url_;
  std::string access_token_;
  testsupport::TempDir root_;
  // Guards stages_ and progress_, which the launch writes through emit and the tests read.
  std::mutex mu_;
  std::vector<std::string> stages_;
  int progress_ = 0;
  std::function<void(std::string_view, const core::Json&)> on_event_;
  // Number of renewal waits still to be shortened. Set it before the launch, since the renewal
  // loop may begin its first wait as soon as the session starts.
  std::atomic<int> fast_waits_{0};
};

TEST_F(LaunchE2ETest, FreshThenInstalledClientPlaysWithAValidSession) {
  auto sessions = Sessions();
  auto svc = Launcher();
  Launch first;
  fast_waits_ = 1;  // one early renewal
  auto st = svc.LaunchWithEvents({}, "main", "player", Options(*sessions, first));
  ASSERT_TRUE(st) << st.error().Message();
  {
    std::lock_guard lock(mu_);
    // The scan comes twice because the bootstrap archive changes which files are missing, so the
    // list has to be made again before the files stage.
    EXPECT_EQ(stages_, (std::vector<std::string>{"manifest", "java", "scan", "bootstrap", "scan", "files", "cleanup",
                                                 "classpath", "launch"}));
    EXPECT_GT(progress_, 0);
  }
  ASSERT_GT(first.pid.load(), 0);
  const std::string id = first.session->SessionID();
  // The stand-in game joined with the launch token and the session key; the launcher renewed.
  ASSERT_TRUE(Eventually([&] { return LaunchSessionRecord(id)["joins"].get<int>() >= 1; })) << LaunchSessionRecord(id).dump();
  ASSERT_TRUE(Eventually([&] { return LaunchSessionRecord(id)["renewals"].get<int>() >= 1; }));
  // Checked while the game is known to be up, so that the opposite check after the stop means
  // something.
  EXPECT_TRUE(gameprocess::IsRunning(root_ / "lock"));
  // While the game runs, its command line (readable by every local user) holds neither the launch
  // token nor the authentication endpoints: they came in its argument file, which is gone.
  const std::string cmdline = core::ReadFile("/proc/" + std::to_string(first.pid.load()) + "/cmdline").value_or("");
  // A failed read gives an empty string, in which the searches below would find nothing and pass
  // without proof.
  ASSERT_FALSE(cmdline.empty());
  EXPECT_EQ(cmdline.find(first.session->AccessToken()), std::string::npos) << "the token is on the command line";
  EXPECT_EQ(cmdline.find("sessionserver"), std::string::npos);
  // The kernel separates arguments with NUL bytes, so a NUL before the "@" shows that an argument
  // begins there. The NUL is built with a count because a literal starting with it would be taken
  // as an empty C string.
  EXPECT_NE(cmdline.find(std::string(1, '\0') + "@" + launcher::ArgFileDir(root_.path()).string()), std::string::npos);
  // Checked after the join, when the game has already read its arguments. The directory itself
  // must remain, since is_empty throws for a path that does not exist.
  EXPECT_TRUE(fs::is_empty(launcher::ArgFileDir(root_.path())));
  bool from_file = false;
  // Games are matched by process id because the network also lists those of earlier launches. A
  // report without arg_file counts as false.
  for (const auto& g : Control("GET", "/games")) {
    if (g["report"]["pid"] == first.pid.load()) from_file = g["report"].value("arg_file", false);
  }
  EXPECT_TRUE(from_file) << "the stand-in game read its arguments from the file";

  // Stop the game: the session ends on the network.
  std::string game_id;
  // Games that have ended carry an "exited" field. The one without it is the game started above,
  // provided that earlier tests stopped theirs.
  for (const auto& g : Control("GET", "/games")) {
    if (!g.contains("exited")) game_id = g["game_id"].get<std::string>();
  }
  ASSERT_FALSE(game_id.empty());
  Control("POST", "/games/" + game_id + "/stop", {{"exit_code", 0}});
  ASSERT_TRUE(Eventually([&] { return first.exits.load() == 1; }));
  EXPECT_EQ(LaunchSessionRecord(id)["state"], "ended");
  EXPECT_FALSE(gameprocess::IsRunning(root_ / "lock"));

  // Installed: no download, no progress.
  {
    std::lock_guard lock(mu_);
    stages_.clear();
    progress_ = 0;
  }
  Launch second;
  st = svc.LaunchWithEvents({}, "main", "player", Options(*sessions, second));
  ASSERT_TRUE(st) << st.error().Message();
  {
    std::lock_guard lock(mu_);
    // The second launch skips the bootstrap and the repeated scan. The files stage is still
    // announced, but with nothing pending it reports no progress.
    EXPECT_EQ(stages_, (std::vector<std::string>{"manifest", "java", "scan", "files", "cleanup", "classpath", "launch"}));
    EXPECT_EQ(progress_, 0);
  }
  ASSERT_TRUE(Eventually([&] { return LaunchSessionRecord(second.session->SessionID())["joins"].get<int>() >= 1; }));
  // This game exits with code 1, where the first used 0: a failing exit must reach on_exit just
  // the same.
  for (const auto& g : Control("GET", "/games")) {
    if (!g.contains("exited")) Control("POST", "/games/" + g["game_id"].get<std::string>() + "/stop", {{"exit_code", 1}});
  }
  ASSERT_TRUE(Eventually([&] { return second.exits.load() == 1; }));
}

// The network revokes the running game's session: the next renewal is refused for good, the
// renewals stop (no retries against a session that is gone) and the end is reported once.
TEST_F(LaunchE2ETest, ARevokedSessionStopsItsRenewals) {
  // These are declared before sessions, whose callback refers to them, and so are destroyed after
  // it.
  std::atomic<int> ended{0};
  std::atomic<int> waits_left_at_end{-1};
  std::string ended_code;
  std::mutex ended_mu;
  auto sessions = Sessions([&](std::string_view, const core::Error& why) {
    std::lock_guard lock(ended_mu);
    ended_code = std::string(why.Code());
    // Code and count are stored before ended is raised, so once the test sees ended at 1 both
    // values are in place. The initial -1 cannot be mistaken for a real count.
    waits_left_at_end = fast_waits_.load();
    ++ended;
  });
  auto svc = Launcher();
  Launch l;
  fast_waits_ = 1000;  // renewals every 300 ms: a loop that kept retrying would use these up
  auto st = svc.LaunchWithEvents({}, "main", "player", Options(*sessions, l));
  ASSERT_TRUE(st) << st.error().Message();
  const std::string id = l.session->SessionID();
  // One renewal must succeed first, so that the later refusal can only come from the revocation.
  ASSERT_TRUE(Eventually([&] { return LaunchSessionRecord(id)["renewals"].get<int>() >= 1; }));
  Control("POST", "/launch-sessions/revoke", {{"session_id", id}});
  ASSERT_TRUE(Eventually([&] { return ended.load() == 1; })) << LaunchSessionRecord(id).dump();
  // Long enough for five waits of 300 ms. A loop still running would lower fast_waits_ in that
  // time, and a second report would raise ended to 2.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(fast_waits_.load(), waits_left_at_end.load()) << "renewals went on after the refusal";
  {
    std::lock_guard lock(ended_mu);
    EXPECT_EQ(ended_code, "minecraft_launch_session.revoked");
  }
  for (const auto& g : Control("GET", "/games")) {
    if (!g.contains("exited")) Control("POST", "/games/" + g["game_id"].get<std::string>() + "/stop", {{"exit_code", 0}});
  }
  ASSERT_TRUE(Eventually([&] { return l.exits.load() == 1; }));
  fast_waits_ = 0;
}

TEST_F(LaunchE2ETest, RefusedSessionAnswersStopTheLaunchBeforeTheGame) {
  struct Case {
    const char* name;
    core::Json patch;
    std::string error;
    bool ended;  // the network's session was ended by the launcher
  };
  // Each patch changes one field of the network's answer to a session start. Answers rejected as
  // invalid leave the network's session active, while a well-formed answer for the wrong server
  // leads the launcher to end it.
  const Case cases[] = {
      {"all-zero uuid", {{"minecraft_uuid", "00000000-0000-0000-0000-000000000000"}},
       "prepare Minecraft authentication: invalid minecraft launch-session response", false},
      {"plain http to a public host", {{"auth_host", "http://auth.example.net/api/v1/minecraft/authserver"}},
       "prepare Minecraft authentication: invalid minecraft launch-session response", false},
      {"vendor host", {{"session_host", "https://sessionserver.mojang.com/api/v1/minecraft/sessionserver"}},
       "prepare Minecraft authentication: invalid minecraft launch-session response", false},
      {"mixed prefixes", {{"profiles_host", "PLACEHOLDER"}},
       "prepare Minecraft authentication: invalid minecraft launch-session response", false},
      {"another server", {{"server_code", "classic"}}, "prepare Minecraft authentication: minecraft launch-session server mismatch",
       true},
  };
  auto sessions = Sessions();
  auto svc = Launcher();
  // Taken by value because the profiles_host case changes its patch below.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (c.patch.contains("profiles_host")) {
      // Cutting api_url_ before "/api/v1" leaves scheme, host and port. The patched address then
      // has the same origin as the other hosts and differs in its path prefix alone, which must be
      // enough for a refusal.
      const std::string origin = api_url_.substr(0, api_url_.find("/api/v1"));
      c.patch["profiles_host"] = origin + "/other/profiles";
    }
    Control("PUT", "/launch-faults", {{"start_answer", c.patch}});
    // The network keeps sessions from earlier tests, so only the growth counts. Exactly one more
    // shows that the start reached the network and was not repeated after the refusal.
    const auto before = Control("GET", "/launch-sessions").size();
    Launch l;
    auto st = svc.LaunchWithEvents({}, "main", "player", Options(*sessions, l));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(l.pid.load(), 0);
    const auto all = Control("GET", "/launch-sessions");
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back()["state"], c.ended ? "ended" : "active");
  }
}

TEST_F(LaunchE2ETest, CancellationDuringTheFileStageLeavesNoPartialFile) {
  auto sessions = Sessions();
  auto svc = Launcher();
  {
    // The Java runtime comes first, unhindered.
    auto m = svc.FetchManifest("classic");
    ASSERT_TRUE(m);
    // With Java already in place, the launch below spends no time on that download and soon
    // reaches the files stage.
    ASSERT_TRUE(svc.EnsureJava({}, *m, {}));
  }
  // The classic client has no bootstrap archive: its files come one by one, and they stall.
  Control("POST", "/faults", {{"service", "content"}, {"path", "/minecraft/client/classic/files/*"}, {"mode", "stall_body"},
                              {"after_bytes", 1}, {"delay_ms", 60000}});
  std::stop_source stop;
  // Declared after stop, so it is joined before the stop source it uses is destroyed.
  std::jthread canceller;
  on_event_ = [&](std::string_view name, const core::Json& payload) {
    if (name == "launch:stage" && payload["stage"] == "files") {
      // The stop comes from a thread of its own because the stage event is sent before the
      // downloads begin. Stopping inside the handler would cancel the launch before a transfer had
      // started, and sleeping there would only delay it. The 300 ms end long before the 60 second
      // stall.
      canceller = std::jthread([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
      });
    }
  };
  Launch l;
  auto st = svc.LaunchWithEvents(stop.get_token(), "classic", "player", Options(*sessions, l));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kCancelled)) << st.error().Message();
  {
    std::lock_guard lock(mu_);
    // No later stage was announced, so neither the cleanup nor the game start was reached.
    EXPECT_EQ(stages_.back(), "files");
  }
  for (const auto& e : fs::recursive_directory_iterator(root_ / "classic")) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".part"), std::string::npos) << e.path();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << e.path();
  }
  // No game was started, so on_exit must not have been called.
  EXPECT_EQ(l.exits.load(), 0);
}

}  // namespace
