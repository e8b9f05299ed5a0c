// The browser sign-in with a real HTTP client playing the browser.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <iostream>
#include <thread>

#include "auth/auth.h"
#include "auth/fake_accounts.h"

using namespace std::chrono_literals;

namespace {

// Decodes a form-encoded query value: '+' becomes a space and %XX becomes the byte with that hex
// value, so "openid+profile" gives "openid profile" and "%3A" gives ":". A '%' with fewer than two
// characters after it is copied as it stands.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      // Together with the loop's own step this moves past all three characters of the escape.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// An authorization address taken apart for checking. The keys keep the order and any repeats of
// the address, undecoded; the map holds decoded values, where a repeated key keeps its last value.
struct Authorize {
  std::string prefix;
  std::vector<std::string> keys;
  std::map<std::string, std::string> query;
  int port = 0;
};

// Splits the address at the first '?' and then at each '&' and '='. It expects a redirect_uri on
// the loopback address: without one the lookup below yields an empty string and substr throws
// std::out_of_range, which fails the test.
Authorize ParseAuthorize(const std::string& url) {
  Authorize a;
  const auto q = url.find('?');
  a.prefix = url.substr(0, q);
  std::string_view rest = std::string_view(url).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    a.keys.emplace_back(pair.substr(0, eq));
    a.query[std::string(pair.substr(0, eq))] = Unescape(pair.substr(eq + 1));
    // The last pair has no '&' after it, so the rest becomes empty and the loop ends.
    rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
  }
  const std::string& redirect = a.query["redirect_uri"];
  a.port = std::stoi(redirect.substr(std::string("http://127.0.0.1:").size()));
  return a;
}

// The local address of the listening TCP socket on the port, from /proc/net/tcp ("" when none).
std::string ListeningAddress(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state != "0A") continue;  // LISTEN
    const auto colon = local.find(':');
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) return local.substr(0, colon);
  }
  return "";
}

// A local process holding connections to the listener: it sends the start of a request and then one
// byte at a time, each well within any per-read time limit, and never finishes its head.
class SlowClient {
 public:
  // Connects, sends an unfinished request line and starts the thread that adds to it. The thread
  // keeps a pointer to this object, so the object must stay at one address; the test that needs
  // many of them holds each through a unique_ptr.
  SlowClient(int port, std::chrono::milliseconds every) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // These 20 bytes carry no line end, so the listener keeps waiting for the rest of the head.
    // MSG_NOSIGNAL matters here and in the thread: the listener is expected to close the
    // connection, and a plain send after that could kill the test process with SIGPIPE.
    if (connected_) (void)!::send(fd_, "GET /callback?state=", 20, MSG_NOSIGNAL);
    trickle_ = std::jthread([this, every](std::stop_token stop) {
      while (!stop.stop_requested() && connected_) {
        std::this_thread::sleep_for(every);
        // A failed send means the connection is gone, and the thread ends by itself.
        if (::send(fd_, "x", 1, MSG_NOSIGNAL) != 1) return;
      }
    });
  }
  ~SlowClient() {
    // The thread is joined before the descriptor is closed; otherwise it could send into a
    // descriptor number that had since been given to another socket. The join can take up to one
    // sleep interval.
    trickle_.request_stop();
    trickle_.join();
    ::close(fd_);
  }
  bool connected() const { return connected_; }
  // Whether the listener closed this connection within the time.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout counts as still open, and so does a failing poll.
    if (::poll(&p, 1, int(limit.count())) <= 0) return false;
    char c;
    // Readable means data, an end of stream or an error. recv gives 0 for an orderly close and -1
    // for a reset, and both count as closed; an answer from the listener would give 1 and count as
    // open.
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::jthread trickle_;
};

// Fixture with one service, a fake accounts server, a token store and a clock that the test moves
// by hand. A callback from Browse is held by the listener until a poll has exchanged its code, so
// most tests run the browser on a second thread and poll on their own.
class BrowserLoginTest : public ::testing::Test {
 protected:
  // Builds a new service in place of any earlier one, so references from an earlier call are dead
  // afterwards. The service's clock stands still at start_ until a test changes now_ms_;
  // callback_wait is how long a held callback waits for the launcher.
  auth::Service& Make(std::chrono::milliseconds callback_wait = 5s) {
    auto o = fake_.Options(&store_.storage);
    o.clock = [this] { return start_ + std::chrono::milliseconds(now_ms_.load()); };
    o.callback_wait = callback_wait;
    service_ = std::make_unique<auth::Service>(std::move(o));
    return *service_;
  }

  // The browser: GET on the loopback listener, redirects not followed.
  static httplib::Result Browse(int port, const std::string& target, const std::string& method = "GET") {
    httplib::Client cli("127.0.0.1", port);
    // The 303 itself has to come back, since the tests read its Location; following it would send
    // a request to the address it names.
    cli.set_follow_location(false);
    // Longer than the default callback_wait of 5 s, so the listener's own 504 arrives before the
    // client gives up.
    cli.set_read_timeout(10, 0);
    if (method == "POST") return cli.Post(target.c_str(), "", "text/plain");
    return cli.Get(target.c_str());
  }
  // The state was decoded by ParseAuthorize and goes back in without escaping, which works as long
  // as it holds only characters that need none in a query.
  static std::string Callback(const Authorize& a, const std::string& code) {
    return "/callback?state=" + a.query.at("state") + "&code=" + code;
  }

  // Polls until the flow leaves "pending".
  core::Result<auth::DevicePoll> PollUntilDone(auth::Service& s) {
    // At most 500 polls 10 ms apart, about 5 s. An error ends the wait as well as a final status,
    // and running out of time is also returned as an error, so tests of failures must compare the
    // message too.
    for (int i = 0; i < 500; ++i) {
      auto p = s.PollBrowserLogin();
      if (!p || p->Status != "pending") return p;
      std::this_thread::sleep_for(10ms);
    }
    return core::Fail("still pending");
  }

  authtest::FakeAccounts fake_;
  authtest::Storage store_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> now_ms_{0};
  // Declared after the fake server, the store and the clock value it uses, so it is destroyed
  // before them.
  std::unique_ptr<auth::Service> service_;
  // 40 characters, between the lengths 31 and 257 that the callback test expects to be refused.
  const std::string code_ = std::string(40, 'c');
};

TEST_F(BrowserLoginTest, AuthorizationAddressAndLoopbackListener) {
  auto& s = Make();
  auto start = s.StartBrowserLogin(true);
  ASSERT_TRUE(start) << start.error().Message();
  EXPECT_EQ(start->ExpiresIn, 300);
  const Authorize a = ParseAuthorize(start->AuthorizationURL);
  EXPECT_EQ(a.prefix, "http://localhost:3004/oauth/authorize");
  // Compared as a list, so a change in the order of the parameters fails too.
  EXPECT_EQ(a.keys, (std::vector<std::string>{"client_id", "code_challenge", "code_challenge_method", "redirect_uri",
                                               "remember", "scope", "state"}));
  EXPECT_EQ(a.query.at("client_id"), "launcher");
  EXPECT_EQ(a.query.at("code_challenge_method"), "S256");
  EXPECT_EQ(a.query.at("scope"), "openid profile");
  EXPECT_EQ(a.query.at("state").size(), 43u);
  EXPECT_EQ(a.query.at("redirect_uri"), "http://127.0.0.1:" + std::to_string(a.port) + "/callback");
  // A listener on all interfaces would show 00000000 here.
  EXPECT_EQ(ListeningAddress(a.port), "0100007F") << "listens on 127.0.0.1 only";
  // Checked on the raw address, because Unescape turns both "+" and "%20" into a space and would
  // hide the difference.
  EXPECT_TRUE(start->AuthorizationURL.find("scope=openid+profile") != std::string::npos);

  auto again = s.StartBrowserLogin(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(ParseAuthorize(again->AuthorizationURL).keys.size(), 6u) << "remember only when on";
  EXPECT_NE(ParseAuthorize(again->AuthorizationURL).query.at("state"), a.query.at("state"));
}

TEST_F(BrowserLoginTest, CallbacksThatDoNotCarryAUsableCode) {
  auto& s = Make();
  const Authorize a = ParseAuthorize(s.StartBrowserLogin(true).value().AuthorizationURL);
  std::string wrong_state = a.query.at("state");
  // Changes one character and keeps the length, and picks a replacement that is sure to differ
  // from the original.
  wrong_state[0] = wrong_state[0] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  // The cases share one flow. Those with a wrong state, path or method get the general refusal,
  // while those with the right state and an unusable code get the message about the code. The
  // 42-character prefix makes sure that a state matching only as far as it goes is not accepted.
  const Case cases[] = {
      {"wrong state", "GET", "/callback?state=" + wrong_state + "&code=" + code_, 400, "Invalid authorization request\n"},
      {"no state", "GET", "/callback?code=" + code_, 400, "Invalid authorization request\n"},
      {"state prefix", "GET", "/callback?state=" + a.query.at("state").substr(0, 42) + "&code=" + code_, 400,
       "Invalid authorization request\n"},
      {"other path", "GET", "/callback/?state=" + a.query.at("state") + "&code=" + code_, 400,
       "Invalid authorization request\n"},
      {"POST", "POST", Callback(a, code_), 400, "Invalid authorization request\n"},
      {"31-character code", "GET", Callback(a, std::string(31, 'c')), 400, "Authorization code is missing\n"},
      {"257-character code", "GET", Callback(a, std::string(257, 'c')), 400, "Authorization code is missing\n"},
      {"no code", "GET", "/callback?state=" + a.query.at("state"), 400, "Authorization code is missing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Browse(a.port, c.target, c.method);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'");
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
    // A refused callback must not use up the flow, or a stray request could end the player's
    // sign-in.
    EXPECT_EQ(s.PollBrowserLogin().value().Status, "pending");
  }
  EXPECT_EQ(fake_.exchange_requests, 0);
}

TEST_F(BrowserLoginTest, SuccessRedirectsTheBrowserAndClosesTheListener) {
  auto& s = Make();
  ASSERT_TRUE(store_.storage.SaveTokenStore(authtest::Record("older-password-session")));
  const Authorize a = ParseAuthorize(s.StartBrowserLogin(true).value().AuthorizationURL);
  // Two browsers with the right state: the code that arrives second is refused while the first waits.
  auto one = std::async(std::launch::async, [&] { return Browse(a.port, Callback(a, code_)); });
  auto two = std::async(std::launch::async, [&] { return Browse(a.port, Callback(a, code_)); });
  std::future<httplib::Result>* refused = nullptr;
  // Nothing polls yet, so the accepted callback stays held and the request that finishes first
  // must be the refused one. Polling earlier would release the accepted one and make the two hard
  // to tell apart.
  for (int i = 0; i < 1000 && !refused; ++i) {
    if (one.wait_for(5ms) == std::future_status::ready) refused = &one;
    else if (two.wait_for(5ms) == std::future_status::ready) refused = &two;
  }
  ASSERT_NE(refused, nullptr);
  auto second = refused->get();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(second->body, "Already received\n");

  auto poll = PollUntilDone(s);
  ASSERT_TRUE(poll) << poll.error().Message();
  EXPECT_EQ(poll->Status, "authenticated");
  // The other request, held until the poll above had finished the exchange.
  auto res = (refused == &one ? two : one).get();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "http://localhost:3004/#launcher-connected");
  EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");

  EXPECT_EQ(fake_.last_body["code"], code_);
  EXPECT_EQ(fake_.last_body["grant_type"], "authorization_code");
  EXPECT_EQ(fake_.last_body["redirect_uri"], a.query.at("redirect_uri"));
  // Ties the two halves together: the verifier sent with the code must hash to the challenge that
  // was in the authorization address.
  EXPECT_EQ(auth::CodeChallenge(fake_.last_body["code_verifier"].get<std::string>()), a.query.at("code_challenge"));
  auto stored = store_.storage.LoadTokenStore().value();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->OAuth);
  EXPECT_EQ(stored->Device, "Tavrolin Launcher");
  EXPECT_TRUE(s.HasAccessToken());
  EXPECT_TRUE(s.Me());

  EXPECT_FALSE(Browse(a.port, Callback(a, code_))) << "the listener is closed after one use";
  // Success is reported once. After that no flow is left, and a poll answers as it does after a
  // cancel.
  EXPECT_EQ(s.PollBrowserLogin().error().Message(), "TavrolinID login was cancelled");
}

TEST_F(BrowserLoginTest, FailedExchangesAnswerTheBrowser502) {
  auto& s = Make();
  ASSERT_TRUE(store_.storage.SaveTokenStore(authtest::Record("kept-when-the-exchange-fails")));
  struct Case {
    int status;
    std::string answer;
    std::string error;
  };
  // The two answers with status 200 are still failures: a successful HTTP exchange is not enough
  // without a complete token pair.
  const Case cases[] = {
      {400, R"({"error":{"code":"oauth.invalid_grant","message":"code expired"}})", "code expired"},
      {200, R"({"access_token":"a","refresh_token":"r","token_type":"Bearer"})",
       "TavrolinID returned an incomplete token pair"},
      {200, R"({"access_token":"a","token_type":"bearer"})", "TavrolinID returned an incomplete token pair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    fake_.exchange_status = c.status;
    fake_.exchange_answer = c.answer;
    const Authorize a = ParseAuthorize(s.StartBrowserLogin(false).value().AuthorizationURL);
    // Must run on its own thread: a direct call would block until the callback is answered, while
    // the answer waits for the poll below. The future from std::async also waits in its
    // destructor, so an early return from the test takes until Browse is done.
    auto browser = std::async(std::launch::async, [&] { return Browse(a.port, Callback(a, code_)); });
    auto poll = PollUntilDone(s);
    ASSERT_FALSE(poll);
    // The message separates the expected failure from PollUntilDone running out of time, which is
    // an error as well.
    EXPECT_EQ(poll.error().Message(), c.error);
    auto res = browser.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
    EXPECT_EQ(res->body, "Launcher sign-in failed. Return to Tavrolin Launcher and retry.\n");
    EXPECT_FALSE(s.HasAccessToken());
  }
  EXPECT_TRUE(store_.storage.LoadTokenStore().value()) << "a failed exchange leaves the stored session alone";

  // A successful sign-in without remember removes the older record.
  fake_.exchange_status = 200;
  fake_.exchange_answer.clear();
  const Authorize a = ParseAuthorize(s.StartBrowserLogin(false).value().AuthorizationURL);
  auto browser = std::async(std::launch::async, [&] { return Browse(a.port, Callback(a, code_)); });
  ASSERT_TRUE(PollUntilDone(s));
  EXPECT_EQ(browser.get()->status, 303);
  EXPECT_FALSE(store_.storage.LoadTokenStore().value());
}

TEST_F(BrowserLoginTest, BrowserWithoutAPollGets504) {
  // A short wait, and a direct call to Browse on purpose: with no poll running, only the
  // listener's time limit can produce an answer.
  auto& s = Make(300ms);
  const Authorize a = ParseAuthorize(s.StartBrowserLogin(true).value().AuthorizationURL);
  auto res = Browse(a.port, Callback(a, code_));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 504);
  EXPECT_EQ(res->body, "Launcher did not complete sign-in. Return to Tavrolin Launcher.\n");
}

TEST_F(BrowserLoginTest, ExpiryCancellationAndReplacement) {
  auto& s = Make();
  const Authorize first = ParseAuthorize(s.StartBrowserLogin(true).value().AuthorizationURL);
  const Authorize second = ParseAuthorize(s.StartBrowserLogin(true).value().AuthorizationURL);
  EXPECT_FALSE(Browse(first.port, Callback(first, code_))) << "a new start closes the first listener";
  EXPECT_EQ(s.PollBrowserLogin().value().Status, "pending");

  // One second past the 300 s that StartBrowserLogin reports, reached by moving the clock instead
  // of sleeping.
  now_ms_ = 301'000;
  // Has to come before the next poll: the listener is still open and answers 400, whereas the poll
  // that reports the expiry also closes it, as the last request to this port shows.
  EXPECT_EQ(Browse(second.port, Callback(second, code_))->status, 400) << "callbacks after the expiry are refused";
  auto expired = s.PollBrowserLogin();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "TavrolinID login expired");
  // The expiry is reported by one poll only; later polls find no flow.
  EXPECT_EQ(s.PollBrowserLogin().error().Message(), "TavrolinID login was cancelled");
  EXPECT_FALSE(Browse(second.port, Callback(second, code_)));

  now_ms_ = 0;
  const Authorize third = ParseAuthorize(s.StartBrowserLogin(true).value().AuthorizationURL);
  s.CancelBrowserLogin();
  EXPECT_EQ(s.PollBrowserLogin().error().Message(), "TavrolinID login was cancelled");
  EXPECT_FALSE(Browse(third.port, Callback(third, code_)));
  EXPECT_EQ(fake_.exchange_requests, 0);
}

TEST_F(BrowserLoginTest, ListenerClosesWhenItsLifetimeEnds) {
  // Built without Make, because the lifetime has to be set and the clock is not replaced: real
  // time must pass here. The sleep of 1.5 s leaves half a second beyond the lifetime of 1 s, and
  // no poll or callback helps to close the listener.
  auto o = fake_.Options(&store_.storage);
  o.browser_lifetime = 1s;
  auth::Service s(std::move(o));
  const Authorize a = ParseAuthorize(s.StartBrowserLogin(true).value().AuthorizationURL);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(ListeningAddress(a.port), "");
}

// Local processes holding connections open (more of them than the listener keeps) do not keep the
// real callback out: the browser's request is taken and answered as soon as the launcher has the
// outcome. The time from the callback to its answer is measured.
TEST_F(BrowserLoginTest, SlowClientsDoNotKeepTheRealCallbackOut) {
  auto& s = Make();
  const Authorize a = ParseAuthorize(s.StartBrowserLogin(true).value().AuthorizationURL);
  std::vector<std::unique_ptr<SlowClient>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<SlowClient>(a.port, 500ms));
    ASSERT_TRUE(slow.back()->connected());
  }
  // connect succeeds as soon as the kernel has queued the connection, so connected() does not show
  // that the listener has taken it. The pause gives it time to do so before the real callback
  // arrives.
  std::this_thread::sleep_for(200ms);
  const auto sent = std::chrono::steady_clock::now();
  auto browser = std::async(std::launch::async, [&] { return Browse(a.port, Callback(a, code_)); });
  auto poll = PollUntilDone(s);
  ASSERT_TRUE(poll) << poll.error().Message();
  auto res = browser.get();
  // Includes the exchange and up to one 10 ms pause between polls, not just the listener's share.
  const auto served = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 303);
  RecordProperty("callback_served_ms", int(served.count()));
  std::cout << "callback served in " << served.count() << " ms with " << slow.size() << " slow clients\n";
  EXPECT_LT(served, 3s);
}

// The head deadline covers the whole head, not each read: a client sending a byte every 100 ms is
// cut off when the deadline has passed.
TEST_F(BrowserLoginTest, AHeadSentInDropsIsCutOffAtTheDeadline) {
  auto o = fake_.Options(&store_.storage);
  o.callback_head_deadline = 600ms;
  auth::Service s(std::move(o));
  const Authorize a = ParseAuthorize(s.StartBrowserLogin(true).value().AuthorizationURL);
  SlowClient slow(a.port, 100ms);
  ASSERT_TRUE(slow.connected());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.ClosedWithin(3s)) << "still open";
  // The deadline is 600 ms, but the connection was made slightly before this clock started, so 100
  // ms of slack is allowed. The lower bound shows that the client was cut off by the deadline and
  // not turned away at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}

// Stopping the flow (a cancel, a new start, the launcher quitting) closes every client socket at
// once and waits for none of them, held callbacks included.
TEST_F(BrowserLoginTest, StoppingClosesEverySocketAtOnce) {
  for (const char* how : {"cancel", "destroy"}) {
    SCOPED_TRACE(how);
    // With a wait of 60 s the held callback cannot run into its own time limit during the test, so
    // only the stop can release it.
    auto& s = Make(60s);
    const Authorize a = ParseAuthorize(s.StartBrowserLogin(true).value().AuthorizationURL);
    SlowClient slow(a.port, 500ms);
    auto held = std::async(std::launch::async, [&] { return Browse(a.port, Callback(a, code_)); });
    std::this_thread::sleep_for(200ms);  // the callback is held, waiting for a poll
    const auto start = std::chrono::steady_clock::now();
    if (std::string_view(how) == "cancel") {
      s.CancelBrowserLogin();
    } else {
      // Ends the life of the service behind s, which must not be used from here on; the next Make
      // would create another.
      service_.reset();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 1s);
    std::cout << how << " took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_TRUE(slow.ClosedWithin(1s));
    // Only the return of the request is checked, not its result, since a closed socket may give
    // the browser an error instead of an answer.
    EXPECT_EQ(held.wait_for(2s), std::future_status::ready) << "the held callback was not let go";
  }
}

// A browser tab closed while its callback waits for the launcher frees its connection at once
// instead of holding it for the minute the launcher would wait.
TEST_F(BrowserLoginTest, AClosedTabEndsItsWait) {
  auto& s = Make(60s);
  const Authorize a = ParseAuthorize(s.StartBrowserLogin(true).value().AuthorizationURL);
  {
    httplib::Client tab("127.0.0.1", a.port);
    tab.set_read_timeout(0, 300'000);  // gives up (closes) after 300 ms
    EXPECT_FALSE(tab.Get(Callback(a, code_).c_str()));
  }
  // Time for the listener to notice the closed connection before the poll starts.
  std::this_thread::sleep_for(300ms);
  // The code stays for the poll; the listener holds nothing for the closed tab.
  auto poll = PollUntilDone(s);
  // The sign-in succeeds with no browser left to answer: the code received earlier is enough.
  ASSERT_TRUE(poll) << poll.error().Message();
  EXPECT_EQ(poll->Status, "authenticated");
}

// The sign-in site sends the player back with error=access_denied when they refuse: the flow ends at
// the next poll with its own words instead of waiting out five minutes. Without the right state the
// error is nobody's to report.
TEST_F(BrowserLoginTest, ADeniedSignInEndsTheFlowAtOnce) {
  auto& s = Make();
  const Authorize a = ParseAuthorize(s.StartBrowserLogin(true).value().AuthorizationURL);
  auto forged = Browse(a.port, "/callback?state=forged&error=access_denied");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 400);
  EXPECT_EQ(s.PollBrowserLogin().value().Status, "pending");

  // The description is extra text from the address; the message checked below does not contain it.
  auto denied = Browse(a.port, "/callback?state=" + a.query.at("state") + "&error=access_denied&error_description=x");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 200);
  EXPECT_EQ(denied->body, "Sign-in was not completed. Return to Tavrolin Launcher.\n");
  // A single poll is enough, because the refusal is already recorded when the browser has its
  // answer and no exchange is needed.
  auto poll = s.PollBrowserLogin();
  ASSERT_FALSE(poll);
  EXPECT_EQ(poll.error().Message(), "TavrolinID login was denied");
  EXPECT_EQ(poll.error().Code(), "signin_denied");
  EXPECT_EQ(s.PollBrowserLogin().error().Message(), "TavrolinID login was cancelled");
  EXPECT_FALSE(Browse(a.port, Callback(a, code_))) << "the listener is closed";

  const Authorize b = ParseAuthorize(s.StartBrowserLogin(true).value().AuthorizationURL);
  // The value decodes to "server error" followed by a line feed. The poll reports it as "unknown",
  // so this text from the address does not reach the message.
  ASSERT_TRUE(Browse(b.port, "/callback?state=" + b.query.at("state") + "&error=server%20error%0A"));
  auto failed = s.PollBrowserLogin();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "TavrolinID login failed: unknown");
  EXPECT_EQ(fake_.exchange_requests, 0);
}

}  // namespace
