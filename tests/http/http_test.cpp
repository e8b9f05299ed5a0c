#include "http/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/cancel.h"
#include "support/fake_server.h"

namespace {

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.http().Get("/json", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Echo-Agent", req.get_header_value("User-Agent"));
      res.set_content(R"({"ok":true})", "application/json");
    });
    server_.http().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.get_header_value("X-Custom") + "|" + req.body, "text/plain");
    });
    server_.http().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4 << 20, 'b'), "application/octet-stream");
    });
    server_.http().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 200 && sink.is_writable(); ++i) {
          sink.write("x", 1);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        sink.done();
        return true;
      });
    });
    server_.http().Get("/port", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(ports_mu_);
      ports_.insert(req.remote_port);
      res.set_content("ok", "text/plain");
    });
    server_.http().set_keep_alive_max_count(1000);
    server_.http().set_tcp_nodelay(true);  // as real servers do: no wait for the delayed ACK
    server_.Start();
  }
  // Connections the server has accepted so far: each has a client port of its own.
  size_t Connections() {
    std::lock_guard lock(ports_mu_);
    return ports_.size();
  }
  std::mutex ports_mu_;
  std::set<int> ports_;
  testsupport::FakeServer server_;
  http::Client client_{{.user_agent = "Tavrolin-Test/1"}};
};

TEST_F(HttpTest, GetAndPostCarryHeadersBodyAndStatus) {
  auto r = client_.Do({.url = server_.URL("/json")});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(r->headers.Get("x-echo-agent"), "Tavrolin-Test/1");
  EXPECT_EQ(r->headers.Get("Content-Type"), "application/json");

  http::Request post{.method = "POST", .url = server_.URL("/echo"), .body = "payload"};
  post.headers.Set("X-Custom", "v1");
  auto p = client_.Do(post);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->status, 201);
  EXPECT_EQ(p->body, "v1|payload");
}

TEST_F(HttpTest, StreamHandsTheBodyToTheSinkAndASinkErrorAbortsWithThatError) {
  size_t seen = 0;
  int status = 0;
  auto r = client_.Stream({.url = server_.URL("/big")},
                          {.on_headers = [&](int s, const http::Headers&) { status = s; return core::Ok(); },
                           .on_body = [&](std::string_view c) { seen += c.size(); return core::Ok(); }});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(seen, size_t(4 << 20));
  EXPECT_TRUE(r->body.empty());

  auto aborted = client_.Stream({.url = server_.URL("/big")},
                                {.on_body = [](std::string_view) { return core::Status(core::Fail("disk full")); }});
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().Message(), "disk full");
}

TEST_F(HttpTest, StopTokenCancelsATransferInFlight) {
  std::stop_source stop;
  std::atomic<size_t> got{0};
  std::jthread canceller([&] {
    while (got.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  auto r = client_.Stream({.url = server_.URL("/slow")},
                          {.on_body = [&](std::string_view c) { got += c.size(); return core::Ok(); }}, stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(core::kCancelled)) << r.error().Message();
  EXPECT_LT(got.load(), 200u);
}

TEST_F(HttpTest, NetworkFailuresHaveKindsAndNameTheRequest) {
  auto timeout = client_.Do({.url = server_.URL("/slow"), .timeout = std::chrono::milliseconds(150)});
  ASSERT_FALSE(timeout.has_value());
  EXPECT_EQ(timeout.error().Kind(), core::ErrorKind::kTimeout);

  const std::string dead = "http://127.0.0.1:1/x";
  auto refused = client_.Do({.url = dead});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("Get \"" + dead + "\": ")) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("connection refused"), std::string::npos);
}

TEST_F(HttpTest, RequestsReuseKeptAliveConnectionsAcrossCallsCopiesAndThreads) {
  for (int i = 0; i < 30; ++i) {
    auto r = client_.Do({.url = server_.URL("/port")});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  EXPECT_EQ(Connections(), 1u);

  // Four threads at a time, two of them through a copy: at most one connection each.
  const http::Client copy = client_;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        const http::Client& c = t % 2 ? copy : client_;
        for (int i = 0; i < 40; ++i) {
          if (!c.Do({.url = server_.URL("/port")})) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(Connections(), 4u);

  // A transfer abandoned halfway leaves its connection unusable: the next request opens a new one
  // and gets its own answer, not the rest of the abandoned body.
  auto aborted = client_.Stream({.url = server_.URL("/big")},
                                {.on_body = [](std::string_view) { return core::Status(core::Fail("disk full")); }});
  ASSERT_FALSE(aborted.has_value());
  auto after = client_.Do({.url = server_.URL("/json")});
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_EQ(after->body, R"({"ok":true})");

  // Separate clients keep separate connections.
  const size_t before = Connections();
  ASSERT_TRUE(http::Client().Do({.url = server_.URL("/port")}).has_value());
  EXPECT_EQ(Connections(), before + 1);
}

}  // namespace
