/*
 * Runs the server list service against a local HTTP server whose handlers count requests and
 * record headers. The tests set body, status and delay first, call the service, then compare its
 * answers with the counters. Time comes from an injected clock that moves only when a test changes
 * its offset, which makes cache lifetimes exact. A derived fixture adds a real log file, and the
 * last test checks decoding, filtering and encoding without a server.
 */
#include "servers/servers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "core/fileio.h"
#include "launcherlog/launcherlog.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Code and name go into the JSON unescaped, so callers must not pass quotes or backslashes.
// Doubled braces are fmt's way to write a single one.
std::string ServerJson(int id, const std::string& code, const std::string& name, int online = 10) {
  return fmt::format(R"({{"id":{},"game":"minecraft","code":"{}","name":"{}","presentation":null,"version":"1.20.1",)"
                     R"("online":{},"max_online":100,"top_online":50,"last_status":"online"}})",
                     id, code, name, online);
}

class ServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& h = server_.http();
    h.Get("/api/v1/meta/capabilities", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(core::ReadFile(fs::path(TAVROLIN_TEST_DATA) / "api/capabilities.json").value(), "application/json");
    });
    h.Get("/api/v1/servers/public", [this](const httplib::Request& req, httplib::Response& res) {
      ++public_requests_;
      // Sleeps before taking the lock, so a slow answer does not block a test that reads the
      // recorded values. The delay keeps a request in flight long enough for other callers to join
      // it.
      std::this_thread::sleep_for(delay_);
      std::lock_guard lock(mu_);
      last_query_ = req.get_param_value("game");
      last_agent_ = req.get_header_value("User-Agent");
      last_auth_ = req.get_header_value("Authorization");
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // This handler ignores delay_ and status_: it answers at once and with success.
    h.Get("/api/v1/servers/available", [this](const httplib::Request& req, httplib::Response& res) {
      ++available_requests_;
      std::lock_guard lock(mu_);
      last_auth_ = req.get_header_value("Authorization");
      res.set_content(body_, "application/json");
    });
    // Started last, so that no request can arrive before its handler is registered.
    server_.Start();
  }

  std::string Body() {
    std::lock_guard lock(mu_);
    return body_;
  }
  void SetBody(std::string b) {
    std::lock_guard lock(mu_);
    body_ = std::move(b);
  }

  testsupport::FakeServer server_;
  // Atomic because the handlers count on server threads while the test thread reads.
  std::atomic<int> public_requests_{0}, available_requests_{0};
  // The delay and the status below are plain values read by handlers; change them only while no
  // request is in flight.
  std::chrono::milliseconds delay_{0};
  int status_ = 200;
  // Guards the body and the recorded query, agent and authorization values, which server threads
  // and the test thread share.
  std::mutex mu_;
  // The IDs come as 7, 3, 9, 5 and the code of 9 has a trailing space, so one body exercises both
  // sorting and the archive filter.
  std::string body_ = "[" + ServerJson(7, "seven", "Seven") + "," + ServerJson(3, "three", "Three") + "," +
                      ServerJson(9, "Alpha ", "Archived") + "," + ServerJson(5, "five", "Five") + "]";
  std::string last_query_, last_agent_, last_auth_;
  std::atomic<int64_t> clock_offset_ms_{0};
  // Fixed once per test; real time spent in a test does not age the cache.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();

  servers::Service MakeService() {
    api::Stack stack({.base_url = server_.URL("/api/v1"), .version = "1.0.31", .device = nullptr, .transport = nullptr,
                      .clock = nullptr});
    // The clock function refers to the fixture, so a service must not outlive the test that made
    // it.
    return servers::Service(stack.NewClient(15s), stack.BaseURL(), "1.0.31",
                            [this] { return start_ + std::chrono::milliseconds(clock_offset_ms_.load()); });
  }
};

std::vector<int64_t> IDs(const std::vector<servers::Server>& list) {
  std::vector<int64_t> out;
  for (const auto& s : list) out.push_back(s.ID);
  return out;
}

TEST_F(ServersTest, TenConcurrentCallsShareOneRequestAndGetTheFilteredSortedList) {
  delay_ = 200ms;
  auto service = MakeService();
  // Sized in advance, so each thread writes its own element and no lock is needed.
  std::vector<core::Result<std::vector<servers::Server>>> results(10);
  {
    // The threads join when this block ends, so all results are complete before they are checked.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 10; ++i) threads.emplace_back([&, i] { results[size_t(i)] = service.GetServers("minecraft"); });
  }
  // All ten calls fall within the 200 ms answer and must wait for the first request instead of
  // sending their own.
  EXPECT_EQ(public_requests_, 1);
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(IDs(*r), (std::vector<int64_t>{3, 5, 7}));  // "Alpha " dropped, 7,3,5 sorted
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(last_agent_, "QuillStoneLauncher/1.0.31");
  // The public list is asked for without an Authorization header.
  EXPECT_EQ(last_auth_, "");
}

TEST_F(ServersTest, ConcurrentCallersShareOneErrorAndNothingIsCached) {
  delay_ = 200ms;
  status_ = 503;
  SetBody(R"({"error":{"code":"servers.down","message":"catalogue unavailable"}})");
  auto service = MakeService();
  std::vector<core::Result<std::vector<servers::Server>>> results(10);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 10; ++i) threads.emplace_back([&, i] { results[size_t(i)] = service.GetPublic("minecraft"); });
  }
  EXPECT_EQ(public_requests_, 1);
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "catalogue unavailable");
  }
  delay_ = 0ms;
  // The clock has not moved, so a remembered failure would be returned without a request. The
  // count of 2 shows that the server was asked again.
  ASSERT_FALSE(service.GetPublic("minecraft"));
  EXPECT_EQ(public_requests_, 2);
}

TEST_F(ServersTest, PublicListIsCachedFiveSecondsPerGame) {
  auto service = MakeService();
  ASSERT_TRUE(service.GetPublic("minecraft"));
  clock_offset_ms_ = 4999;
  // At 4999 ms the entry is still valid, and the game name is trimmed before the lookup, so no
  // request is sent.
  ASSERT_TRUE(service.GetPublic(" minecraft "));
  EXPECT_EQ(public_requests_, 1);
  // Only outer blanks are dropped: a name with an inner space is a different game with its own
  // entry.
  ASSERT_TRUE(service.GetPublic("mine craft"));
  EXPECT_EQ(public_requests_, 2);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(last_query_, "mine craft");
  }
  // The lifetime ends at exactly 5000 ms: an entry of that age is fetched again.
  clock_offset_ms_ = 5000;
  ASSERT_TRUE(service.GetPublic("minecraft"));
  EXPECT_EQ(public_requests_, 3);

  // After a failure within the lifetime the caller gets the error, not the old list.
  clock_offset_ms_ = 20000;
  // The entry stored at 5000 ms is now 15000 ms old, so a request is made, and its failure is
  // returned even though an older list had been loaded.
  status_ = 500;
  EXPECT_FALSE(service.GetPublic("minecraft"));
}

TEST_F(ServersTest, AvailableListNeedsATokenAndIsNeverCached) {
  auto service = MakeService();
  auto blank = service.GetAvailable("minecraft", "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "access token is required for server discovery");
  // A blank token is refused before anything is sent.
  EXPECT_EQ(available_requests_, 0);

  // Same game, same token and a clock that stands still: a cache would leave the count at 1.
  for (int i = 0; i < 2; ++i) {
    auto r = service.GetAvailable("minecraft", " at-1 ");
    ASSERT_TRUE(r);
    EXPECT_EQ(IDs(*r), (std::vector<int64_t>{3, 5, 7}));
  }
  EXPECT_EQ(available_requests_, 2);
  {
    std::lock_guard lock(mu_);
    // The token " at-1 " is trimmed before it goes into the header.
    EXPECT_EQ(last_auth_, "Bearer at-1");
  }

  // Without a signed-in session the development list is the public one.
  ASSERT_TRUE(service.GetDevelopmentServers("minecraft", [] { return core::Result<std::string>(""); }));
  ASSERT_TRUE(service.GetDevelopmentServers("minecraft", [] { return core::Result<std::string>(core::Fail("no stored session")); }));
  // An empty token and a failing token source both lead to the public list. The second call is
  // answered from the cache, hence one request for two calls.
  EXPECT_EQ(public_requests_, 1);
  ASSERT_TRUE(service.GetDevelopmentServers("minecraft", [] { return core::Result<std::string>("at-2"); }));
  EXPECT_EQ(available_requests_, 3);
}

class ServersLogTest : public ServersTest {
 protected:
  // The base setup starts the server first. Debug logging is switched on because a refresh without
  // changes is recorded only at that level.
  void SetUp() override {
    ServersTest::SetUp();
    ASSERT_TRUE(launcherlog::Init(dir_.path()));
    launcherlog::SetDebug(true);
  }
  void TearDown() override {
    // The log level applies to the whole process and would otherwise carry over into later tests.
    launcherlog::SetDebug(false);
    launcherlog::Close();
  }
  // The result records of the "servers" component, in order.
  std::vector<std::string> ResultRecords() {
    // Closes the log before reading it, so call this only after the last service call of a test.
    launcherlog::Close();
    std::vector<std::string> out;
    std::istringstream in(core::ReadFile(dir_ / "launcherdata/logs/launcher.log").value_or(""));
    for (std::string l; std::getline(in, l);) {
      if (l.find("[servers]") != std::string::npos && l.find(" codes=") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  testsupport::TempDir dir_;
};

TEST_F(ServersLogTest, OnlyCompositionChangesAreLoggedAtInfo) {
  auto service = MakeService();
  ASSERT_TRUE(service.GetPublic("minecraft"));
  // Moves past the 5-second lifetime; otherwise the next call would be answered from the cache.
  clock_offset_ms_ += 6000;
  // Only online counts change.
  SetBody("[" + ServerJson(7, "seven", "Seven", 99) + "," + ServerJson(3, "three", "Three", 1) + "," +
          ServerJson(5, "five", "Five", 0) + "]");
  // The new body also lacks the archived server 9. That is no change either, because archived
  // entries are filtered out before the lists are compared.
  ASSERT_TRUE(service.GetPublic("minecraft"));
  clock_offset_ms_ += 6000;
  // A server is renamed.
  SetBody("[" + ServerJson(7, "seven", "Seven!", 99) + "," + ServerJson(3, "three", "Three", 1) + "," +
          ServerJson(5, "five", "Five", 0) + "]");
  ASSERT_TRUE(service.GetPublic("minecraft"));

  const auto lines = ResultRecords();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  const char* expected[][2] = {{"[INFO]", "public servers loaded"},
                               {"[DEBUG]", "public servers refreshed without composition changes"},
                               {"[INFO]", "public server composition changed"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(lines[i].find(expected[i][0]), std::string::npos) << lines[i];
    // Codes are logged in alphabetical order, not by ID, so the same servers give the same text
    // whatever their order.
    EXPECT_NE(lines[i].find(std::string("[servers] ") + expected[i][1] + " codes=five,seven,three count=3 game=minecraft"),
              std::string::npos)
        << lines[i];
  }
}

TEST(ServerRecordTest, DecodesEncodesAndOrders) {
  // One full record with an unknown key and a null list, then records with most keys absent. The
  // IDs 2, 1, 1, 0 test sorting with a tie, and " ALPHA" tests the archive filter with case and
  // blanks.
  const std::string text = R"([{"id":2,"game":"minecraft","code":"hub","name":"Hub","presentation":{
      "summary":{"title":"T","meta":"M"},"description":"D","highlights":["a","b"],
      "client_mods":[{"name":"sodium","version":"0.5","description":"fast"}],"server_mods":null},
      "version":"1.20","online":1,"max_online":2,"top_online":3,"last_status":"ok","extra":true},
    {"id":1,"code":"b"},{"id":1,"code":"a"},{"id":0,"code":" ALPHA"}])";
  auto list = servers::DecodeServers(text);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 4u);
  const auto& hub = (*list)[0];
  ASSERT_TRUE(hub.Presentation && hub.Presentation->Summary);
  EXPECT_EQ(hub.Presentation->Summary->Meta, "M");
  EXPECT_EQ(hub.Presentation->ClientMods.at(0).Name, "sodium");
  // A null list decodes to an empty one and is therefore written back as [], not as null.
  EXPECT_TRUE(hub.Presentation->ServerMods.empty());

  const auto filtered = servers::WithoutArchivedServers(*list);
  ASSERT_EQ(filtered.size(), 3u);
  EXPECT_EQ(filtered[0].Code, "b");  // equal IDs keep the answer's order
  EXPECT_EQ(filtered[1].Code, "a");
  EXPECT_EQ(filtered[2].Code, "hub");

  const auto json = servers::ToJson(hub);
  EXPECT_EQ(json.dump(),
            R"({"id":2,"game":"minecraft","code":"hub","name":"Hub","presentation":{"summary":{"title":"T","meta":"M"},)"
            R"("description":"D","highlights":["a","b"],"client_mods":[{"name":"sodium","version":"0.5","description":"fast"}],)"
            R"("server_mods":[]},"version":"1.20","online":1,"max_online":2,"top_online":3,"last_status":"ok"})");
  // A record without a presentation still writes the key, with null as its value.
  EXPECT_EQ(servers::ToJson(filtered[0])["presentation"], nullptr);

  // One wrong element fails the whole list. The last entry, 18446744073709551615, exceeds a signed
  // 64-bit ID, whose largest value is 9223372036854775807; 1e400 exceeds the range of a double.
  for (const char* bad : {R"({"id":1})", R"([{"id":"1"}])", R"([{"presentation":[]}])", "[1", R"([{"online":1e400}])",
                          R"([{"online":1.5}])", R"([{"online":true}])", R"([{"id":18446744073709551615}])"}) {
    EXPECT_FALSE(servers::DecodeServers(bad)) << bad;
  }
  // Pairs of code and name, sorted by code: "a" comes first although the list has "b" before it.
  // An absent name leaves the part after the colon empty.
  EXPECT_EQ(servers::CompositionSignature(filtered), "a:|b:|hub:Hub");
  // Escaping works on UTF-8 bytes, so "ü" becomes %C3%BC; a space becomes "+".
  EXPECT_EQ(servers::QueryEscape("mine craft/ü&x"), "mine+craft%2F%C3%BC%26x");
}

}  // namespace
