// The loopback responder with real sockets: requests answered at once or held, and the clients that
// must not be able to hold it (slow heads, too many connections, a held client that leaves).
#include "platform/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Whether the server closed the connection within the time (any answer before the close is read).
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return true;
  }
}

struct Recorder {
  std::mutex mu;
  std::vector<std::string> targets;
  std::atomic<uint64_t> held{0};
};

std::unique_ptr<platform::LoopbackServer> Serve(Recorder& rec, platform::LoopbackServerOptions options = {}) {
  if (options.head_deadline == std::chrono::milliseconds(std::chrono::seconds(4))) options.head_deadline = 500ms;
  options.default_headers = {{"Cache-Control", "no-store"}};
  auto server = platform::LoopbackServer::Start(options, [&rec](const platform::LoopbackRequest& req, uint64_t id) {
    {
      std::lock_guard lock(rec.mu);
      rec.targets.push_back(req.method + " " + req.target);
    }
    if (req.target == "/hold") {
      rec.held = id;
      return platform::LoopbackDecision::Hold(10s, {.status = 504, .body = "gave up\n"});
    }
    return platform::LoopbackDecision::Reply({.status = 200, .body = "ok " + req.target + "\n"});
  });
  EXPECT_TRUE(server) << server.error().Message();
  return std::move(*server);
}

TEST(LoopbackServerTest, AnswersAndHeldAnswers) {
  Recorder rec;
  auto server = Serve(rec);
  httplib::Client cli("127.0.0.1", server->Port());
  auto res = cli.Get("/x?y=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok /x?y=1\n");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");

  auto held = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", server->Port());
    c.set_read_timeout(5, 0);
    return c.Get("/hold");
  });
  while (rec.held == 0) std::this_thread::sleep_for(1ms);
  EXPECT_NE(held.wait_for(100ms), std::future_status::ready);
  server->Answer(rec.held, {.status = 303, .headers = {{"Location", "http://x/"}}, .body = {}});
  auto answered = held.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 303);
  EXPECT_EQ(answered->get_header_value("Location"), "http://x/");
}

TEST(LoopbackServerTest, AHeldClientThatLeavesIsForgottenAtOnce) {
  Recorder rec;
  auto server = Serve(rec);
  int fd = Connect(server->Port());
  ASSERT_EQ(::send(fd, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n", 31, 0), 31);
  while (rec.held == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(server->OpenConnections(), 1u);
  ::close(fd);
  for (int i = 0; i < 100 && server->OpenConnections() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server->OpenConnections(), 0u);
}

// Neither slow heads nor too many connections keep a real request out, and the head deadline is one
// for the whole head.
TEST(LoopbackServerTest, SlowAndSurplusClientsGiveWay) {
  Recorder rec;
  auto server = Serve(rec, {.head_deadline = 3s, .max_connections = 4});
  std::vector<int> slow;
  for (int i = 0; i < 10; ++i) {
    slow.push_back(Connect(server->Port()));
    ASSERT_EQ(::send(slow.back(), "GET /sl", 7, 0), 7);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(server->OpenConnections(), 4u);
  httplib::Client cli("127.0.0.1", server->Port());
  const auto start = std::chrono::steady_clock::now();
  auto res = cli.Get("/real");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "served before any slow head timed out";
  for (int fd : slow) ::close(fd);

  // A byte every 100 ms is never a pause of 500 ms, but the whole head is due in 500 ms.
  Recorder other;
  auto strict = Serve(other);
  int trickler = Connect(strict->Port());
  std::jthread drip([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (::send(trickler, "x", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_TRUE(ClosedWithin(trickler, 2s));
  drip.request_stop();
  drip.join();
  ::close(trickler);
}

TEST(LoopbackServerTest, HeadsTooLargeOrMalformedAreRefused) {
  Recorder rec;
  auto server = Serve(rec, {.max_head_bytes = 256});
  for (const std::string& head : {"GET /" + std::string(400, 'a') + " HTTP/1.1\r\n\r\n", std::string("NONSENSE\r\n\r\n")}) {
    int fd = Connect(server->Port());
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    char buf[128] = {};
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    ASSERT_GT(::recv(fd, buf, sizeof buf - 1, 0), 0);
    EXPECT_TRUE(std::string(buf).starts_with(head.size() > 256 ? "HTTP/1.1 431" : "HTTP/1.1 400")) << buf;
    ::close(fd);
  }
  std::lock_guard lock(rec.mu);
  EXPECT_TRUE(rec.targets.empty());
}

// Stop closes every socket at once, held ones included, and does not wait for any client; a reply
// already given still goes out.
TEST(LoopbackServerTest, StopIsImmediate) {
  Recorder rec;
  auto server = Serve(rec);
  int slow = Connect(server->Port());
  ASSERT_EQ(::send(slow, "GET /", 5, 0), 5);
  int held = Connect(server->Port());
  ASSERT_EQ(::send(held, "GET /hold HTTP/1.1\r\n\r\n", 22, 0), 22);
  while (rec.held == 0) std::this_thread::sleep_for(1ms);
  server->Answer(rec.held, {.status = 200, .body = "late\n"});
  const auto start = std::chrono::steady_clock::now();
  server->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "Stop waited for a client";
  char buf[64] = {};
  ASSERT_GT(::recv(held, buf, sizeof buf - 1, 0), 0);
  EXPECT_TRUE(std::string(buf).starts_with("HTTP/1.1 200")) << buf;
  EXPECT_TRUE(ClosedWithin(slow, 500ms));
  ::close(slow);
  ::close(held);
}

TEST(LoopbackServerTest, CloseListenerKeepsTheHeldConnection) {
  Recorder rec;
  auto server = Serve(rec);
  auto held = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", server->Port());
    c.set_read_timeout(5, 0);
    return c.Get("/hold");
  });
  while (rec.held == 0) std::this_thread::sleep_for(1ms);
  server->CloseListener();
  std::this_thread::sleep_for(50ms);
  httplib::Client late("127.0.0.1", server->Port());
  late.set_connection_timeout(0, 300'000);
  EXPECT_FALSE(late.Get("/x")) << "no new connections";
  server->Answer(rec.held, {.status = 200, .body = "kept\n"});
  auto res = held.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "kept\n");
}

}  // namespace
