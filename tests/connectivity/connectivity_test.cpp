/*
 * Checks how the state of internet, API and content is worked out, logged and probed. Most tests
 * run a Checker on the probes of a World, which answers from a table of statuses and has a clock
 * that tests move by hand, so no network or waiting is involved. ConnectivityLogTest reads the log
 * file back to see which summaries were written. The ProbeURL tests leave World aside and send
 * real requests to a loopback server.
 */
#include "connectivity/connectivity.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/fileio.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace {

using connectivity::Clock;
using connectivity::ProbeResult;
using connectivity::Status;
using namespace std::chrono_literals;

const connectivity::Targets kTargets{.dns_host = "public.example",
                                     .external_url = "https://public.example/generate_204",
                                     .api_base = "https://api.example/api/v1/",
                                     .content_base = "https://cdn.example",
                                     .development_content_base = ""};

// Scripted answers per URL, and a clock the test moves.
struct World {
  bool interface_up = true;
  bool interface_list_fails = false;
  bool dns_ok = true;
  std::map<std::string, int> status;  // URL → HTTP status; missing = connection refused
  std::vector<std::string> probed;
  // A fixed start; time stands still for the checker until a test adds to it.
  Clock::time_point now = Clock::time_point(1000s);

  // The callbacks capture this, so the World must stay in place for as long as a Checker uses
  // them. Changes to its fields take effect at the next check.
  connectivity::Probes Probes() {
    return {.has_active_interface =
                [this]() -> std::pair<bool, std::optional<core::Error>> {
              // A failed listing reports true along with the error, so that the check goes on and
              // does not claim to be offline.
              if (interface_list_fails) return {true, core::Error("list network interfaces: boom")};
              return {interface_up, std::nullopt};
            },
            .resolve = [this](const std::string&, Clock::time_point) -> core::Status {
              if (dns_ok) return core::Ok();
              return core::Fail("lookup public.example: no such host");
            },
            .probe_url = [this](const std::string& url, Clock::time_point) -> ProbeResult {
              probed.push_back(url);
              auto it = status.find(url);
              if (it == status.end()) return {false, 0, core::Error("connection refused")};
              // A 503 is unreachable yet carries no error; the error is kept for requests that got
              // no answer.
              return {it->second >= 200 && it->second <= 499, it->second, std::nullopt};
            },
            .now = [this] { return now; }};
  }
};

const std::string kExternal = "https://public.example/generate_204";
const std::string kApi = "https://api.example/api/v1/meta/capabilities";
const std::string kCdn = "https://cdn.example/launcher/static/bg_1.png";

// Internet is online when there is an interface and either the name resolves or kExternal answers:
// in the 503 case kExternal is refused, but dns_ok suffices. API and content go by status, with
// 200 to 499 counting as an answer, so 401 and 404 are online and 503 is offline.
TEST(ConnectivityTest, StatusMapping) {
  struct Case {
    std::string name;
    bool interface_up, list_fails, dns_ok;
    std::map<std::string, int> status;
    Status want;
  } cases[] = {
      {"all healthy", true, false, true, {{kExternal, 204}, {kApi, 200}, {kCdn, 200}}, {"online", "online", "online"}},
      {"no active interface", false, false, true, {{kExternal, 204}, {kApi, 200}, {kCdn, 200}},
       {"offline", "unknown", "unknown"}},
      {"listing fails counts as active", true, true, true, {{kApi, 200}, {kCdn, 200}}, {"online", "online", "online"}},
      {"resolution fails, outside HTTP answers", true, false, false, {{kExternal, 204}, {kApi, 200}, {kCdn, 200}},
       {"online", "online", "online"}},
      {"nothing outside answers", true, false, false, {{kApi, 200}}, {"offline", "unknown", "unknown"}},
      {"API 401 and content 404 still answer", true, false, true, {{kApi, 401}, {kCdn, 404}},
       {"online", "online", "online"}},
      {"API 503, content refused", true, false, true, {{kApi, 503}}, {"online", "offline", "offline"}},
  };
  for (const auto& c : cases) {
    World w{.interface_up = c.interface_up, .interface_list_fails = c.list_fails, .dns_ok = c.dns_ok, .status = c.status};
    connectivity::Checker checker(kTargets, w.Probes());
    EXPECT_EQ(checker.Check(), c.want) << c.name;
    if (c.want.internet == "offline") {
      // Even without an interface kExternal is asked, but its 204 does not help. API and content
      // are then left alone and stay "unknown".
      EXPECT_EQ(w.probed, std::vector<std::string>{kExternal}) << c.name << ": the second group must not run";
    }
  }
}

TEST(ConnectivityTest, DevelopmentProbesTheLocalServers) {
  World w{.status = {{"http://dev.api/api/v1/meta/capabilities", 200}}};
  connectivity::Targets t = kTargets;
  t.api_base = "http://dev.api/api/v1/";
  connectivity::Checker checker(t, w.Probes());
  // No development content address is set, so content_base is asked for health.txt; that URL has
  // no entry in status and comes out offline. Internet is online although kExternal was not
  // probed.
  EXPECT_EQ(checker.CheckDevelopment(true), (Status{"online", "online", "offline"}));
  EXPECT_EQ(w.probed, (std::vector<std::string>{"http://dev.api/api/v1/meta/capabilities",
                                                 "https://cdn.example/health.txt"}));
  w.probed.clear();
  t.development_content_base = "http://cdn.dev:9/";
  w.status["http://cdn.dev:9/health.txt"] = 200;
  connectivity::Checker custom(t, w.Probes());
  EXPECT_EQ(custom.CheckDevelopment(true), (Status{"online", "online", "online"}));
  // Not a development run: the ordinary check.
  w.dns_ok = false;
  EXPECT_EQ(custom.CheckDevelopment(false).internet, "offline");  // nothing public answers here
}

class ConnectivityLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Summaries of an unchanged healthy state are written at DEBUG level, and the throttling test
    // needs to see them.
    launcherlog::SetDebug(true);
    ASSERT_TRUE(launcherlog::Init(dir_.path()));
  }
  void TearDown() override {
    launcherlog::Close();
    launcherlog::SetDebug(false);
  }
  // The connectivity records written since the last call, as "LEVEL message".
  std::vector<std::string> Records() {
    std::istringstream in(core::ReadFile(dir_.path() / "launcherdata/logs/launcher.log").value_or(""));
    std::vector<std::string> out;
    int i = 0;
    for (std::string l; std::getline(in, l); ++i) {
      // The file is read from the start each time. The counter i covers all lines, not just the
      // matching ones, so that seen_ marks the right place to resume.
      if (i < seen_ || l.find("[connectivity]") == std::string::npos) continue;
      const auto level = l.substr(l.find('[') + 1, l.find(']') - l.find('[') - 1);
      const auto msg = l.substr(l.find("[connectivity] ") + 15);
      // Cuts off the details that vary; without " api=" find returns npos and substr keeps the
      // whole message.
      out.push_back(level + " " + msg.substr(0, msg.find(" api=")));
    }
    seen_ = i;
    return out;
  }
  testsupport::TempDir dir_;
  int seen_ = 0;
};

TEST_F(ConnectivityLogTest, SummariesAreThrottled) {
  World w{.status = {{kExternal, 204}, {kApi, 200}, {kCdn, 200}}};
  connectivity::Checker checker(kTargets, w.Probes());
  checker.Check();
  // The first check has no earlier state to compare with and counts as a change. The checks at 20
  // and 40 seconds then stay silent, and the one at 60 writes a summary.
  EXPECT_EQ(Records(), std::vector<std::string>{"INFO connectivity state changed"});
  w.now += 20s;
  checker.Check();
  w.now += 20s;
  checker.Check();
  EXPECT_TRUE(Records().empty());
  w.now += 20s;  // 60 s after the last summary
  checker.Check();
  EXPECT_EQ(Records(), std::vector<std::string>{"DEBUG connectivity check completed without state change"});

  // With no entry kCdn is refused and content goes offline, which is a change. The clock stands
  // still after that, yet both repeats are logged: a problem is not throttled.
  w.status.erase(kCdn);
  checker.Check();
  checker.Check();
  checker.Check();
  EXPECT_EQ(Records(), (std::vector<std::string>{"INFO connectivity state changed",
                                                 "WARN connectivity check still reports a problem",
                                                 "WARN connectivity check still reports a problem"}));
}

TEST(ProbeURLTest, AgainstALoopbackServer) {
  testsupport::FakeServer server;
  server.http().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content(std::string(1 << 20, 'x'), "text/plain");  // large bodies are cut short
  });
  server.http().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.status = 200;
  });
  server.Start();
  struct Case {
    std::string path;
    bool reachable;
    int status;
  } cases[] = {{"/status/204", true, 204}, {"/status/401", true, 401}, {"/status/404", true, 404},
               {"/status/499", true, 499}, {"/status/500", false, 500}, {"/status/503", false, 503}};
  for (const auto& c : cases) {
    auto r = connectivity::ProbeURL(server.URL(c.path), Clock::now() + 4s);
    EXPECT_EQ(r.reachable, c.reachable) << c.path;
    EXPECT_EQ(r.status, c.status) << c.path;
    // An HTTP answer is not an error, even a 500 that counts as unreachable.
    EXPECT_FALSE(r.error.has_value()) << c.path << ": " << r.error->Message();
  }
  // The group's deadline bounds a request.
  const auto t0 = Clock::now();
  auto slow = connectivity::ProbeURL(server.URL("/slow"), Clock::now() + 300ms);
  EXPECT_FALSE(slow.reachable);
  EXPECT_TRUE(slow.error.has_value());
  // The handler sleeps 1500 ms and the deadline is 300 ms. A limit of 1200 ms allows for a slow
  // machine and still proves that the handler was not waited for.
  EXPECT_LT(Clock::now() - t0, 1200ms);
  // Nothing listening.
  auto refused = connectivity::ProbeURL("http://127.0.0.1:1/", Clock::now() + 1s);
  EXPECT_FALSE(refused.reachable);
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(refused.error.has_value());
}

TEST(ProbeURLTest, LocalFacilities) {
  // The loopback interface alone never counts; whether others exist depends on the machine, but
  // the listing itself must work.
  auto [active, error] = connectivity::HasActiveNetworkInterface();
  EXPECT_FALSE(error.has_value());
  (void)active;
  EXPECT_TRUE(connectivity::Resolve("localhost", Clock::now() + 2s).has_value());
  // The .invalid domain is reserved and does not resolve, so this holds with or without a network.
  EXPECT_FALSE(connectivity::Resolve("no-such-host.invalid", Clock::now() + 2s).has_value());
}

}  // namespace
