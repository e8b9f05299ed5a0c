/*
 * Runs the API request stack against HTTP servers started inside the test and checks when it asks
 * for the capability document, how long it keeps the outcome, how it waits after a 429, how it
 * decodes error answers and what it logs. The ApiTest fixture registers the routes and counts
 * their hits, so a test shows that a request was or was not sent by comparing counters. Time for
 * the stack is start_ plus clock_offset_, which lets a test pass 300 seconds without waiting.
 * LoggedApiTest adds a log file that is closed and then searched line by line. The other tests
 * call the validation, URL and decoding functions without a stack.
 */
#include "api/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "core/fileio.h"
#include "launcherlog/launcherlog.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A document the launcher accepts, with one contract ("extra") it does not ask for. Tests derive
// their bad documents by replacing exact pieces of this text, so its spacing and line breaks
// matter as much as its values.
constexpr const char* kGoodDocument = R"({
  "ecosystem": {"contract_version": 1, "supported_client_contract": {"min": 1, "max": 1}},
  "contracts": {"auth": 2, "errors": 1, "launcher_release": 1, "minecraft_launch_session": 2,
                "minecraft_manifest": 2, "minecraft_session_service": 1, "extra": 9},
  "client_profiles": {"launcher": {"ecosystem_min": 1, "ecosystem_max": 1, "required_contracts": {
      "auth": 2, "errors": 1, "launcher_release": 1, "minecraft_launch_session": 2,
      "minecraft_manifest": 2, "minecraft_session_service": 1}}},
  "launcher": {"version_url": "/launcher/version", "channel": "stable"}
})";

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& h = server_.http();
    h.Get("/api/v1/meta/capabilities", [this](const httplib::Request& req, httplib::Response& res) {
      ++capability_requests_;
      capability_headers_ = req.headers;
      // Holding the answer back lets several callers overlap during one check, or uses up part of
      // a request's deadline.
      std::this_thread::sleep_for(capability_delay_);
      res.status = capability_status_;
      res.set_content(document_, "application/json");
    });
    h.Get("/api/v1/users/me", [this](const httplib::Request& req, httplib::Response& res) {
      ++endpoint_requests_;
      std::lock_guard lock(mu_);
      last_headers_ = req.headers;
      res.set_header("X-Request-ID", "srv-77");
      res.set_content(R"({"id":1})", "application/json");
    });
    h.Get("/api/v1/health/", [this](const httplib::Request&, httplib::Response& res) {
      ++endpoint_requests_;
      res.set_content("ok", "text/plain");
    });
    h.Get("/api/v1/servers/public", [this](const httplib::Request&, httplib::Response& res) {
      ++endpoint_requests_;
      res.set_content("[]", "application/json");
    });
    // The path picks the status of the answer: /status/404 is answered with 404, so one route
    // serves all the completion levels.
    h.Get("/api/v1/status/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
      ++endpoint_requests_;
      res.status = std::stoi(req.matches[1]);
      res.set_content("{}", "application/json");
    });
    server_.Start();
  }

  // An empty base means the fixture's own server. The clock reads clock_offset_ each time it is
  // asked, so a test can age what the stack keeps after building it. The lambda holds this, so a
  // stack must not outlive the fixture.
  api::Stack MakeStack(std::string base = "") {
    return api::Stack({.base_url = base.empty() ? server_.URL("/api/v1") : base,
                       .version = "1.0.31",
                       .transport = nullptr,
                       .clock = [this] { return start_ + std::chrono::seconds(clock_offset_.load()); }});
  }

  // Makes a new client for every call, so whatever carries over from one call to the next is held
  // by the stack. The path is appended to the base URL as it is and therefore starts with a slash.
  core::Result<api::Response> Get(const api::Stack& stack, const std::string& path, std::stop_token stop = {}) {
    http::Request req;
    req.url = stack.BaseURL() + path;
    return stack.NewClient(15s).Do(std::move(req), stop);
  }

  testsupport::FakeServer server_;
  std::atomic<int> capability_requests_{0};
  std::atomic<int> endpoint_requests_{0};
  // This delay, the status and the document are read by the handler on a server thread without a
  // lock; change them only while no request is running.
  std::chrono::milliseconds capability_delay_{0};
  int capability_status_ = 200;
  std::string document_ = kGoodDocument;
  httplib::Headers capability_headers_;
  // Guards last_headers_, which concurrent calls to /users/me write from server threads.
  std::mutex mu_;
  httplib::Headers last_headers_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Whole seconds the stack's clock is ahead of start_. Setting it replaces the old value rather
  // than adding to it.
  std::atomic<int64_t> clock_offset_{0};
};

// The outcome still serves at 299 s and no longer at 300 s, so the end of the period is not part
// of it. At 299 only the endpoint counter rises; at 300 the check runs again before the request.
TEST_F(ApiTest, OneCapabilityRequestServesEveryRequestFor300Seconds) {
  auto stack = MakeStack();
  ASSERT_TRUE(Get(stack, "/users/me"));
  clock_offset_ = 299;
  ASSERT_TRUE(Get(stack, "/users/me"));
  EXPECT_EQ(capability_requests_, 1);
  EXPECT_EQ(endpoint_requests_, 2);
  clock_offset_ = 300;
  ASSERT_TRUE(Get(stack, "/users/me"));
  EXPECT_EQ(capability_requests_, 2);
  // Another stack is another process: it checks for itself.
  auto other = MakeStack();
  ASSERT_TRUE(Get(other, "/users/me"));
  EXPECT_EQ(capability_requests_, 3);
}

TEST_F(ApiTest, OneDeadlineCoversTheCheckAndTheRequest) {
  server_.http().Get("/api/v1/slow", [this](const httplib::Request&, httplib::Response& res) {
    ++endpoint_requests_;
    std::this_thread::sleep_for(500ms);
    res.set_content("{}", "application/json");
  });
  // The check uses about 500 of the 800 ms, which leaves some 300 ms for an answer that takes 500.
  // With a fresh 800 ms for each step the call would succeed and the test would fail.
  capability_delay_ = 500ms;
  auto stack = MakeStack();
  // Each step alone fits in 800 ms, both together do not.
  http::Request req;
  req.url = stack.BaseURL() + "/slow";
  auto r = stack.NewClient(800ms).Do(std::move(req));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), core::ErrorKind::kTimeout) << r.error().Message();
  // The check itself succeeded in time and serves the next call.
  EXPECT_EQ(capability_requests_, 1);
  ASSERT_TRUE(Get(stack, "/users/me"));
  EXPECT_EQ(capability_requests_, 1);
}

TEST_F(ApiTest, RedirectsOfTheServiceAreAnswersNotFollowed) {
  testsupport::FakeServer elsewhere;
  std::atomic<int> stolen{0};
  elsewhere.http().Post("/grab", [&](const httplib::Request&, httplib::Response&) { ++stolen; });
  elsewhere.Start();
  server_.http().Post("/api/v1/auth/token", [&](const httplib::Request&, httplib::Response& res) {
    // A client that follows a 307 repeats the POST with its body, here a password, at the new
    // address. The stack must return the 307 itself as a successful result, and the counter of the
    // other server stays 0.
    res.set_redirect("http://localhost:" + std::to_string(elsewhere.port()) + "/grab", 307);
  });
  auto stack = MakeStack();
  http::Request req{.method = "POST", .url = stack.BaseURL() + "/auth/token", .body = R"({"password":"hunter2"})"};
  auto r = stack.NewClient(15s).Do(std::move(req));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 307);
  (void)r->ReadBody();
  EXPECT_EQ(stolen.load(), 0);
}

TEST_F(ApiTest, TenConcurrentRequestsWaitForOneCheck) {
  // Long enough for the other threads to arrive while the first check is still unanswered; with an
  // instant answer they might simply find a finished outcome.
  capability_delay_ = 200ms;
  auto stack = MakeStack();
  std::atomic<int> ok{0};
  {
    // A jthread joins when it is destroyed, so leaving this block waits for all ten calls and the
    // counters are final when compared.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&] {
        if (auto r = Get(stack, "/users/me"); r && r->status == 200) ++ok;
      });
    }
  }
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(capability_requests_, 1);
  EXPECT_EQ(endpoint_requests_, 10);
}

TEST_F(ApiTest, HealthAndCapabilityPathsBypassTheCheck) {
  // Had the health call been gated, it would have added a capability request of its own and the
  // count below would be more than 1.
  auto stack = MakeStack();
  auto health = Get(stack, "/health/");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto caps = Get(stack, "/meta/capabilities");
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->status, 200);
  EXPECT_EQ(capability_requests_, 1);  // only the direct request itself
  // Paths that skip the check still carry the client headers.
  EXPECT_EQ(capability_headers_.find("X-Tavrolin-Client")->second, "launcher");
}

TEST_F(ApiTest, ContractMismatchBlocksEveryGatedRequestWithoutContactingIt) {
  // The pattern occurs twice, in "contracts" and in the profile's "required_contracts". Replacing
  // only the first leaves the profile asking for 2, so the message names a single problem.
  document_ = std::regex_replace(std::string(kGoodDocument), std::regex(R"("auth": 2, "errors")"),
                                 R"("auth": 3, "errors")", std::regex_constants::format_first_only);
  auto stack = MakeStack();
  for (const char* path : {"/users/me", "/servers/public"}) {
    auto r = Get(stack, path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().Message(),
              "launcher is incompatible with the current Tavrolin API: auth contract 3 is unsupported; expected 2");
    EXPECT_EQ(r.error().Kind(), core::ErrorKind::kProtocol);
  }
  // The verdict belongs to the stack and not to a path: the second path is refused from the first
  // one's check.
  EXPECT_EQ(capability_requests_, 1);
  EXPECT_EQ(endpoint_requests_, 0);
  ASSERT_TRUE(Get(stack, "/health/"));  // still reachable
}

// A failed capability request says nothing about the contracts: it holds the calls that wait for it
// and those of the next few seconds, then the next call asks again. Only a mismatch is kept.
TEST_F(ApiTest, FailedChecksAreKeptForSecondsOnlyAndACancelledOneNotAtAll) {
  capability_status_ = 503;
  auto stack = MakeStack();
  // The clock stands still between the two rounds, so the second call gets the kept failure, with
  // the same text and kind, and no new request is made.
  for (int i = 0; i < 2; ++i) {
    auto r = Get(stack, "/users/me");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "capabilities request failed: status 503");
    EXPECT_EQ(r.error().Kind(), core::ErrorKind::kUnavailable);
  }
  EXPECT_EQ(capability_requests_, 1);
  EXPECT_EQ(endpoint_requests_, 0);
  capability_status_ = 200;
  // The hold is over at exactly this age, as with the 300 seconds: the next call asks again.
  clock_offset_ = api::kFailedCheckTTL.count();
  ASSERT_TRUE(Get(stack, "/users/me"));
  EXPECT_EQ(capability_requests_, 2);
  EXPECT_EQ(endpoint_requests_, 1);
  // The good outcome is kept for the whole 300 seconds.
  clock_offset_ = api::kFailedCheckTTL.count() + 299;
  // The good check was made when the clock stood at kFailedCheckTTL, so its age here is 299 s.
  // Counting from the first, failed check would make it older than 300 s whenever the hold is
  // longer than one second.
  ASSERT_TRUE(Get(stack, "/users/me"));
  EXPECT_EQ(capability_requests_, 2);

  // A new stack has no outcome yet, so the cancelled call is the first that needs one. The clock
  // does not move before the next call; a cancellation kept like the 503 above would make that one
  // fail too.
  auto fresh = MakeStack();
  std::stop_source stop;
  stop.request_stop();
  auto cancelled = Get(fresh, "/users/me", stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(core::ErrorKind::kCancelled));
  ASSERT_TRUE(Get(fresh, "/users/me"));  // the cancelled caller did not block the others
}

// A mismatch is a real answer of the service and is kept as long as a good one, unlike a failed
// request. At 300 s the same stack reads the corrected document and lets calls through without
// being rebuilt.
TEST_F(ApiTest, ContractMismatchIsKeptFor300Seconds) {
  document_ = std::regex_replace(std::string(kGoodDocument), std::regex(R"("auth": 2, "errors")"),
                                 R"("auth": 3, "errors")", std::regex_constants::format_first_only);
  auto stack = MakeStack();
  ASSERT_FALSE(Get(stack, "/users/me"));
  document_ = kGoodDocument;  // fixed on the service, but this launcher asks again only after 300 s
  clock_offset_ = 299;
  ASSERT_FALSE(Get(stack, "/users/me"));
  EXPECT_EQ(capability_requests_, 1);
  clock_offset_ = 300;
  ASSERT_TRUE(Get(stack, "/users/me"));
  EXPECT_EQ(capability_requests_, 2);
}

TEST_F(ApiTest, UnreachableServiceIsAskedAgainOnceItAnswers) {
  // Starting and stopping a server yields a port where nothing listens, so the connection is
  // refused at once instead of running into a time-out. The number is remembered so that another
  // server can take it over below.
  testsupport::FakeServer closed;
  closed.Start();
  const std::string base = closed.URL("/api/v1");
  const int port = closed.port();
  closed.Stop();
  auto stack = MakeStack(base);
  auto first = Get(stack, "/users/me");
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().Message().find("connection refused"), std::string::npos) << first.error().Message();
  auto second = Get(stack, "/users/me");
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error().Message(), second.error().Message()) << "held for a few seconds";

  // The service comes back on the same address: the next call after the short wait gets through.
  testsupport::FakeServer back;
  std::atomic<int> served{0};
  back.http().Get("/api/v1/meta/capabilities", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kGoodDocument, "application/json");
  });
  back.http().Get("/api/v1/users/me", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("{}", "application/json");
  });
  // Between the two servers any process may take the port. That says nothing about the stack, so
  // the test is skipped and not failed.
  if (!back.StartOn(port)) GTEST_SKIP() << "port " << port << " was taken meanwhile";
  clock_offset_ = api::kFailedCheckTTL.count();
  auto third = Get(stack, "/users/me");
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(served, 1);
}

// A 429 that names its wait is kept: the requests to the same method and path that follow within
// it never reach the service, and their callers get its refusal with the wait that is left.
TEST_F(ApiTest, TooManyRequestsHoldsThatPathBackForTheWaitTheServiceNamed) {
  std::atomic<int> sign_ins{0};
  // Seconds, as text, sent in the Retry-After header. The handler holds it by reference, so
  // clearing it later changes the answers of the running server.
  std::string retry_after = "120";
  server_.http().Post("/api/v1/auth/token", [&](const httplib::Request&, httplib::Response& res) {
    ++sign_ins;
    res.status = 429;
    if (!retry_after.empty()) res.set_header("Retry-After", retry_after);
    res.set_content(R"({"error":{"code":"auth.too_many_attempts","message":"Too many sign-in attempts"}})",
                    "application/json");
  });
  auto stack = MakeStack();
  const auto sign_in = [&] {
    http::Request req{.method = "POST", .url = stack.BaseURL() + "/auth/token", .body = "{}"};
    auto r = stack.NewClient(15s).Do(std::move(req));
    // A refusal is a response and not an error, whether it came from the service or was answered
    // by the stack from the one it kept; both are decoded in the same way.
    EXPECT_TRUE(r) << r.error().Message();
    return r ? api::DecodeAPIError(&*r) : api::APIError{};
  };
  auto first = sign_in();
  EXPECT_EQ(first.StatusCode, 429);
  EXPECT_EQ(first.RetryAfter, std::chrono::milliseconds(120'000));
  // 30 of the 120 seconds have passed, so the caller is told the remaining 90, or 90'000 ms, while
  // code and message are those of the original refusal.
  clock_offset_ = 30;
  auto second = sign_in();
  EXPECT_EQ(sign_ins, 1) << "the second sign-in reached the service";
  EXPECT_EQ(second.StatusCode, 429);
  EXPECT_EQ(second.Code, "auth.too_many_attempts");
  EXPECT_EQ(second.Message, "Too many sign-in attempts");
  EXPECT_EQ(second.RetryAfter, std::chrono::milliseconds(90'000));
  EXPECT_EQ(second.ToError().Kind(), core::ErrorKind::kRateLimited);
  ASSERT_TRUE(Get(stack, "/users/me")) << "other paths go on";
  EXPECT_EQ(endpoint_requests_, 1);

  // The hold ends at exactly 120. This call reaches the service and is refused again, which starts
  // another 120 seconds.
  clock_offset_ = 120;
  (void)sign_in();
  EXPECT_EQ(sign_ins, 2) << "the wait is over";
  // A 429 that names no wait holds nothing back; the next call is the caller's to make.
  retry_after.clear();
  // The wait that began at 120 ends at 240. Without a Retry-After header nothing is held any more,
  // so both calls arrive although the clock stands still: 2 + 2 = 4.
  clock_offset_ = 240;
  (void)sign_in();
  (void)sign_in();
  EXPECT_EQ(sign_ins, 4);
}

TEST_F(ApiTest, RequestsCarryTheClientHeadersAndARequestID) {
  ::unsetenv("TAVROLIN_HWID");
  auto stack = MakeStack();
  ASSERT_TRUE(Get(stack, "/users/me"));
  std::lock_guard lock(mu_);
  // A missing header reads as "<absent>", which keeps it apart from one sent with an empty value.
  auto get = [&](const char* name) {
    auto it = last_headers_.find(name);
    return it == last_headers_.end() ? std::string("<absent>") : it->second;
  };
  EXPECT_EQ(get("X-Tavrolin-Client"), "launcher");
  EXPECT_EQ(get("X-Tavrolin-Client-Version"), "1.0.31");
  EXPECT_EQ(get("X-Tavrolin-Client-Platform"), "linux/amd64");
  EXPECT_EQ(get("X-Tavrolin-Ecosystem-Contract"), "1");
  EXPECT_EQ(get("X-Tavrolin-HWID"), "<absent>");
  // regex_match covers the whole value: "http-" and exactly twelve lower-case hex digits, nothing
  // before or after.
  EXPECT_TRUE(std::regex_match(get("X-Request-ID"), std::regex("http-[0-9a-f]{12}"))) << get("X-Request-ID");
  EXPECT_EQ(get("X-Tavrolin-Device-Signature"), "<absent>");  // no device identity in this stack
}

// A document and the exact list of problems it must give, in order; an empty list means
// compatible.
struct ValidationCase {
  const char* name;
  std::string document;
  std::vector<std::string> problems;
};

// Replaces the first occurrence only. A text that is not found fails the test, because the case
// would otherwise run on the unchanged document and no longer test what its name says.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(ValidateCapabilitiesTest, ProblemsComeInTheirFixedOrder) {
  const std::string good = kGoodDocument;
  // The raw string contains the line break and indentation of kGoodDocument, so reformatting one
  // without the other ends the match.
  const std::string no_contracts = Replace(good, R"("contracts": {"auth": 2, "errors": 1, "launcher_release": 1, "minecraft_launch_session": 2,
                "minecraft_manifest": 2, "minecraft_session_service": 1, "extra": 9},)", "");
  // The row "everything off" fixes the order: ecosystem version, the API's client range, the
  // profile's range, what the profile requires, then the contracts themselves. The launcher's own
  // ecosystem contract is 1, so the ranges 2..3 and 2..2 both leave it out. The profile there
  // omits minecraft_session_service, which reads as 0.
  const ValidationCase cases[] = {
      {"compatible", good, {}},
      {"one contract ahead", Replace(good, R"("auth": 2, "errors": 1, "launcher_release": 1, "minecraft_launch_session": 2,
                "minecraft_manifest")", R"("auth": 3, "errors": 1, "launcher_release": 1, "minecraft_launch_session": 2,
                "minecraft_manifest")"),
       {"auth contract 3 is unsupported; expected 2"}},
      {"no contracts", no_contracts,
       {"auth contract is missing", "errors contract is missing", "launcher_release contract is missing",
        "minecraft_launch_session contract is missing", "minecraft_manifest contract is missing",
        "minecraft_session_service contract is missing"}},
      {"no launcher profile", Replace(good, R"("client_profiles": {"launcher")", R"("client_profiles": {"game")"),
       {"launcher compatibility profile is missing"}},
      {"everything off",
       R"({"ecosystem": {"contract_version": 2, "supported_client_contract": {"min": 2, "max": 3}},
           "contracts": {"auth": 2, "errors": 1, "launcher_release": 1, "minecraft_launch_session": 2,
                         "minecraft_manifest": 1, "minecraft_session_service": 1},
           "client_profiles": {"launcher": {"ecosystem_min": 2, "ecosystem_max": 2, "required_contracts": {
               "auth": 2, "errors": 1, "launcher_release": 1, "minecraft_launch_session": 2,
               "minecraft_manifest": 2}}}})",
       {"ecosystem contract 2 is outside supported range 1..1", "API does not support this launcher ecosystem contract",
        "launcher profile does not include the supported ecosystem contract",
        "launcher profile requires minecraft_session_service contract 0 instead of 1",
        "minecraft_manifest contract 1 is unsupported; expected 2"}},
      {"absent range reads 0..0", Replace(good, R"(, "supported_client_contract": {"min": 1, "max": 1})", ""),
       {"API does not support this launcher ecosystem contract"}},
  };
  for (const auto& c : cases) {
    // An incompatible document is still a successful result whose value lists the problems; the
    // result itself fails only when the text cannot be decoded, as in the loop below.
    auto got = api::ValidateCapabilities(c.document);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.problems) << c.name;
  }
  const std::string deep_member =
      R"({"launcher": )" + std::string(60000, '{') + std::string(60000, '}') + "}";
  // One unusable value refuses the whole document instead of being read as a missing contract.
  // Among them are numbers that are no signed 64-bit integer: 1e400, 18446744073709551615 (2^64 -
  // 1) and 2.5.
  for (const std::string& bad : {std::string("not json"), std::string(R"({"contracts": {"auth": "2"}})"),
                                std::string(R"({"ecosystem": []})"), std::string("[1]"),
                                std::string(R"({"ecosystem": {"contract_version": 1e400}})"),
                                std::string(R"({"contracts": {"auth": 18446744073709551615}})"),
                                std::string(R"({"contracts": {"auth": 2.5}})"), deep_member}) {
    auto got = api::ValidateCapabilities(bad);
    // Shows only the first 80 characters, since the last text has 120,000 braces.
    ASSERT_FALSE(got) << bad.substr(0, 80);
    EXPECT_TRUE(got.error().Message().starts_with("decode ecosystem capabilities: ")) << got.error().Message();
  }
}

TEST(CompatibilityErrorTest, TextJoinsProblems) {
  EXPECT_EQ(api::CompatibilityError{}.Error(), "launcher is incompatible with the current Tavrolin API");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((api::CompatibilityError{{"a", "b"}}.Error()), "launcher is incompatible with the current Tavrolin API: a; b");
}

TEST(BaseURLTest, TrimsBlanksAndTrailingSlashes) {
  // Blanks have to go before slashes: in "/api/v1// \t" the slashes are at the end only once the
  // space and tab are gone.
  EXPECT_EQ(api::BaseURLFrom("  http://127.0.0.1:8000/api/v1// \t", "https://prod/api/v1"), "http://127.0.0.1:8000/api/v1");
  // A value of blanks alone counts as not set and gives way to the fallback.
  EXPECT_EQ(api::BaseURLFrom("   ", "https://prod/api/v1"), "https://prod/api/v1");
  EXPECT_EQ(api::BaseURLFrom("", "https://prod/api/v1"), "https://prod/api/v1");
  ::setenv("TAVROLIN_API_URL", " http://x/api/v1/ ", 1);
  // The variable is read when the function is called, and its value is trimmed in the same way;
  // the default stack options below take the same URL.
  EXPECT_EQ(api::BaseURL(), "http://x/api/v1");
  const auto defaults = api::DefaultStackOptions(nullptr);
  EXPECT_EQ(defaults.base_url, "http://x/api/v1");
  EXPECT_FALSE(defaults.version.empty());
  ::unsetenv("TAVROLIN_API_URL");
}

// Error responses from a real HTTP exchange.
struct ErrorCase {
  const char* name;
  int status;
  std::string body;
  // Empty means that the header is not sent at all.
  std::string header_request_id;
  // What the decoded error must hold; text is the result of Error().
  std::string code, message, request_id, details, text;
};

TEST(DecodeAPIErrorTest, EnvelopeVectors) {
  // A body without a usable code gives "http." and the status, and one without a message gives the
  // status's reason phrase, or "API request failed" for 599. The request ID in the body wins over
  // the header ("body-9" over "hdr-1"). In a detail list the leading "body" of a location is
  // dropped while "query" stays, and an entry with a blank message is left out. Details remain
  // JSON text. A body that cannot be decoded loses even its readable code and message.
  const ErrorCase cases[] = {
      {"code without message", 401, R"({"error":{"code":"auth.invalid_token","message":""}})", "", "auth.invalid_token",
       "Unauthorized", "", "", "Unauthorized"},
      {"detail list", 422,
       R"({"detail":[{"loc":["body","email"],"msg":" value is not a valid email "},{"loc":["query",0],"msg":"field required"}]})",
       "", "http.422", "email: value is not a valid email; query.0: field required", "", "",
       "email: value is not a valid email; query.0: field required"},
      {"empty 404", 404, "", "hdr-1", "http.404", "Not Found", "hdr-1", "", "Not Found"},
      {"full envelope", 409, R"({"error":{"code":"x.conflict","message":" taken ","details":{"field":"name"}},"request_id":"body-9"})",
       "hdr-1", "x.conflict", "taken", "body-9", R"({"field":"name"})", "taken"},
      {"null details", 400, R"({"error":{"code":"c","message":"m","details":null}})", "", "c", "m", "", "", "m"},
      {"detail string", 400, R"({"detail":"  plain words "})", "", "http.400", "plain words", "", "", "plain words"},
      {"detail entry without location", 400, R"({"detail":[{"loc":["body"],"msg":"bad"},{"loc":[],"msg":"  "}]})", "",
       "http.400", "bad", "", "", "bad"},
      {"not json", 502, "<html>bad gateway</html>", "", "http.502", "Bad Gateway", "", "", "Bad Gateway"},
      {"unknown status", 599, "", "", "http.599", "API request failed", "", "", "API request failed"},
      {"error is not an object", 400, R"({"error":"nope","detail":"ignored"})", "", "http.400", "Bad Request", "", "",
       "Bad Request"},
      // Hostile bodies keep the presets instead of crashing or exhausting the launcher.
      {"details nested 100000 deep", 400,
       R"({"error":{"code":"c","message":"m","details":)" + std::string(100000, '[') + std::string(100000, ']') + "}}",
       "", "http.400", "Bad Request", "", "", "Bad Request"},
      {"number beyond double", 400, R"({"error":{"code":"c","message":"m","details":1e400}})", "", "http.400",
       "Bad Request", "", "", "Bad Request"},
      {"body far larger than what is kept", 413, std::string(20u << 20, 'x'), "", "http.413", "Request Entity Too Large",
       "", "", "Request Entity Too Large"},
  };
  testsupport::FakeServer server;
  std::mutex mu;
  // One route serves every row. The handler runs on a server thread, so the row is chosen and read
  // under mu, always before the request that needs it.
  const ErrorCase* current = nullptr;
  server.http().Get("/e", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.status = current->status;
    if (!current->header_request_id.empty()) res.set_header("X-Request-ID", current->header_request_id);
    res.set_content(current->body, "application/json");
  });
  server.Start();
  // Used directly: this server has no capability route, so a gated request would never get as far
  // as the answer under test.
  api::HTTPTransport transport;
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      current = &c;
    }
    http::Request req;
    req.url = server.URL("/e");
    auto resp = transport.RoundTrip(req, {});
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().Message();
    const api::APIError e = api::DecodeAPIError(&*resp);
    EXPECT_EQ(e.StatusCode, c.status) << c.name;
    EXPECT_EQ(e.Code, c.code) << c.name;
    EXPECT_EQ(e.Message, c.message) << c.name;
    EXPECT_EQ(e.RequestID, c.request_id) << c.name;
    EXPECT_EQ(e.Details, c.details) << c.name;
    EXPECT_EQ(e.Error(), c.text) << c.name;
  }
  // Without a response there is neither status nor body to draw on, and the general text is left.
  EXPECT_EQ(api::DecodeAPIError(nullptr).Message, "API request failed");
  api::APIError bare;
  bare.StatusCode = 500;
  // An error built by hand has no message, so its text falls back to the status.
  EXPECT_EQ(bare.Error(), "API request failed with status 500");
  bare.Code = "auth.x";
  EXPECT_TRUE(bare.IsCode("auth.x"));
  // Codes are compared whole; a shared prefix is not enough.
  EXPECT_FALSE(bare.IsCode("auth"));
  bare.StatusCode = 401;
  EXPECT_EQ(bare.ToError().Kind(), core::ErrorKind::kPermission);
}

// The log of one test, read back after closing it.
class LoggedApiTest : public ApiTest {
 protected:
  // The fixture's server comes first, then the log. Debug records are turned on because the
  // "request started" and routine completion records have that level.
  void SetUp() override {
    ApiTest::SetUp();
    ASSERT_TRUE(launcherlog::Init(dir_.path()));
    launcherlog::SetDebug(true);
  }
  // The log and its debug switch are shared by the whole process, so both are put back for the
  // next test, and the log is closed while dir_ still exists.
  void TearDown() override {
    launcherlog::SetDebug(false);
    launcherlog::Close();
  }
  // Closes the log before reading it, so call it after the last request whose records matter. It
  // may be called again on the closed log. A file that cannot be read gives an empty list, which
  // is why callers check the number of lines.
  std::vector<std::string> LogLines(std::string_view needle) {
    launcherlog::Close();
    std::vector<std::string> out;
    std::istringstream in(core::ReadFile(dir_ / "launcherdata/logs/launcher.log").value_or(""));
    for (std::string l; std::getline(in, l);) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  testsupport::TempDir dir_;
};

TEST_F(LoggedApiTest, CompletionRecordIsWrittenOnceWhenTheBodyIsClosed) {
  auto stack = MakeStack();
  {
    // The token in the query must not appear in the log; the last check of this test looks for it
    // in both records.
    auto r = Get(stack, "/users/me?token=abc123");
    ASSERT_TRUE(r);
    auto body = api::ReadAll(*r->body);
    ASSERT_TRUE(body);
    EXPECT_TRUE(r->body->Close());
    EXPECT_TRUE(r->body->Close());
  }  // and destroyed
  const auto lines = LogLines("/users/me");
  // One record for the start and one for the end, although the body is closed twice and then
  // destroyed. Searching for the path leaves out the records of the capability request.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("[DEBUG]"), std::string::npos);
  EXPECT_NE(lines[0].find("request started method=GET"), std::string::npos);
  EXPECT_NE(lines[1].find("[INFO]"), std::string::npos);
  EXPECT_NE(lines[1].find("request completed"), std::string::npos);
  EXPECT_NE(lines[1].find("api_request_id=srv-77"), std::string::npos);
  // The body {"id":1} has 8 bytes. The space after the number keeps 80 or 81 from matching.
  EXPECT_NE(lines[1].find("bytes=8 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("status=200"), std::string::npos);
  for (const auto& l : lines) EXPECT_EQ(l.find("abc123"), std::string::npos) << l;
}

TEST_F(LoggedApiTest, CompletionLevelFollowsStatusAndRoutinePaths) {
  struct Case {
    std::string path, level, message;
  };
  // The level follows the status, 4xx to WARN and 5xx to ERROR, but a successful routine path such
  // as /servers/public goes down to DEBUG.
  const Case cases[] = {
      {"/servers/public", "[DEBUG]", "routine request completed"},
      {"/status/404", "[WARN]", "request completed with client error"},
      {"/status/503", "[ERROR]", "request completed with server error"},
      {"/status/204", "[INFO]", "request completed"},
  };
  auto stack = MakeStack();
  for (const auto& c : cases) {
    auto r = Get(stack, c.path);
    ASSERT_TRUE(r) << c.path;
    (void)r->ReadBody();
  }
  // A second loop, because LogLines closes the log: all four requests must be finished before the
  // first search.
  for (const auto& c : cases) {
    auto lines = LogLines(c.path);
    // The start record names the same path and is dropped here, so the one line left is the
    // completion.
    std::erase_if(lines, [](const std::string& l) { return l.find("completed") == std::string::npos; });
    ASSERT_EQ(lines.size(), 1u) << c.path;
    EXPECT_NE(lines[0].find(c.level + " [session="), std::string::npos) << lines[0];
    // The prefix and the trailing space pin the whole message: "request completed" then matches
    // neither "routine request completed" nor "request completed with client error".
    EXPECT_NE(lines[0].find("[http] " + c.message + " "), std::string::npos) << lines[0];
  }
}

TEST_F(LoggedApiTest, TransportFailureIsLoggedWithItsKind) {
  testsupport::FakeServer closed;
  closed.Start();
  const std::string url = closed.URL("/api/v1/health");
  closed.Stop();
  // Used without a stack, so a single request is made and a single failure record is expected.
  api::LoggingTransport logging;
  http::Request req;
  req.url = url;
  ASSERT_FALSE(logging.RoundTrip(req, {}));
  const auto lines = LogLines("request failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[ERROR]"), std::string::npos);
  EXPECT_NE(lines[0].find("error_kind="), std::string::npos);
  EXPECT_NE(lines[0].find("duration_ms="), std::string::npos);
}

}  // namespace
