/*
 * Runs the HTTP client against a server in the same process, through single calls (Do), streamed
 * bodies (Stream) and batches (StreamMany). The fixture registers its routes before the server
 * starts, and a test then reads either the response or the error that comes back. Handlers run on
 * the server's threads while the test goes on, so what they share sits behind a mutex or in
 * atomics. Connections are counted from the outside: a handler notes the client port of the
 * request, and a reused connection shows the same port again.
 */
#include "http/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/cancel.h"
#include "support/fake_server.h"

namespace {

// GoogleTest builds a new fixture object for each test, so the set of ports starts empty and the
// counts of one test never depend on another.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.http().Get("/json", [](const httplib::Request& req, httplib::Response& res) {
      // The agent is sent back as a header so that the test can see what the client really put on
      // the wire.
      res.set_header("X-Echo-Agent", req.get_header_value("User-Agent"));
      res.set_content(R"({"ok":true})", "application/json");
    });
    server_.http().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.get_header_value("X-Custom") + "|" + req.body, "text/plain");
    });
    server_.http().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // 4 << 20 is 4194304 bytes, the sum the stream test expects its sink to add up to.
      res.set_content(std::string(4 << 20, 'b'), "application/octet-stream");
    });
    server_.http().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        // 200 writes with 20 ms after each make a full answer last at least 4 seconds, which
        // leaves ample time for a timeout or a stop to land in the middle. The is_writable() check
        // ends the loop early once the client has gone.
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
      // A set ignores repeats: thirty requests over one connection insert the same port and count
      // as one.
      ports_.insert(req.remote_port);
      res.set_content("ok", "text/plain");
    });
    // The reuse test alone sends 30 + 4 * 40 = 190 requests to /port, possibly many over one
    // connection. A limit below that could make the server close connections and spoil the count.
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
  // Declared after the mutex and the set, so it is destroyed before them: the /port handler
  // captures this fixture and uses both.
  testsupport::FakeServer server_;
  http::Client client_{{.user_agent = "Tavrolin-Test/1"}};
};

TEST_F(HttpTest, GetAndPostCarryHeadersBodyAndStatus) {
  auto r = client_.Do({.url = server_.URL("/json")});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  // The server wrote the name as X-Echo-Agent; asking in lower case checks that lookup ignores
  // case.
  EXPECT_EQ(r->headers.Get("x-echo-agent"), "Tavrolin-Test/1");
  EXPECT_EQ(r->headers.Get("Content-Type"), "application/json");

  http::Request post{.method = "POST", .url = server_.URL("/echo"), .body = "payload"};
  post.headers.Set("X-Custom", "v1");
  auto p = client_.Do(post);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->status, 201);
  // The handler joins the custom header and the body with "|", so this one string shows that both
  // arrived.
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
  // The bytes went to on_body as they came; the response must not hold a second copy.
  EXPECT_TRUE(r->body.empty());

  // Only on_body is given here, so this also covers a transfer without an on_headers handler. The
  // sink's own error has to come back unchanged, not wrapped as a network failure.
  auto aborted = client_.Stream({.url = server_.URL("/big")},
                                {.on_body = [](std::string_view) { return core::Status(core::Fail("disk full")); }});
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().Message(), "disk full");
}

TEST_F(HttpTest, StopTokenCancelsATransferInFlight) {
  std::stop_source stop;
  std::atomic<size_t> got{0};
  // Waiting for three bytes puts the stop in the middle of the body, not before the request began.
  // The thread is declared after the values it uses, so it is joined before they go away.
  std::jthread canceller([&] {
    while (got.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  auto r = client_.Stream({.url = server_.URL("/slow")},
                          {.on_body = [&](std::string_view c) { got += c.size(); return core::Ok(); }}, stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(core::kCancelled)) << r.error().Message();
  // /slow sends one byte per write, 200 in full; fewer means that the transfer really ended early.
  EXPECT_LT(got.load(), 200u);
}

TEST_F(HttpTest, NetworkFailuresHaveKindsAndNameTheRequest) {
  // Bytes keep arriving about every 20 ms, so a limit on idle time would not fire. The 150 ms must
  // bound the whole transfer.
  auto timeout = client_.Do({.url = server_.URL("/slow"), .timeout = std::chrono::milliseconds(150)});
  ASSERT_FALSE(timeout.has_value());
  EXPECT_EQ(timeout.error().Kind(), core::ErrorKind::kTimeout);

  // Relies on nothing listening on port 1 of this machine.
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
    // The threads are joined when the vector leaves this block, so the checks below run after the
    // last of the 160 requests.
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
  // The set still holds the port of the thirty calls above, so this allows three new connections
  // at most: the four threads have to take up the old one as well, and the copy has to share it.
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
  // Only /port notes ports, so the connection opened for /json above is not in the count. The rise
  // by one comes from this new client alone.
  ASSERT_TRUE(http::Client().Do({.url = server_.URL("/port")}).has_value());
  EXPECT_EQ(Connections(), before + 1);
}

}  // namespace

namespace {

// A batch over HTTP/1.1: a few transfers at a time, one connection each, kept for the next job;
// every job hears its own outcome (a missing file, a redirect, a refused connection) while the others
// go on; a job source that has nothing yet is asked again.
TEST_F(HttpTest, ABatchRunsAFewJobsAtATimeAndEveryJobEndsOnItsOwn) {
  std::atomic<int> now{0}, peak{0};
  server_.http().Get(R"(/n/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    {
      // The inner block releases the lock before the sleep. Held to the end of the handler, it
      // would run the requests one by one and peak could not pass 1.
      std::lock_guard lock(ports_mu_);
      ports_.insert(req.remote_port);
    }
    const int mine = ++now;
    // Raises peak to mine unless it is already as high. A failed exchange reloads seen: with mine
    // 3 and seen 1, if another thread stores 2 first, the loop compares 3 with 2 and tries again.
    for (int seen = peak.load(); mine > seen && !peak.compare_exchange_weak(seen, mine);) {
    }
    // Keeps the request open long enough for others to overlap with it; without the wait the peak
    // might never reach the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    --now;
    res.set_content("body " + std::string(req.matches[1]), "text/plain");
  });
  server_.http().Get("/hop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/n/99"); });
  server_.http().Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // Starting and stopping a server yields the URL of a port that was just in use and now has no
  // listener, so the connection is refused.
  testsupport::FakeServer closed;
  closed.Start();
  const std::string refused = closed.URL("/x");
  closed.Stop();

  struct Outcome {
    int calls = 0;
    int status = 0;
    std::string body;
    std::optional<core::ErrorKind> error;
  };
  std::vector<std::string> urls;
  for (int i = 0; i < 16; ++i) urls.push_back(server_.URL("/n/" + std::to_string(i)));
  urls.push_back(server_.URL("/hop"));
  urls.push_back(server_.URL("/gone"));
  urls.push_back(refused);
  // Sized once, before the batch: the callbacks write to their own index, and nothing may resize
  // the vector while they run.
  std::vector<Outcome> outcomes(urls.size());
  size_t handed = 0;
  int pauses = 0;
  http::Client client;
  const auto before = Connections();
  auto st = client.StreamMany(
      [&](http::BatchJob& job) {
        if (handed == urls.size()) return http::BatchPull::kEnd;
        // Job 5 is held back three times. With pauses at 0, 1 and 2 the answer is kLater; the
        // fourth call compares 3 < 3, hands the job out and still increments, so pauses ends at 4.
        // After that handed is past 5 and the counter is not touched again.
        if (handed == 5 && pauses++ < 3) return http::BatchPull::kLater;  // a retry that waits
        // The callbacks capture i by value because handed moves on before they run.
        const size_t i = handed++;
        job.request = {.url = urls[i], .follow_redirects = true};
        job.handlers.on_body = [&, i](std::string_view chunk) {
          outcomes[i].body.append(chunk);
          return core::Ok();
        };
        job.handlers.on_headers = [&, i](int status, const http::Headers&) {
          outcomes[i].status = status;
          return core::Ok();
        };
        job.done = [&, i](core::Result<http::Response> r) {
          ++outcomes[i].calls;
          if (!r) outcomes[i].error = r.error().Kind();
        };
        return http::BatchPull::kJob;
      },
      {.streams = 32, .connections = 2, .http1_transfers = 3});
  // The batch itself succeeds although one job was refused: a job's failure goes to its done
  // callback only.
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  for (size_t i = 0; i < 16; ++i) {
    SCOPED_TRACE(urls[i]);
    EXPECT_EQ(outcomes[i].calls, 1);
    EXPECT_FALSE(outcomes[i].error.has_value());
    EXPECT_EQ(outcomes[i].body, "body " + std::to_string(i));
  }
  EXPECT_EQ(outcomes[16].body, "body 99");  // the redirect was followed on the same host
  EXPECT_EQ(outcomes[16].calls, 1);
  EXPECT_EQ(outcomes[17].status, 404);
  EXPECT_EQ(outcomes[17].calls, 1);
  EXPECT_EQ(outcomes[18].calls, 1);
  EXPECT_EQ(outcomes[18].error, core::ErrorKind::kUnavailable);
  EXPECT_EQ(pauses, 4);
  // Exactly 3 shows that http1_transfers is both respected and fully used, and that neither
  // streams nor connections sets the limit here.
  EXPECT_EQ(peak.load(), 3);
  EXPECT_LE(Connections() - before, 3u);

  // The client's next batch takes the connections the last one left open.
  std::vector<int> again(6, 0);
  size_t given = 0;
  st = client.StreamMany(
      [&](http::BatchJob& job) {
        if (given == again.size()) return http::BatchPull::kEnd;
        const size_t i = given++;
        job.request = {.url = urls[i]};
        // A failure is stored as -1, so it cannot pass for the expected 200 or the initial 0.
        job.done = [&, i](core::Result<http::Response> r) { again[i] = r ? r->status : -1; };
        return http::BatchPull::kJob;
      },
      {.streams = 32, .connections = 2, .http1_transfers = 3});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(again, std::vector<int>(6, 200));
  // Still measured from before the first batch: three fresh connections for this one would push
  // the difference to 6.
  EXPECT_LE(Connections() - before, 3u);
}

// A stop ends every transfer of a batch at once: each job hears a cancellation, and so does the
// caller, though the bodies would take seconds more.
TEST_F(HttpTest, AStopEndsEveryTransferOfABatch) {
  std::stop_source stop;
  std::vector<int> cancelled(4, 0);
  int handed = 0;
  std::atomic<int> bytes{0};
  http::Client client;
  auto st = client.StreamMany(
      [&](http::BatchJob& job) {
        if (handed == 4) return http::BatchPull::kEnd;
        const int i = handed++;
        job.request = {.url = server_.URL("/slow")};
        job.handlers.on_body = [&](std::string_view chunk) {
          // Waits until the four jobs are handed out and 8 bytes have come in, so the stop meets a
          // full batch in progress.
          if ((bytes += int(chunk.size())) >= 8 && handed == 4) stop.request_stop();
          return core::Ok();
        };
        job.done = [&, i](core::Result<http::Response> r) {
          // Adds 1 for a cancellation and 100 for anything else. A final 1 therefore also proves
          // that done ran exactly once; a second call would give 2 or 101.
          cancelled[i] += !r && r.error().Is(core::ErrorKind::kCancelled) ? 1 : 100;
        };
        return http::BatchPull::kJob;
      },
      {.http1_transfers = 4}, stop.get_token());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kCancelled)) << st.error().Message();
  EXPECT_EQ(cancelled, std::vector<int>(4, 1));
  // The four bodies together would be 800 bytes.
  EXPECT_LT(bytes.load(), 200 * 4);
}

}  // namespace
