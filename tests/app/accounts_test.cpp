// The account and server operations as the front end calls them.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/events.h"
#include "auth/fake_accounts.h"
#include "launcherlog/launcherlog.h"
#include "shell/headless.h"
#include "support/temp_dir.h"

namespace {

// Runs the account operations against a fake account service with its own HTTP server. Each test
// sends JSON messages through the bindings, then compares three things: the answer, the events
// recorded by the headless shell and, at times, the request body the fake received. Startup gives
// the app its shell, so the events of a call land in shell_.
class AccountsBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::Deps d;
    d.new_tray = [](std::function<void()>) -> core::Result<std::unique_ptr<tray::Service>> {
      return core::Fail(core::ErrorKind::kUnavailable, "no tray in tests");
    };
    d.physical_memory = [] { return core::Result<uint64_t>(uint64_t(8) << 30); };
    d.home = dir_.path();
    d.api_base_url = fake_.server.URL("/api/v1");
    // Time moves only when a test adds to now_ms_, so cache expiry needs no sleeping. The counter
    // is atomic because the app may read the clock from another thread.
    d.clock = [this] { return start_ + std::chrono::milliseconds(now_ms_.load()); };
    // Sessions are kept in a file store under the temporary directory with a fixed machine id, so
    // a test neither reads nor changes the real user's stored sign-in.
    d.session_storage = auth::SessionStorageOptions{
        .target = "Tavrolin/Launcher/Session/v1/11111111111111111111111111111111",
        .credentials = std::make_shared<auth::FileCredentialStore>(dir_.path() / "misc"),
        .legacy_files = {},
        .machine_id = [] { return core::Result<std::string>(std::string(authtest::kMachineID)); },
        .label = std::string(authtest::kLabel)};
    app_ = app::NewApp(dir_.path(), true, std::move(d));
    bindings_ = app::Bindings(*app_);
    app_->Startup(shell_);
  }
  // Shutdown comes before the members are destroyed. They then go in reverse order, so the app
  // disappears before the shell, the clock values and the fake service that it refers to.
  void TearDown() override { app_->Shutdown(shell_); }

  // Wraps the arguments in the message form the page sends. The argument list is positional, and
  // an operation without arguments gets an empty array, not null.
  shell::Outcome Call(std::string_view op, core::Json args = core::Json::array()) {
    core::Json msg = {{"id", 1}, {"op", op}, {"args", std::move(args)}};
    return shell::HeadlessShell::Call(bindings_, msg.dump());
  }
  // Joins each event's name with its payload, if it has one. A bare "auth:success" in an
  // expectation therefore also proves that the event carried no payload.
  std::vector<std::string> EventNames() {
    std::vector<std::string> out;
    for (const auto& e : shell_.Events()) out.push_back(e.name + (e.payload ? " " + e.payload->dump() : ""));
    return out;
  }

  authtest::FakeAccounts fake_;
  testsupport::TempDir dir_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> now_ms_{0};
  shell::HeadlessShell shell_;
  std::unique_ptr<app::App> app_;
  shell::Bindings bindings_;
};

// The field name sent to the service depends on whether the login contains an "@". "player" goes
// out as username, while even a lone "@" goes out as email.
TEST_F(AccountsBindingTest, LoginDecidesBetweenEmailAndUserName) {
  struct Case {
    std::string login;
    std::string key;
  };
  const Case cases[] = {{"player", "username"}, {"player@example.test", "email"}, {"@", "email"}};
  for (const auto& c : cases) {
    // Without this the events of earlier logins would add up, and the comparison with a single
    // auth:success would fail from the second case on.
    shell_.Clear();
    auto out = Call("AuthLogin", {c.login, "pw", false});
    ASSERT_TRUE(out.ok) << out.value;
    EXPECT_EQ(fake_.last_body, (core::Json{{c.key, c.login}, {"password", "pw"}, {"remember", false}}));
    EXPECT_EQ(out.value["success"], true);
    EXPECT_EQ(out.value["mfa_required"], false);
    EXPECT_EQ(out.value["user"]["username"], "player");
    // The key is absent after a plain login, not present with a null value.
    EXPECT_FALSE(out.value.contains("mfa_ticket"));
    EXPECT_EQ(EventNames(), std::vector<std::string>{"auth:success"});
  }
  fake_.login_status = 401;
  fake_.login_answer = R"({"error":{"code":"auth.invalid_credentials","message":"Неверный логин или пароль"}})";
  auto bad = Call("AuthLogin", {"player", "wrong", false});
  EXPECT_FALSE(bad.ok);
  // Message and code are taken from the service's error body. The kind is not in that body; the
  // launcher adds it for the 401 answer.
  EXPECT_EQ(bad.value, (core::Json{{"message", "Неверный логин или пароль"},
                                   {"kind", "permission"},
                                   {"code", "auth.invalid_credentials"}}));
}

// Follows a sign-in that uses up the last recovery code: password, second factor, new codes,
// completion. The shell is not cleared in between, so the single auth:success at the end covers
// all four calls.
TEST_F(AccountsBindingTest, SecondFactorAndRecoveryRenewal) {
  fake_.login_answer = R"({"status":"mfa_required","mfa_ticket":"tk","factors":["recovery"]})";
  auto challenge = Call("AuthLogin", {"lastcode", "pw", true});
  ASSERT_TRUE(challenge.ok) << challenge.value;
  // A challenge is a successful call whose success field is false. The caller needs the ticket and
  // the factors for the next step.
  EXPECT_EQ(challenge.value, (core::Json{{"success", false}, {"mfa_required", true}, {"mfa_ticket", "tk"},
                                         {"factors", {"recovery"}}}));
  EXPECT_TRUE(EventNames().empty());

  core::Json tokens;
  {
    std::lock_guard lock(fake_.mu);
    tokens = core::ParseJson(fake_.Tokens()).value();
  }
  // The fake's normal token answer is extended with the two renewal fields, so the verification
  // itself succeeds and only the exhausted codes hold the sign-in back.
  tokens["recovery_codes_exhausted"] = true;
  tokens["recovery_renewal_ticket"] = "renew-1";
  fake_.mfa_answer = tokens.dump();
  auto verified = Call("AuthVerifyMFA", {"tk", "recovery", "AAAAA-BBBBB", true});
  ASSERT_TRUE(verified.ok) << verified.value;
  // The user is already known here, yet success stays false until the renewal is completed.
  EXPECT_EQ(verified.value["success"], false);
  EXPECT_EQ(verified.value["recovery_codes_exhausted"], true);
  EXPECT_EQ(verified.value["recovery_renewal_ticket"], "renew-1");
  EXPECT_EQ(verified.value["user"]["id"], 42);
  EXPECT_TRUE(EventNames().empty()) << "no auth:success before the codes are renewed";

  core::Json codes = core::Json::array();
  for (int i = 0; i < 10; ++i) codes.push_back("C" + std::to_string(i));
  fake_.renew_answer = core::Json{{"recovery_codes", codes}}.dump();
  auto renewed = Call("AuthRenewRecoveryCodes", {"renew-1"});
  ASSERT_TRUE(renewed.ok) << renewed.value;
  EXPECT_EQ(renewed.value, (core::Json{{"recovery_codes", codes}}));
  // Fetching the new codes does not finish the sign-in. This separate call does, and it returns
  // the user and sends the event.
  auto done = Call("AuthCompleteRecoveryRenewal");
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_EQ(done.value["username"], "player");
  EXPECT_EQ(EventNames(), std::vector<std::string>{"auth:success"});
}

// A refused session is an answer (ok with the value false), while an unreachable service is an
// error. Mixing them up would sign players out whenever the network drops.
TEST_F(AccountsBindingTest, SessionCheckTellsRevocationFromNetworkFailure) {
  ASSERT_TRUE(Call("AuthLogin", {"player", "pw", true}).ok);
  auto alive = Call("AuthCheckSession");
  ASSERT_TRUE(alive.ok);
  EXPECT_EQ(alive.value, true);
  EXPECT_EQ(Call("GetDevelopmentServers", {"minecraft"}).value.size(), 2u) << "the signed-in list";

  {
    std::lock_guard lock(fake_.mu);  // the service revokes the whole sign-in
    // Both token sets are emptied, so the launcher can't renew its access with a refresh token and
    // has to treat the session as revoked.
    fake_.access_tokens.clear();
    fake_.refresh_tokens.clear();
  }
  shell_.Clear();
  now_ms_ += 3100;  // past the user cache
  auto revoked = Call("AuthCheckSession");
  ASSERT_TRUE(revoked.ok) << revoked.value;
  EXPECT_EQ(revoked.value, false);
  EXPECT_EQ(EventNames(), std::vector<std::string>{R"(auth:logout {"reason":"revoked"})"});
  EXPECT_EQ(Call("GetDevelopmentServers", {"minecraft"}).value.size(), 1u) << "signed out: the public list";

  ASSERT_TRUE(Call("AuthLogin", {"player", "pw", true}).ok);
  // The clock has to move again, since the login just before may have filled the user cache and
  // the check could then answer without contacting the stopped server.
  now_ms_ += 3100;
  fake_.server.Stop();
  shell_.Clear();
  auto offline = Call("AuthCheckSession");
  EXPECT_FALSE(offline.ok);
  EXPECT_TRUE(EventNames().empty());

  auto logout = Call("AuthLogout");
  EXPECT_TRUE(logout.ok) << "sign-out works offline: " << logout.value;
  // The event has no reason here, which tells the player's own sign-out from the revoked one
  // above.
  EXPECT_EQ(EventNames(), std::vector<std::string>{"auth:logout"});
}

// A revocation noticed on another path (here the signed-in server list; the launch's session start
// goes the same way) is announced there, once; the session checks after it answer "signed out"
// without another announcement, and so does the current user.
TEST_F(AccountsBindingTest, RevocationNoticedElsewhereIsAnnouncedOnce) {
  ASSERT_TRUE(Call("AuthLogin", {"player", "pw", false}).ok);
  {
    std::lock_guard lock(fake_.mu);
    // The access tokens alone are removed here, after a sign-in with remember set to false. The
    // test before this one removes the refresh tokens as well.
    fake_.access_tokens.clear();
  }
  shell_.Clear();
  now_ms_ += 3100;
  // The list call does not fail on a revoked session: it falls back to the one public server and
  // sends the logout event on the way.
  EXPECT_EQ(Call("GetDevelopmentServers", {"minecraft"}).value.size(), 1u) << "the public list";
  EXPECT_EQ(EventNames(), std::vector<std::string>{R"(auth:logout {"reason":"revoked"})"});

  // Drops the announcement just checked, so the empty list below shows that neither
  // AuthCheckSession nor AuthMe repeats it.
  shell_.Clear();
  auto check = Call("AuthCheckSession");
  ASSERT_TRUE(check.ok) << check.value;
  EXPECT_EQ(check.value, false);
  auto me = Call("AuthMe");
  ASSERT_FALSE(me.ok);
  EXPECT_EQ(me.value["code"], "no_stored_session");
  EXPECT_TRUE(EventNames().empty());

  // Once the player has signed out, a check announces nothing either.
  auto fresh = Call("AuthLogout");
  ASSERT_TRUE(fresh.ok);
  // Removes the events of AuthLogout itself, leaving only what the following check might send.
  shell_.Clear();
  EXPECT_EQ(Call("AuthCheckSession").value, false);
  EXPECT_TRUE(EventNames().empty());
}

}  // namespace
