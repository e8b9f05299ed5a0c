/*
 * Runs the launcher's sign-in service against a fake accounts server and a real session store,
 * from password and second factor through refresh to sign-out. Two table tests first cover the
 * free functions that judge replies and choose the sign-in site. The remaining tests share a
 * fixture that owns the fake, the store and a hand-driven clock; building the service again on the
 * same fixture stands for a restart of the launcher. A test typically sets the fake's answers,
 * calls the service, then compares three views: the returned result, what the fake received, and
 * the record left in the store. Several tests hold an answer or a save back, to check what other
 * calls see in between.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <thread>

#include "auth/auth.h"
#include "auth/fake_accounts.h"

using namespace std::chrono_literals;
using authtest::FakeAccounts;

namespace {

// Fills just the four token fields. The MFA fields keep their defaults, so a response built here
// is not a challenge unless its status text says so.
auth::TokenResponse Tokens(std::string status, std::string access, std::string refresh, std::string type) {
  return {.Status = std::move(status),
          .AccessToken = std::move(access),
          .RefreshToken = std::move(refresh),
          .TokenType = std::move(type)};
}

// Each response goes through two steps. NormalizedStatus trims the status and fills in a missing
// one: " authenticated " loses its blanks, an empty status with an access token becomes
// "authenticated", and one with MFARequired becomes "mfa_required". ValidateLoginResponse then
// names what is missing or unknown.
TEST(TokenResponseTest, StatusAndTokenTypeRules) {
  auth::TokenResponse challenge;
  challenge.MFARequired = true;
  challenge.MFATicket = "t1";
  // Copied once the flag is set, so the two challenges differ in the ticket alone. Two blanks must
  // count as no ticket.
  auth::TokenResponse challenge_without_ticket = challenge;
  challenge_without_ticket.MFATicket = "  ";
  struct Case {
    const char* name;
    auth::TokenResponse response;
    std::string status;
    std::string error;  // of ValidateLoginResponse, "" when valid
  };
  const Case cases[] = {
      {"challenge without status", challenge, "mfa_required", ""},
      {"challenge without ticket", challenge_without_ticket, "mfa_required",
       "API returned MFA challenge without mfa_ticket"},
      {"tokens without status", Tokens("", "a", "r", ""), "authenticated", ""},
      {"bearer in capitals", Tokens("authenticated", "a", "r", "BEARER"), "authenticated", ""},
      {"bearer mixed case", Tokens(" authenticated ", "a", "r", "Bearer"), "authenticated", ""},
      {"other token type", Tokens("authenticated", "a", "r", "mac"), "authenticated",
       "API returned unsupported token_type \"mac\""},
      {"no refresh token", Tokens("authenticated", "a", " ", ""), "authenticated",
       "API returned authenticated response without refresh_token"},
      {"status without access token", Tokens("authenticated", "", "r", ""), "authenticated",
       "API returned authenticated response without access_token"},
      {"unknown status", Tokens("locked", "a", "r", ""), "locked", "API returned unknown auth status \"locked\""},
      {"nothing", Tokens("", "", "", ""), "", "API returned unknown auth status \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(auth::NormalizedStatus(c.response), c.status);
    auto st = auth::ValidateLoginResponse(c.response);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
  }
  // The same challenge passes ValidateLoginResponse above but is refused here, where nothing less
  // than a finished sign-in will do. The message quotes the status as received, which is empty,
  // and not the normalized "mfa_required".
  auto mfa_as_auth = auth::ValidateAuthenticated(challenge);
  ASSERT_FALSE(mfa_as_auth);
  EXPECT_EQ(mfa_as_auth.error().Message(), "API did not return authenticated status: \"\"");
}

// The development site is chosen when three things hold together: plain http, a loopback host and
// an explicit port. Port 9 serves as well as 8000, while leaving the port out falls back to the
// configured site. The host has to match as a whole: 127.0.0.1.evil.test merely begins like a
// loopback address and gets the configured site.
TEST(SignInSiteTest, LoopbackApiUsesTheDevelopmentSite) {
  struct Case {
    std::string api;
    std::string site;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8000/api/v1", "http://localhost:3004"},
      {"http://localhost:9/api/v1", "http://localhost:3004"},
      {"http://localhost/api/v1", "https://id.example"},      // no port
      {"https://127.0.0.1:8000/api/v1", "https://id.example"},  // not plain HTTP
      {"http://127.0.0.1.evil.test:80/api", "https://id.example"},
      {"https://api.example/api/v1", "https://id.example"},
  };
  // The configured site goes in with a trailing slash and is expected back without one, so that
  // paths can be appended to it.
  for (const auto& c : cases) EXPECT_EQ(auth::SignInSiteFor(c.api, "https://id.example/"), c.site) << c.api;
  // Computed with Python's hashlib and base64.urlsafe_b64encode.
  EXPECT_EQ(auth::CodeChallenge("dBjftJeZ4CVP-mJ92K9qgTxRUxWBmuj1A0gQ6Q47Y0A"),
            "bTByOAdJt0FlELJYVXutbH5f23bNC9OmVg6XPcpcBDM");
}

// Holds what outlives a single service: the fake accounts, the stored record and the time. Tests
// reach the service through the reference that Make returns.
class AuthServiceTest : public ::testing::Test {
 protected:
  // Replaces the service but keeps the fake and the store, so tokens held in memory are lost while
  // the record stays, as in a restart. A reference from an earlier call dangles afterwards, and no
  // thread may still be using the old service.
  auth::Service& Make() {
    auto o = fake_.Options(&store_.storage);
    o.clock = [this] { return start_ + std::chrono::milliseconds(now_ms_.load()); };
    service_ = std::make_unique<auth::Service>(std::move(o));
    return *service_;
  }
  // Reads the store directly and does not ask the service, so a test sees what the next start
  // would find. An empty optional means that there is no record.
  std::optional<auth::TokenStore> Stored() { return store_.storage.LoadTokenStore().value(); }
  // An ASSERT in a helper leaves just the helper. A failed save is reported here, but the calling
  // test carries on.
  void StoreRecord(const std::string& refresh, bool oauth = false) {
    ASSERT_TRUE(store_.storage.SaveTokenStore(authtest::Record(refresh, oauth)));
  }
  // A refresh token the fake accepts.
  std::string ValidRefresh() {
    // The fake's token state is shared with its request handlers, hence the lock. The access token
    // of the new pair is dropped, so a service that starts from this record has to refresh first.
    std::lock_guard lock(fake_.mu);
    return core::ParseJson(fake_.Tokens()).value()["refresh_token"].get<std::string>();
  }

  FakeAccounts fake_;
  authtest::Storage store_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Milliseconds added to start_ to make the service's clock. Time stands still until a test sets
  // this, and it is atomic because the service may read the clock from several threads.
  std::atomic<int64_t> now_ms_{0};
  // Declared last and so destroyed first, while the store and the fake that it was given still
  // exist.
  std::unique_ptr<auth::Service> service_;
};

// The whole request body is compared, so sending the unused identifier as an empty string would
// fail just as a missing field would.
TEST_F(AuthServiceTest, LoginSendsOneIdentifierAndStoresOnlyRememberedSessions) {
  auto& s = Make();
  ASSERT_TRUE(s.Login("", "player", "pw-1", true));
  EXPECT_EQ(fake_.last_body, (core::Json{{"username", "player"}, {"password", "pw-1"}, {"remember", true}}));
  auto stored = Stored();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->OAuth);
  EXPECT_EQ(stored->Device, "QuillStone Launcher");
  EXPECT_TRUE(fake_.refresh_tokens.contains(stored->RefreshToken));

  // Not remembered: the earlier record goes away, the session holds for this run.
  ASSERT_TRUE(s.Login("player@example.test", "", "pw-2", false));
  EXPECT_EQ(fake_.last_body, (core::Json{{"email", "player@example.test"}, {"password", "pw-2"}, {"remember", false}}));
  EXPECT_FALSE(Stored());
  // No record exists any more, so this user load has to work from the access token kept in memory.
  auto me = s.Me();
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(me->Username, "player");
  EXPECT_EQ(auth::ToJson(*me), core::ParseJson(authtest::kUserJson).value());
}

TEST_F(AuthServiceTest, LoginAnswersThatAreNotASession) {
  auto& s = Make();
  {
    std::lock_guard lock(fake_.mu);
    // The answer has no status field; the flag and the ticket alone make it a challenge. Login
    // reports success for it, since the password was accepted, yet there must be neither an access
    // token nor a record.
    fake_.login_answer = R"({"mfa_required":true,"mfa_ticket":"tk","factors":["totp","recovery"],)"
                         R"("telegram_delivery_hint":"@bot"})";
  }
  auto r = s.Login("", "totp", "pw", true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->MFARequired);
  EXPECT_EQ(r->MFATicket, "tk");
  EXPECT_EQ(r->MFAFactors, (std::vector<std::string>{"totp", "recovery"}));
  EXPECT_EQ(r->TelegramDeliveryHint, "@bot");
  EXPECT_FALSE(Stored());
  EXPECT_FALSE(s.HasAccessToken());

  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The first error text is the service's own message passed through. The 201 case carries a
  // complete token pair and still fails, so the HTTP status counts and not just the body. The last
  // two arrive with 200 and are refused on their contents.
  const Case cases[] = {
      {401, R"({"error":{"code":"auth.invalid_credentials","message":"Неверный логин или пароль"}})",
       "Неверный логин или пароль"},
      {201, R"({"status":"authenticated","access_token":"a","refresh_token":"r"})", "login failed"},
      {200, R"({"status":"authenticated","access_token":"a","refresh_token":"r","token_type":"mac"})",
       "API returned unsupported token_type \"mac\""},
      {200, R"({"status":"authenticated","access_token":"a"})", "API returned authenticated response without refresh_token"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(fake_.mu);
      fake_.login_status = c.status;
      fake_.login_answer = c.body;
    }
    // Asks to be remembered, so that an answer wrongly taken for a session would leave a record as
    // well as a token. One service runs through all the cases, and leftovers of one would show in
    // the next.
    auto bad = s.Login("", "player", "pw", true);
    ASSERT_FALSE(bad) << c.body;
    EXPECT_EQ(bad.error().Message(), c.error);
    EXPECT_FALSE(s.HasAccessToken()) << "no half-signed-in state after " << c.body;
    EXPECT_FALSE(Stored());
  }
}

TEST_F(AuthServiceTest, SecondFactorCodeGoesUnderTheFactorsKey) {
  auto& s = Make();
  struct Case {
    std::string factor;
    std::string key;
  };
  // Factor names match exactly, case included: "recovery" selects recovery_code, but "RECOVERY"
  // falls through to totp_code, as does an empty factor.
  const Case cases[] = {{"recovery", "recovery_code"}, {"telegram", "telegram_code"}, {"totp", "totp_code"},
                        {"", "totp_code"},           {"RECOVERY", "totp_code"},     {"Telegram", "totp_code"}};
  for (const auto& c : cases) {
    auto r = s.VerifyMFA("ticket-1", c.factor, "123456", false);
    ASSERT_TRUE(r) << c.factor << ": " << r.error().Message();
    EXPECT_EQ(fake_.last_body, (core::Json{{"mfa_ticket", "ticket-1"}, {c.key, "123456"}, {"remember", false}}))
        << c.factor;
  }
}

TEST_F(AuthServiceTest, ExhaustedRecoveryCodesAndTheirRenewal) {
  auto& s = Make();
  // Each use takes a new pair from the fake under its lock, so that the canned answer holds an
  // access token the fake will accept later, when the codes are renewed.
  auto tokens = [&] {
    std::lock_guard lock(fake_.mu);
    return core::ParseJson(fake_.Tokens()).value();
  };
  auto with_exhausted = tokens();
  with_exhausted["recovery_codes_exhausted"] = true;
  fake_.mfa_answer = core::DumpCompact(with_exhausted);
  // A call can fail and still sign the player in. The tokens in the answer are valid and are kept;
  // the error concerns the missing renewal ticket, without which no new codes can be fetched.
  auto no_ticket = s.VerifyMFA("t", "recovery", "AAAAA-BBBBB", true);
  ASSERT_FALSE(no_ticket);
  EXPECT_EQ(no_ticket.error().Message(), "API returned exhausted recovery codes without renewal ticket");
  EXPECT_TRUE(s.HasAccessToken()) << "the session stays signed in";

  auto exhausted = tokens();
  exhausted["recovery_codes_exhausted"] = true;
  exhausted["recovery_renewal_ticket"] = "renew-1";
  fake_.mfa_answer = core::DumpCompact(exhausted);
  auto r = s.VerifyMFA("t", "recovery", "AAAAA-BBBBB", true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->RecoveryCodesExhausted);
  EXPECT_EQ(r->RecoveryRenewalTicket, "renew-1");

  // An empty ticket is turned down with its own message, although the session itself is signed in.
  EXPECT_EQ(s.RenewRecoveryCodes("").error().Message(), "recovery renewal ticket is required");
  core::Json codes = core::Json::array();
  // Ten codes are expected. The loop makes nine, CODE0 to CODE8, which is refused as a wrong
  // count; adding CODE9 makes the same request succeed.
  for (int i = 0; i < 9; ++i) codes.push_back("CODE" + std::to_string(i));
  fake_.renew_answer = core::DumpCompact(core::Json{{"recovery_codes", codes}});
  EXPECT_EQ(s.RenewRecoveryCodes("renew-1").error().Message(), "API returned unexpected recovery code count");
  codes.push_back("CODE9");
  fake_.renew_answer = core::DumpCompact(core::Json{{"recovery_codes", codes}});
  auto renewed = s.RenewRecoveryCodes("renew-1");
  ASSERT_TRUE(renewed) << renewed.error().Message();
  EXPECT_EQ(renewed->size(), 10u);
  EXPECT_EQ(fake_.last_body, (core::Json{{"renewal_ticket", "renew-1"}}));
  EXPECT_TRUE(fake_.last_auth.starts_with("Bearer access-"));

  // The ticket does not stand on its own: once signed out, the same call fails for want of a
  // session.
  ASSERT_TRUE(s.Logout());
  EXPECT_EQ(s.RenewRecoveryCodes("renew-1").error().Message(), "authenticated session is required");
}

// A keyring whose writes wait for a prompt to be answered, or are refused (a locked keyring).
class PromptingStore final : public auth::CredentialStore {
 public:
  explicit PromptingStore(std::filesystem::path dir) : files_(std::move(dir)) {}
  core::Result<std::optional<std::string>> Read(const std::string& t) override { return files_.Read(t); }
  // The write is counted and announced before the wait, so WaitForWrite returns while the save is
  // still pending. The wait gives up the mutex, which lets Answer in. After a refusal nothing
  // reaches the files.
  core::Status Write(const std::string& t, std::string_view blob) override {
    std::unique_lock lock(mu_);
    ++writes_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return answered_; });
    if (refuse_) {
      return core::Fail(core::ErrorKind::kPermission, "secret service store: Cannot create an item in a locked collection");
    }
    return files_.Write(t, blob);
  }
  core::Status Remove(const std::string& t) override { return files_.Remove(t); }

  // Has to be called before the write that should block, because a store that is not held lets
  // writes through at once.
  void Hold() {
    std::lock_guard lock(mu_);
    answered_ = false;
  }
  // Both flags change under one lock, so a woken write cannot see the answer without the verdict.
  // The verdict stays in force for later writes until Hold or another Answer.
  void Answer(bool refuse) {
    std::lock_guard lock(mu_);
    refuse_ = refuse;
    answered_ = true;
    changed_.notify_all();
  }
  // Counts writes since the store was made, not since the last call. With n = 1 it returns at once
  // if a write has already begun, so the order in which the two threads arrive does not matter.
  void WaitForWrite(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return writes_ >= n; });
  }

 private:
  auth::FileCredentialStore files_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool answered_ = true;
  bool refuse_ = false;
  int writes_ = 0;
};

// While the remembered session is being saved (a keyring prompt may take long) the sign-in is not
// live yet: any other call (the page loading the user) sees no session rather than a sign-in whose
// answer has not arrived; a sign-in whose record is refused leaves no session behind.
TEST_F(AuthServiceTest, SignInGoesLiveOnlyOnceItsSessionIsSaved) {
  // Both ways of signing in ask to be remembered. Without that there would be no session to save,
  // and the test would wait for a write that never starts.
  const auto password = [](auth::Service& s) { return s.Login("", "player", "pw", true).has_value(); };
  const auto second_factor = [](auth::Service& s) { return s.VerifyMFA("t", "totp", "123456", true).has_value(); };
  struct Case {
    const char* name;
    bool refuse;
    std::function<bool(auth::Service&)> sign_in;
  };
  const Case cases[] = {
      {"password", false, password},
      {"password, refused", true, password},
      {"second factor", false, second_factor},
      {"second factor, refused", true, second_factor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory, store and service for each case: the write count starts at zero, and no
    // session of the previous case can stand in for this one.
    testsupport::TempDir dir;
    auto keyring = std::make_shared<PromptingStore>(dir.path());
    auth::SessionStorage storage(auth::SessionStorageOptions{
        .target = store_.storage.Target(),
        .credentials = keyring,
        .legacy_files = {},
        .machine_id = [] { return core::Result<std::string>(std::string(authtest::kMachineID)); },
        .label = std::string(authtest::kLabel)});
    auth::Service s(fake_.Options(&storage));
    keyring->Hold();
    // A plain bool is enough, since it is read after the join, which orders the thread's write
    // before the read.
    bool signed_in = false;
    std::thread sign_in([&] { signed_in = c.sign_in(s); });
    keyring->WaitForWrite(1);
    EXPECT_FALSE(s.HasAccessToken());
    // This call has to return while the save is still blocked. If it waited for the sign-in to
    // finish, the test would hang, because Answer comes after it on the same thread.
    auto me = s.Me();
    EXPECT_FALSE(me) << "a user before the sign-in has answered: " << me->Username;
    keyring->Answer(c.refuse);
    sign_in.join();
    EXPECT_EQ(signed_in, !c.refuse);
    EXPECT_EQ(s.HasAccessToken(), !c.refuse);
    // After a save that went through, the same call that failed above now finds the user; after a
    // refusal it keeps failing.
    EXPECT_EQ(s.Me().has_value(), !c.refuse);
  }
}

TEST_F(AuthServiceTest, MeIsCachedForThreeSecondsAndSignInClearsTheCache) {
  auto& s = Make();
  ASSERT_TRUE(s.Login("", "player", "pw", false));
  ASSERT_TRUE(s.Me());
  // The first load happened at 0 ms. At 2900 ms the cached user still serves, and at exactly 3000
  // ms it no longer does, so the limit itself already counts as expired.
  now_ms_ = 2900;
  ASSERT_TRUE(s.Me());
  EXPECT_EQ(fake_.me_requests, 1);
  now_ms_ = 3000;
  ASSERT_TRUE(s.Me());
  EXPECT_EQ(fake_.me_requests, 2);
  // The clock stays at 3000 ms, so the cached user would still be fresh. The third request shows
  // that signing in dropped it.
  ASSERT_TRUE(s.Login("", "player", "pw", false));
  ASSERT_TRUE(s.Me());
  EXPECT_EQ(fake_.me_requests, 3);
}

TEST_F(AuthServiceTest, ConcurrentMeMakesOneRequest) {
  auto& s = Make();
  ASSERT_TRUE(s.Login("", "player", "pw", false));
  // The delay keeps the first request open long enough for the other threads to arrive while it is
  // in flight. A late one finds the cached user instead, as the clock does not move.
  fake_.me_delay = 200ms;
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) threads.emplace_back([&] { ok += s.Me().has_value(); });
  // Destroying a jthread joins it, so clearing the vector waits for all six calls before the
  // counts are read.
  threads.clear();
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(fake_.me_requests, 1);
}

TEST_F(AuthServiceTest, StoredSessionIsRefreshedAndRotated) {
  const std::string refresh = ValidRefresh();
  // The oauth flag is set against its default, so that a refresh which rebuilt the record from
  // scratch would be noticed below.
  StoreRecord(refresh, /*oauth=*/true);
  auto& s = Make();
  auto me = s.Me();  // no access token yet: refresh first
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(fake_.last_body, (core::Json{{"grant_type", "refresh_token"}, {"client_id", "launcher"},
                                         {"refresh_token", refresh}}));
  auto stored = Stored();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->OAuth) << "a refresh keeps the record's other fields";
  EXPECT_NE(stored->RefreshToken, refresh);
  EXPECT_TRUE(fake_.refresh_tokens.contains(stored->RefreshToken));
}

TEST_F(AuthServiceTest, RevokedRefreshEndsTheSessionAndDeletesTheRecord) {
  // The fake has not issued this token, so the refresh is rejected. That deletes the record, which
  // is why the second call finds nothing stored and gives a different error.
  StoreRecord("refresh-the-service-no-longer-knows");
  auto& s = Make();
  auto me = s.Me();
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().Is(auth::kSessionRevoked));
  EXPECT_EQ(me.error().Message(), "launcher session revoked or expired");
  EXPECT_FALSE(Stored());

  // Without any record the error is the other fixed one.
  auto none = s.Me();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(auth::kNoStoredSession));
}

TEST_F(AuthServiceTest, RejectedAccessTokenWithoutRecordIsARevocation) {
  auto& s = Make();
  // Not remembered, so there is no refresh token on disk to fall back on when the access token is
  // refused. The error is still a revocation and not a missing session, because the player was
  // signed in until then.
  ASSERT_TRUE(s.Login("", "player", "pw", false));
  {
    std::lock_guard lock(fake_.mu);
    fake_.access_tokens.clear();  // the service revoked the session
  }
  auto me = s.Me();
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().Is(auth::kSessionRevoked));
  EXPECT_FALSE(s.HasAccessToken());
}

TEST_F(AuthServiceTest, ConcurrentRefreshesNeverSpendOneTokenTwice) {
  StoreRecord(ValidRefresh());
  auto& s = Make();
  // No thread has an access token at first, so all four need a refresh. The delay keeps the first
  // one open while the others come in, and they have to share its result: one refresh request for
  // four successes.
  fake_.refresh_delay = 100ms;
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      core::Json out;
      // The error field is a status that is true on success, so this counts the calls that worked.
      ok += bool(s.DoAccessJSONWithRefresh("GET", "/users/me", nullptr, &out).error);
    });
  }
  threads.clear();
  EXPECT_EQ(ok, 4);
  EXPECT_FALSE(fake_.revoked_family);
  EXPECT_EQ(fake_.refresh_requests, 1);
  ASSERT_TRUE(s.Refresh());  // a later refresh still uses the rotated token
  EXPECT_FALSE(fake_.revoked_family);
}

TEST_F(AuthServiceTest, AccessRequestRetriesOnceAfterARefresh) {
  StoreRecord(ValidRefresh());
  auto& s = Make();
  // Costs the first refresh, as the service starts with nothing but the record. The refused
  // request below costs the second, which gives the count of two.
  ASSERT_TRUE(s.Me());
  {
    std::lock_guard lock(fake_.mu);
    fake_.access_tokens.clear();  // the access token expired; the refresh token still holds
  }
  core::Json out;
  auth::Reply r = s.DoAccessJSONWithRefresh("GET", "/users/me", nullptr, &out);
  ASSERT_TRUE(r.error) << r.error.error().Message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(out["username"], "player");
  EXPECT_EQ(fake_.refresh_requests, 2);
  // The token handed out afterwards must be the one from the second refresh, since the fake has
  // forgotten those before it.
  auto token = s.AuthenticatedAccessToken();
  ASSERT_TRUE(token);
  EXPECT_TRUE(fake_.access_tokens.contains(*token));
}

TEST_F(AuthServiceTest, LogoutRevokesTheRefreshTokenAndWorksOffline) {
  StoreRecord(ValidRefresh());
  auto& s = Make();
  ASSERT_TRUE(s.Me());
  // Read after the user load, whose refresh replaced the token stored at the start. Sign-out must
  // send this newer one, and the header shows that it is the refresh token and not the access
  // token.
  const std::string rotated = Stored().value().RefreshToken;
  ASSERT_TRUE(s.Logout());
  EXPECT_EQ(fake_.last_auth, "Bearer " + rotated);
  EXPECT_FALSE(Stored());
  EXPECT_FALSE(s.HasAccessToken());

  ASSERT_TRUE(s.Login("", "player", "pw", true));
  ASSERT_TRUE(Stored());
  // With the server gone the token cannot be revoked remotely. Sign-out must still succeed and
  // clear both the memory and the record.
  fake_.server.Stop();  // offline
  EXPECT_TRUE(s.Logout());
  EXPECT_FALSE(Stored());
  EXPECT_FALSE(s.HasAccessToken());
}

// Sign-in, refresh and sign-out are one ordered story. A refresh whose answer is slow (the service
// has already rotated the token) is still in flight when the player signs out or signs in again.
TEST_F(AuthServiceTest, SignOutAndSignInWaitForARefreshInFlight) {
  enum class Next { kSignOut, kSignIn };
  for (Next next : {Next::kSignOut, Next::kSignIn}) {
    SCOPED_TRACE(next == Next::kSignOut ? "sign-out" : "sign-in");
    StoreRecord(ValidRefresh());
    auto& s = Make();
    fake_.refresh_delay = 400ms;
    std::jthread refresh([&] { (void)s.Refresh(); });
    while (fake_.refresh_requests == 0) std::this_thread::sleep_for(1ms);  // the service has rotated
    // From here a new refresh would be answered at once; the one already in flight is the slow
    // one.
    fake_.refresh_delay = 0ms;
    std::string signed_in;
    if (next == Next::kSignOut) {
      ASSERT_TRUE(s.Logout());
    } else {
      ASSERT_TRUE(s.Login("", "player", "pw", true));
      std::lock_guard lock(fake_.mu);
      // The fake numbers its pairs, so the token can be rebuilt from the latest serial: 5 gives
      // refresh-5-0123456789abcdef. It is read right after the sign-in, before anything else asks
      // for tokens.
      signed_in = "refresh-" + std::to_string(fake_.serial) + "-0123456789abcdef";  // the pair it got
    }
    // Joined before the checks so that the late answer has had its effect, and before Make below
    // destroys the service that the thread uses.
    refresh.join();
    EXPECT_FALSE(fake_.revoked_family) << "a spent token went back to the service";
    if (next == Next::kSignOut) {
      // Sign-out sent the token the refresh brought, and the late answer did not sign the player in
      // again, not even after a restart.
      EXPECT_FALSE(s.HasAccessToken());
      EXPECT_FALSE(Stored());
      std::lock_guard lock(fake_.mu);
      EXPECT_TRUE(fake_.refresh_tokens.empty()) << "the rotated token was revoked";
    } else {
      // The record is the new sign-in's, not the old session's rotated token.
      auto stored = Stored();
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->RefreshToken, signed_in);
    }
    // Nothing but the record survives this restart. After a sign-out there is none and the user
    // load fails; after a sign-in it is enough to get a new access token.
    auto& restarted = Make();
    auto me = restarted.Me();
    EXPECT_EQ(bool(me), next == Next::kSignIn) << (me ? "" : me.error().Message());
    // The next round waits for this counter to leave zero. Left as it is, the wait would end
    // before that round's refresh had started.
    fake_.refresh_requests = 0;
  }
}

// A current-user load still on its way when the player signs out and in again must not end or
// overwrite the new session with what it learns about the old one.
TEST_F(AuthServiceTest, AnAnswerAboutAnEndedSessionLeavesTheNewOneAlone) {
  auto& s = Make();
  ASSERT_TRUE(s.Login("", "player", "pw", false));
  std::string old_access;
  {
    std::lock_guard lock(fake_.mu);
    // The token is rebuilt from the fake's serial and noted now, because the second sign-in moves
    // the serial on.
    old_access = "access-" + std::to_string(fake_.serial);
  }
  fake_.me_delay = 300ms;
  std::jthread late([&] { (void)s.Me(); });
  std::this_thread::sleep_for(100ms);  // the request is at the service, its answer held back
  ASSERT_TRUE(s.Logout());
  ASSERT_TRUE(s.Login("", "player", "pw", false));
  {
    std::lock_guard lock(fake_.mu);
    // Just the old token is removed. The new session's token stays valid, so losing the session
    // would have to come from the late answer.
    fake_.access_tokens.erase(old_access);  // the old session's token is refused from now on
  }
  fake_.me_delay = 0ms;
  // The late answer has to be in before the checks, otherwise they could pass simply by running
  // too early.
  late.join();
  EXPECT_TRUE(s.HasAccessToken()) << "the new session was ended by an answer about the old one";
  auto me = s.Me();
  EXPECT_TRUE(me) << me.error().Message();
}

}  // namespace
