// The game launch session against an in-process service: the start answer's validation table, the
// key pair the service receives, the renewal back-off driven by a recording wait, and Close.
#include "auth/launch_session.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "core/cancel.h"
#include "core/encoding.h"
#include "core/fileio.h"
#include "launcherlog/launcherlog.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Runs launch sessions with the clock and the accounts call replaced, while renew and end requests
// go over real HTTP to a local server. Sessions() builds the object under test: its start answer
// comes from `answer_`, its renewals are answered from the `renew_answers_` queue, and its waits
// are noted in `waits_` instead of being slept through. A test scripts those, calls Start, lets
// the renewal loop run to a known wait, closes the session and compares the recorded calls and
// waits. The server thread, the loop and the test share these records under `mu_`. The interval
// and back-off arithmetic is also tested directly, without a session.
constexpr std::string_view kDenied[] = {"mojang.com", "minecraftservices.com", "minecraft.net"};
constexpr char kUUID[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// An answer that passes validation, for tests to spoil one part at a time. The four hosts are
// built from one base because they must agree on origin and prefix. The 60 second renewal and 120
// second lifetime are the source of the 60 and 120 in the expected waits below.
core::Json GoodAnswer(const std::string& base = "https://auth.example.net/api/v1/minecraft") {
  return {{"status", "active"},         {"session_id", "ls_1"},          {"renew_token", "lrt_secret"},
          {"launch_token", "dnl_tok"},  {"minecraft_uuid", kUUID},       {"server_code", "main"},
          {"username", "player"},       {"client_ip", "127.0.0.1"},      {"expires_in_seconds", 120},
          {"renew_after_seconds", 60},  {"max_lifetime_seconds", 86400}, {"auth_mode", "tavrolin_online"},
          {"auth_host", base + "/authserver"},  {"session_host", base + "/sessionserver"},
          {"services_host", base + "/services"}, {"profiles_host", base + "/profiles"}};
}

// Holds the fake service and the records of what the session did. The callbacks given to the
// session capture this fixture, so a test closes its session before the fixture goes away.
class LaunchSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log goes under the temporary root, where Log() reads it back. Debug is on so that the
    // checks for leaked secrets see the detailed lines as well.
    ASSERT_TRUE(launcherlog::Init(root_.path()));
    launcherlog::SetDebug(true);
    // The first group is a single path segment and the second the verb, so an identifier
    // containing a slash would not match this route or be recorded.
    server_.http().Post(R"(/minecraft/launcher/session/([^/]+)/(renew|end))",
                        [this](const httplib::Request& req, httplib::Response& res) {
                          std::lock_guard lock(mu_);
                          // Stored as verb, identifier and token, for example "renew ls_1
                          // lrt_secret", so one string comparison checks the path and the header
                          // together.
                          calls_.push_back(std::string(req.matches[2]) + " " + std::string(req.matches[1]) + " " +
                                           req.get_header_value("X-Launch-Session-Token"));
                          user_agent_ = req.get_header_value("User-Agent");
                          // End requests are answered before the queue is looked at, so closing a
                          // session never uses up a scripted renewal answer.
                          if (req.matches[2] == "end") {
                            res.set_content("{}", "application/json");
                            return;
                          }
                          // A queue that has run out acts like a null entry: a 503 that the loop
                          // retries. Tests use this for trailing failures they do not list.
                          if (renew_answers_.empty()) {
                            res.status = 503;
                            res.set_content(R"({"error":{"code":"x","message":"down"}})", "application/json");
                            return;
                          }
                          auto a = renew_answers_.front();
                          renew_answers_.pop_front();
                          // The JSON type of the entry picks the reply: a number is a bare refusal
                          // status, an object with `status_code` is a refusal with Retry-After,
                          // null is a 503, and anything else is sent as a successful body.
                          if (a.is_number()) {  // a refusal with that status
                            res.status = a.get<int>();
                            res.set_content(R"({"error":{"code":"launch_session.gone","message":"no such session"}})",
                                            "application/json");
                            return;
                          }
                          if (a.is_object() && a.contains("status_code")) {  // a refusal that names its wait
                            res.status = a["status_code"].get<int>();
                            res.set_header("Retry-After", a["retry_after"].get<std::string>());
                            res.set_content(R"({"error":{"code":"slow_down","message":"later"}})", "application/json");
                            return;
                          }
                          if (a.is_null()) {
                            res.status = 503;
                            res.set_content(R"({"error":{"code":"x","message":"down"}})", "application/json");
                            return;
                          }
                          res.set_content(a.dump(), "application/json");
                        });
    server_.Start();
  }
  void TearDown() override {
    // The server stops first, so no request is still being handled when the log closes.
    server_.Stop();
    launcherlog::Close();
  }

  // A recording wait: returns at once for the first `budget` waits, then blocks until stopped.
  auth::LaunchSessions Sessions(core::Json answer, int budget = 0, auth::SessionEndedFn on_ended = {}) {
    // Kept in the fixture because the access callback reads it later, when Start runs. A second
    // call to Sessions() replaces it for earlier objects too.
    answer_ = std::move(answer);
    return auth::LaunchSessions({
        .session_client = std::make_shared<api::Client>(std::make_shared<api::HTTPTransport>(), 15s),
        .base_url = server_.Base(),
        .launcher_version = "1.2.3",
        .access_json = [this](std::string_view method, std::string_view path, const core::Json& body)
            -> core::Result<core::Json> {
          // Start reaches the accounts service through this callback and not over HTTP, so a start
          // request shows up in `start_requests_` and never in `calls_`.
          std::lock_guard lock(mu_);
          start_requests_.push_back(body);
          EXPECT_EQ(method, "POST");
          EXPECT_EQ(path, "/minecraft/launcher/session/start");
          // A string in place of an object stands for a failed accounts call, with the string as
          // its message.
          if (answer_.is_string()) return core::Fail(core::ErrorKind::kPermission, answer_.get<std::string>());
          return answer_;
        },
        .denied_domains = kDenied,
        .wait = [this, budget](std::stop_token stop, std::chrono::seconds d) {
          {
            std::lock_guard lock(mu_);
            // Recorded before the budget is compared, so the count includes this wait. With budget
            // 0 the first wait already blocks and no renewal is sent; with budget 11 there are
            // eleven renewals and the twelfth wait blocks. The count runs on across sessions
            // unless the test clears `waits_`.
            waits_.push_back(int(d.count()));
            if (int(waits_.size()) <= budget) {
              cv_.notify_all();
              return !stop.stop_requested();
            }
            // Wakes AwaitWaits before blocking, and the lock is released at the end of this block.
            // Sleeping with it held would stall the server's handler and the test.
            cv_.notify_all();
          }
          // The hour is never meant to pass: the stop request from Close ends the sleep.
          return core::SleepFor(stop, 1h);
        },
        .on_ended = std::move(on_ended),
    });
  }

  // Waits until the loop has asked for n waits.
  void AwaitWaits(size_t n) {
    // Accepts more than n waits, since the loop may already be further on. A timeout marks the
    // test as failed but returns only from this helper, so the caller carries on.
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return waits_.size() >= n; })) << waits_.size();
  }
  std::vector<std::string> Calls() {
    // Returns a copy made under the lock, so the result stays steady while the server records
    // more. The caller must not hold `mu_` already.
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string Log() { return core::ReadFile(root_.path() / "launcherdata/logs/launcher.log").value_or(""); }

  testsupport::TempDir root_;
  testsupport::FakeServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  core::Json answer_;
  std::vector<core::Json> start_requests_;
  std::vector<std::string> calls_;
  std::string user_agent_;
  std::deque<core::Json> renew_answers_;  // null: a failed renewal
  // Seconds asked for, in order. Once the budget is spent the loop is blocked and adds no more,
  // which is why tests may read this without the lock after AwaitWaits or Close.
  std::vector<int> waits_;
};

// Each case edits a fresh valid answer. An invalid answer must send nothing back, while one that
// is valid but for another server or player has opened a session, so Start must end it.
TEST_F(LaunchSessionTest, StartAnswerValidation) {
  struct Case {
    const char* name;
    std::function<void(core::Json&)> edit;
    std::string error;  // empty: accepted
    int ends = 0;       // end requests sent for it
  };
  // Some rows also fix the order or the reach of a check. The identifier "../../auth/logout" comes
  // with a wrong server code, yet the error must be the invalid-response one, so the identifier is
  // judged before the server. The UUID without its hyphen still has 36 characters, so a length
  // check alone would let it through. The 128 and 129 character identifiers mark the two sides of
  // the limit.
  const Case cases[] = {
      {"valid", [](core::Json&) {}, ""},
      {"server code in other case", [](core::Json& a) { a["server_code"] = " MAIN "; }, ""},
      {"loopback http with port", [](core::Json& a) { a = GoodAnswer("http://127.0.0.1:8000/api/v1/minecraft"); }, ""},
      {"no prefix at all", [](core::Json& a) { a = GoodAnswer("https://auth.example.net"); }, ""},
      {"trailing slash", [](core::Json& a) { a["auth_host"] = "https://auth.example.net/api/v1/minecraft/authserver/"; }, ""},
      {"status not active", [](core::Json& a) { a["status"] = "pending"; }, "invalid minecraft launch-session response"},
      {"blank session id", [](core::Json& a) { a["session_id"] = "  "; }, "invalid minecraft launch-session response"},
      // The identifier goes into the renew and end paths: nothing in it may add a segment, a
      // query or an escape, and a service that sends one gets no request back either.
      {"session id climbing out", [](core::Json& a) { a["session_id"] = "../../auth/logout"; a["server_code"] = "x"; },
       "invalid minecraft launch-session response"},
      {"session id with a slash", [](core::Json& a) { a["session_id"] = "ls/1"; }, "invalid minecraft launch-session response"},
      {"session id with a query", [](core::Json& a) { a["session_id"] = "ls_1?x=1"; }, "invalid minecraft launch-session response"},
      {"session id with an escape", [](core::Json& a) { a["session_id"] = "ls%2F1"; }, "invalid minecraft launch-session response"},
      {"session id with blanks", [](core::Json& a) { a["session_id"] = " ls_1"; }, "invalid minecraft launch-session response"},
      {"session id beyond 128", [](core::Json& a) { a["session_id"] = std::string(129, 'a'); },
       "invalid minecraft launch-session response"},
      {"session id of 128", [](core::Json& a) { a["session_id"] = std::string(128, 'a'); }, ""},
      {"session id of every allowed kind", [](core::Json& a) { a["session_id"] = "AZaz09_-"; }, ""},
      {"blank renew token", [](core::Json& a) { a["renew_token"] = ""; }, "invalid minecraft launch-session response"},
      {"blank launch token", [](core::Json& a) { a.erase("launch_token"); }, "invalid minecraft launch-session response"},
      {"blank client ip", [](core::Json& a) { a["client_ip"] = ""; }, "invalid minecraft launch-session response"},
      {"all-zero uuid", [](core::Json& a) { a["minecraft_uuid"] = "00000000-0000-0000-0000-000000000000"; },
       "invalid minecraft launch-session response"},
      {"uuid missing a hyphen", [](core::Json& a) { a["minecraft_uuid"] = "0f1e2d3c4b5a-6978-8796-a5b4c3d2e1f0a"; },
       "invalid minecraft launch-session response"},
      {"wrong type", [](core::Json& a) { a["renew_after_seconds"] = "60"; }, "invalid minecraft launch-session response"},
      {"other auth mode", [](core::Json& a) { a["auth_mode"] = "none"; }, "invalid minecraft launch-session response"},
      {"plain http to a public host", [](core::Json& a) { a = GoodAnswer("http://auth.example.net/api/v1/minecraft"); },
       "invalid minecraft launch-session response"},
      {"subdomain of a vendor domain", [](core::Json& a) { a = GoodAnswer("https://sessionserver.Mojang.com/x"); },
       "invalid minecraft launch-session response"},
      {"vendor services domain", [](core::Json& a) { a = GoodAnswer("https://api.minecraftservices.com"); },
       "invalid minecraft launch-session response"},
      {"mixed prefixes", [](core::Json& a) { a["profiles_host"] = "https://auth.example.net/other/profiles"; a["auth_host"] = "https://auth.example.net/api/authserver"; },
       "invalid minecraft launch-session response"},
      {"two origins", [](core::Json& a) { a["services_host"] = "https://other.example.net/api/v1/minecraft/services"; },
       "invalid minecraft launch-session response"},
      {"wrong suffix", [](core::Json& a) { a["session_host"] = "https://auth.example.net/api/v1/minecraft/session"; },
       "invalid minecraft launch-session response"},
      {"query", [](core::Json& a) { a["auth_host"] = "https://auth.example.net/api/v1/minecraft/authserver?x=1"; },
       "invalid minecraft launch-session response"},
      {"user information", [](core::Json& a) { a["auth_host"] = "https://u:p@auth.example.net/api/v1/minecraft/authserver"; },
       "invalid minecraft launch-session response"},
      {"another server", [](core::Json& a) { a["server_code"] = "classic"; }, "minecraft launch-session server mismatch", 1},
      {"another player", [](core::Json& a) { a["username"] = "someone"; }, "minecraft launch-session username mismatch", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Json answer = GoodAnswer();
    c.edit(answer);
    auto sessions = Sessions(answer);
    {
      // The fixture lives through the whole table, so calls left by the previous case have to go
      // before this one is counted.
      std::lock_guard lock(mu_);
      calls_.clear();
    }
    // The blanks around the code and the capital in the name are deliberate: they must still match
    // "main" and "player" in the answer.
    auto s = sessions.Start(" main ", "Player", 7);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ((*s)->MinecraftUUID(), kUUID);
      // The "trailing slash" row sends a host ending in a slash, which must be gone from the
      // stored value.
      EXPECT_FALSE((*s)->AuthHost().ends_with("/"));
      (*s)->Close();
      // With budget 0 the loop is still in its first wait, so no renewal can add to the count.
      EXPECT_EQ(Calls().size(), 1u);  // the end request
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.error);
    const auto calls = Calls();
    ASSERT_EQ(int(calls.size()), c.ends);
    if (c.ends == 1) {
      // The end request carries the identifier and renew token from the rejected answer itself.
      EXPECT_EQ(calls[0], "end ls_1 lrt_secret");
    }
  }
}

TEST_F(LaunchSessionTest, StartSendsTheKeyWhosePrivateHalfReachesTheGame) {
  auto sessions = Sessions(GoodAnswer());
  auto s = sessions.Start("main", "player", 42);
  ASSERT_TRUE(s) << s.error().Message();
  // Readable without the lock, because the accounts callback has finished by the time Start
  // returns.
  ASSERT_EQ(start_requests_.size(), 1u);
  const core::Json& req = start_requests_[0];
  EXPECT_EQ(req["server_code"], "main");
  EXPECT_EQ(req["client_manifest_sequence"], 42);

  // Taken before Close, which blanks the key; the log check at the end still needs the real value.
  auto env = (*s)->Environment();
  EXPECT_EQ(env.at("TAVROLIN_LAUNCH_SESSION_ID"), "ls_1");
  EXPECT_EQ(env.at("TAVROLIN_LAUNCH_SERVER_CODE"), "main");
  EXPECT_EQ(env.at("TAVROLIN_LAUNCH_USERNAME"), "player");
  EXPECT_EQ(env.at("TAVROLIN_LAUNCH_CLIENT_IP"), "127.0.0.1");
  // The private key is PKCS#8 DER of an Ed25519 key whose public half is what the service got.
  auto der = core::Base64Decode(env.at("TAVROLIN_LAUNCH_PRIVATE_KEY"), core::Base64::kURLRaw);
  ASSERT_TRUE(der);
  // The decoder moves this pointer past the bytes it reads, so it gets a separate variable. A null
  // result means that the bytes are not a PKCS#8 structure.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der->size()));
  ASSERT_NE(p8, nullptr);
  EVP_PKEY* key = EVP_PKCS82PKEY(p8);
  // The key is an object of its own, so the structure is freed before the assertion and does not
  // leak when that fails.
  PKCS8_PRIV_KEY_INFO_free(p8);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_id(key), EVP_PKEY_ED25519);
  unsigned char* spki = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself and returns its length. The buffer
  // has to be released with OPENSSL_free.
  const int n = i2d_PUBKEY(key, &spki);
  ASSERT_GT(n, 0);
  EXPECT_EQ(req["public_key"], core::Base64Encode(std::string_view(reinterpret_cast<char*>(spki), size_t(n)),
                                                  core::Base64::kURLRaw));
  OPENSSL_free(spki);
  EVP_PKEY_free(key);

  (*s)->Close();
  (*s)->Close();
  // Close was called twice, but the service must hear of it once.
  EXPECT_EQ(Calls(), std::vector<std::string>{"end ls_1 lrt_secret"});
  EXPECT_EQ(user_agent_, "QuillStoneLauncher/1.2.3");
  EXPECT_EQ((*s)->Environment().at("TAVROLIN_LAUNCH_PRIVATE_KEY"), "");  // forgotten after Close
  const std::string log = Log();
  // Compares against the copy saved before Close. An empty string would be found in any log and
  // make this check fail.
  EXPECT_EQ(log.find(env.at("TAVROLIN_LAUNCH_PRIVATE_KEY")), std::string::npos);
  EXPECT_EQ(log.find("lrt_secret"), std::string::npos);
}

TEST_F(LaunchSessionTest, StartFailuresBeforeAnyAnswer) {
  // With this answer any call that reached the accounts service would fail with that text. The two
  // different messages below therefore show that blank arguments are refused before the call.
  auto sessions = Sessions("access token rejected");
  EXPECT_EQ(sessions.Start(" ", "player", 1).error().Message(), "minecraft launch server code is empty");
  EXPECT_EQ(sessions.Start("main", "\t", 1).error().Message(), "minecraft launch username is empty");
  auto s = sessions.Start("main", "player", 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "access token rejected");  // the accounts error unchanged
  EXPECT_TRUE(s.error().Is(core::ErrorKind::kPermission));
  // No session was opened, so there is none to end.
  EXPECT_TRUE(Calls().empty());
}

// The upper bound is the lifetime when that is positive, and never more than 86400; the lower
// bound is 15 and wins when the two conflict.
TEST(RenewIntervalTest, ClampedToFifteenSecondsAndTheLifetimeOrADay) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t renew_after, lifetime, expected;
  };
  // Examples: 60 with lifetime 10 gives 15, because the minimum outranks the lifetime. The largest
  // value with lifetime 120 gives 120, and with lifetime -1 it gives 86400, since a lifetime that
  // is not positive sets no bound.
  const Case cases[] = {
      {0, 0, 15},         {15, 0, 15},        {14, 0, 15},          {-3, 0, 15},
      {kMin, 0, 15},      {60, 0, 60},        {10'000'000'000, 0, 86400}, {kMax, 0, 86400},
      {60, 120, 60},      {kMax, 120, 120},   {10'000'000'000, 120, 120}, {120, 120, 120},
      {60, 10, 15},       {kMax, kMax, 86400}, {kMax, -1, 86400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::RenewInterval(c.renew_after, c.lifetime).count(), c.expected)
        << c.renew_after << " with lifetime " << c.lifetime;
  }
}

TEST_F(LaunchSessionTest, FirstRenewalIntervalIsClamped) {
  // The answer's lifetime stays at 120, so the oversized values come down to 120 here and not to a
  // day.
  for (auto [given, expected] : {std::pair<int64_t, int>{0, 15}, {-3, 15}, {14, 15}, {15, 15}, {60, 60},
                                 {10'000'000'000, 120}, {std::numeric_limits<int64_t>::max(), 120}}) {
    core::Json answer = GoodAnswer();
    answer["renew_after_seconds"] = given;
    auto sessions = Sessions(answer);
    // Cleared before Start, so that index 0 is the first wait of this session and not of the
    // previous one.
    waits_.clear();
    auto s = sessions.Start("main", "player", 1);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->RenewAfter().count(), expected) << given;
    // The loop runs on its own thread, so its first wait may come after Start has returned. Budget
    // 0 then keeps it there while the value is read.
    AwaitWaits(1);
    EXPECT_EQ(waits_[0], expected) << given;
    (*s)->Close();
  }
}

TEST_F(LaunchSessionTest, RenewalBacksOffAndRecovers) {
  // A renewal interval of 0 in a successful answer means no change, so the loop goes back to the
  // 60 seconds from the start answer.
  const core::Json ok = {{"status", "active"}, {"session_id", "ls_1"}, {"client_ip", "10.0.0.2"},
                         {"resumed", false},   {"ip_rebound", true},   {"expires_in_seconds", 120},
                         {"renew_after_seconds", 0}};
  core::Json short_interval = ok;
  // Below the minimum, so the wait that follows is 15 and not 5.
  short_interval["renew_after_seconds"] = 5;
  core::Json other_session = ok;
  other_session["session_id"] = "ls_2";
  // six failures, a success keeping the start interval, a failure, an answer for another session
  // (a failure too), a success asking for 5 s, then failures again.
  renew_answers_ = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ok, nullptr, other_session, short_interval};
  // Ten answers are scripted but eleven waits return at once: the last renewal finds the queue
  // empty and gets a 503.
  auto sessions = Sessions(GoodAnswer(), 11);
  auto s = sessions.Start("main", "player", 1);
  ASSERT_TRUE(s);
  // The twelfth wait begins after the eleventh renewal has been handled, so the recorded calls are
  // complete by then.
  AwaitWaits(12);
  (*s)->Close();
  // The first 60 leads to six failures, giving 2, 5, 10, 20, 30, 30. The success restores 60 and
  // resets the steps, so the next two failures give 2 and 5. The short interval gives 15, and the
  // final failure starts again at 2.
  EXPECT_EQ(waits_, (std::vector<int>{60, 2, 5, 10, 20, 30, 30, 60, 2, 5, 15, 2}));
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 12u);  // 11 renewals and one end
  EXPECT_EQ(calls.front(), "renew ls_1 lrt_secret");
  EXPECT_EQ(calls.back(), "end ls_1 lrt_secret");
  EXPECT_EQ((*s)->ClientIP(), "127.0.0.1");  // a renewal never changes the stored address

  const std::string log = Log();
  // The number covers the failures in a row before this success, not those of the whole session.
  EXPECT_NE(log.find("Minecraft launch-session renewal recovered failed_attempts=6"), std::string::npos) << log;
  EXPECT_NE(log.find("renewal failed attempt=6 error="), std::string::npos) << log;
  EXPECT_NE(log.find("retry_in_seconds=30"), std::string::npos);
  EXPECT_NE(log.find("Minecraft launch session recovered without restarting the game current_ip=10.0.0.2"),
            std::string::npos);
}

// With the real clock: a service asking for a renewal after INT64_MAX seconds must not turn the loop
// into a spin (the wait once overflowed and returned at once, thousands of times a second).
TEST_F(LaunchSessionTest, AHugeIntervalWaitsInsteadOfSpinning) {
  // Covers an upper bound taken from the default day, from the lifetime itself, and from a
  // lifetime as extreme as the interval.
  for (int64_t lifetime : {int64_t(0), int64_t(120), std::numeric_limits<int64_t>::max()}) {
    core::Json answer = GoodAnswer();
    answer["renew_after_seconds"] = std::numeric_limits<int64_t>::max();
    answer["expires_in_seconds"] = lifetime;
    answer_ = answer;
    // Built without Sessions() and without a `wait`, so the session's own timed wait is what gets
    // tested.
    auth::LaunchSessions sessions({
        .session_client = std::make_shared<api::Client>(std::make_shared<api::HTTPTransport>(), 15s),
        .base_url = server_.Base(),
        .launcher_version = "1.2.3",
        .access_json = [this](std::string_view, std::string_view, const core::Json&) -> core::Result<core::Json> {
          return answer_;
        },
        .denied_domains = kDenied,
    });
    auto s = sessions.Start("main", "player", 1);
    ASSERT_TRUE(s) << s.error().Message();
    // Long enough for a loop that does not wait to send renewals, which would then appear in the
    // calls below. Close must also cut the long wait short, or the test would hang.
    std::this_thread::sleep_for(300ms);
    (*s)->Close();
    EXPECT_EQ(Calls(), std::vector<std::string>{"end ls_1 lrt_secret"}) << "lifetime " << lifetime;
    // Taken after the comparison, because Calls() locks the same mutex.
    std::lock_guard lock(mu_);
    calls_.clear();
  }
}

// Revoked (401), unknown (404) or ended (409): the service will say the same every time. The loop
// stops after the first such answer and says so once; the game is not touched.
TEST_F(LaunchSessionTest, RenewalStopsOnAFinalAnswer) {
  for (int status : {401, 404, 409, 400, 403}) {
    SCOPED_TRACE(status);
    {
      std::lock_guard lock(mu_);
      calls_.clear();
      waits_.clear();
      // A bare number makes the handler refuse the first renewal with that status. A second
      // renewal would find the queue empty and get a 503.
      renew_answers_ = {core::Json(status)};
    }
    // Declared before the sessions object, because the callback refers to these by reference from
    // the loop's side.
    std::mutex ended_mu;
    std::vector<std::string> ended;
    // The budget leaves room for more waits, so a loop that failed to stop would show extra
    // entries in `waits_` instead of blocking unseen.
    auto sessions = Sessions(GoodAnswer(), 5, [&](std::string_view server, const core::Error& why) {
      std::lock_guard lock(ended_mu);
      ended.push_back(std::string(server) + ": " + std::string(why.Code()));
    });
    auto s = sessions.Start("main", "player", 1);
    ASSERT_TRUE(s);
    const auto count = [&] {
      std::lock_guard lock(ended_mu);
      return ended.size();
    };
    // Polls for up to 5 seconds (500 times 10 ms), since a stopped loop makes no further wait that
    // AwaitWaits could look for.
    for (int i = 0; i < 500 && count() == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);  // time for a wrong second wait to show
    (*s)->Close();
    // One notice per session, with the server code from the start answer and the error code from
    // the service's body.
    EXPECT_EQ(ended, std::vector<std::string>{"main: launch_session.gone"});
    EXPECT_EQ(waits_, std::vector<int>{60});
    // A refused renewal does not replace the end request; Close still sends it.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"renew ls_1 lrt_secret", "end ls_1 lrt_secret"}));
  }
  EXPECT_NE(Log().find("renewal refused; renewals stopped"), std::string::npos);
}

// A 429 or 503 that names its wait is waited for as told: not less than the first back-off step and
// not past the session's lifetime; without a wait the back-off steps run as before.
TEST_F(LaunchSessionTest, RenewalRetriesWaitAsTheServiceSays) {
  const auto told = [](int status, const char* after) {
    return core::Json{{"status_code", status}, {"retry_after", after}};
  };
  // The bare 429 takes the number branch of the handler and so has no Retry-After. The sixth
  // renewal finds the queue empty and fails with a 503.
  renew_answers_ = {told(429, "90"), told(503, "0"), told(429, "100000"), core::Json(429), nullptr};
  // Atomic because the callback would set it from the renewal loop. It must stay false: unlike the
  // statuses in the test above, 429 and 503 are not final.
  std::atomic<bool> ended{false};
  auto sessions = Sessions(GoodAnswer(), 6, [&](std::string_view, const core::Error&) { ended = true; });
  auto s = sessions.Start("main", "player", 1);
  ASSERT_TRUE(s);
  AwaitWaits(7);
  (*s)->Close();
  EXPECT_FALSE(ended);
  // 60 to the first renewal; then 90 as told, 2 at the least, 120 the lifetime; a 429 without a
  // wait and a 503 take the back-off steps for their place in the row (the fourth and fifth).
  EXPECT_EQ(waits_, (std::vector<int>{60, 90, 2, 120, 20, 30, 30}));
}

TEST(LaunchSessionBackoff, StepsThenCaps) {
  // The argument is the number of failures before the current one, so 0 gives the first step of 2
  // seconds. From 4 on the result stays at 30.
  const int expected[] = {2, 5, 10, 20, 30, 30, 30};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(auth::RenewBackoff(i).count(), expected[i]) << i;
}

}  // namespace
