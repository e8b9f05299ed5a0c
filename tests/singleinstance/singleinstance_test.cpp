#include "singleinstance/singleinstance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "core/fileio.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using singleinstance::Command;

// Short waits so that the failure paths do not take two seconds each.
const singleinstance::Timing kFast{.deliver_total = 300ms, .retry_pause = 10ms, .connect_timeout = 200ms,
                                   .exchange_deadline = 300ms, .serve_deadline = 300ms};

struct Recorded {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Command> commands;

  singleinstance::Handler Handler() {
    return [this](const std::string& type, const std::string& url, const std::string& target,
                  const std::string& server) {
      std::lock_guard lock(mu);
      commands.push_back({type, url, target, server});
      cv.notify_all();
    };
  }
  std::optional<Command> WaitOne() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 2s, [&] { return !commands.empty(); })) return std::nullopt;
    return commands.front();
  }
};

// Sends raw bytes to the primary's port and returns what it answers.
std::string Exchange(int port, const std::string& data) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "<connect failed>";
  }
  (void)!::write(fd, data.data(), data.size());
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  fs::path Misc() const { return dir_.path() / "launcherdata/misc"; }
  std::string Token() const {
    auto e = singleinstance::ParseEndpointFile(core::ReadFile(Misc() / "launcher.endpoint").value());
    return e ? e->token : "";
  }
  testsupport::TempDir dir_;
};

TEST_F(SingleInstanceTest, PrimaryThenSecondaryDeliversCommands) {
  auto first = singleinstance::AcquireOrSignal(dir_.path(), {}, kFast);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(first->guard);
  EXPECT_FALSE(first->signalled);
  Recorded rec;
  first->guard->BindCommandHandler(rec.Handler());

  // Files and their modes: the token must stay with this user.
  struct stat st {};
  ASSERT_EQ(::stat(Misc().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {"launcher.endpoint", "launcher.mutex", "launcher.process.lock"}) {
    ASSERT_EQ(::stat((Misc() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(core::ReadFile(Misc() / "launcher.mutex").value(), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(Token().size(), 64u);

  struct Case {
    Command sent;
    Command want;
  } cases[] = {
      {{"", "", "", ""}, {"focus", "", "", ""}},
      {{"  ", "", "", ""}, {"focus", "", "", ""}},
      {{"protocol-open", "tavrolin://mcl?server=Survival", "mcl", "survival"},
       {"protocol-open", "tavrolin://mcl?server=Survival", "mcl", "survival"}},
  };
  for (const auto& c : cases) {
    // A second acquisition in this process opens its own descriptor, so the flock refuses it as
    // it would refuse another process.
    auto second = singleinstance::AcquireOrSignal(dir_.path(), c.sent, kFast);
    ASSERT_TRUE(second.has_value()) << second.error().Message();
    EXPECT_TRUE(second->signalled);
    EXPECT_FALSE(second->guard);
    auto got = rec.WaitOne();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->type, c.want.type);
    EXPECT_EQ(got->url, c.want.url);
    EXPECT_EQ(got->target, c.want.target);
    EXPECT_EQ(got->server_code, c.want.server_code);
    std::lock_guard lock(rec.mu);
    rec.commands.clear();
  }
}

TEST_F(SingleInstanceTest, HostileConnectionsAreRefusedAndThePrimaryKeepsServing) {
  auto first = singleinstance::AcquireOrSignal(dir_.path(), {}, kFast);
  ASSERT_TRUE(first.has_value());
  Recorded rec;
  first->guard->BindCommandHandler(rec.Handler());
  const int port = first->guard->Port();
  const std::string token = Token();
  struct Case {
    std::string name, data, reply;
  } cases[] = {
      {"not json", "hello\n", "bad"},
      {"json but not an object", "[1,2]\n", "bad"},
      {"wrong member type", R"({"type": 5, "token": ")" + token + "\"}\n", "bad"},
      {"no token", "{\"type\":\"focus\"}\n", "bad"},
      {"wrong token", "{\"type\":\"focus\",\"token\":\"" + std::string(64, '0') + "\"}\n", "bad"},
      {"oversized", std::string(40000, ' ') + "\n", "bad"},
      {"empty", "", "bad"},
      {"good", "{\"type\":\"\",\"token\":\"" + token + "\"}\n", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(Exchange(port, c.data), c.reply) << c.name;
  auto got = rec.WaitOne();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->type, "focus");
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.commands.size(), 1u);  // only the good command reached the handler
}

TEST_F(SingleInstanceTest, ReleaseIsIdempotentAndFreesTheRoot) {
  auto first = singleinstance::AcquireOrSignal(dir_.path(), {}, kFast);
  ASSERT_TRUE(first.has_value());
  first->guard->Release();
  EXPECT_FALSE(fs::exists(Misc() / "launcher.endpoint"));
  EXPECT_FALSE(fs::exists(Misc() / "launcher.mutex"));
  EXPECT_TRUE(fs::exists(Misc() / "launcher.process.lock"));
  first->guard->Release();  // nothing more happens

  const auto t0 = std::chrono::steady_clock::now();
  auto next = singleinstance::AcquireOrSignal(dir_.path(), {}, kFast);
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_TRUE(next->guard);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);  // no marker: no delivery attempts
}

TEST_F(SingleInstanceTest, MarkersAndEndpointFiles) {
  pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);

  // A port where something listens but never answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 64), 0);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string silent_endpoint = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "\nabcd\n";

  struct Case {
    std::string name;
    std::optional<std::string> marker;    // content of launcher.mutex
    std::optional<std::string> endpoint;  // content of launcher.endpoint
    bool hold_lock;                       // another holder of the process lock
    std::string error;                    // empty: becomes primary
  } cases[] = {
      {"stale marker of a dead process", std::to_string(dead) + "\n", "127.0.0.1:1\nabcd\n", false, ""},
      {"corrupt marker", "garbage", std::nullopt, false, ""},
      {"truncated marker", "", std::nullopt, false, ""},
      {"own pid in the marker", std::to_string(::getpid()), std::nullopt, false, ""},
      {"marker of a live process without endpoint", std::to_string(live) + "\n", std::nullopt, false,
       "legacy launcher process " + std::to_string(live) + " is still running but its command endpoint is unavailable"},
      {"lock held, endpoint missing", std::nullopt, std::nullopt, true,
       "another launcher instance owns the process lock but its command endpoint is unavailable"},
      {"lock held, endpoint names a foreign host", std::nullopt, "10.0.0.5:4000\nabcd\n", true,
       "another launcher instance owns the process lock but its command endpoint is unavailable"},
      {"lock held, endpoint truncated", std::nullopt, "127.0.0.1:", true,
       "another launcher instance owns the process lock but its command endpoint is unavailable"},
      {"lock held, endpoint names a port that never answers", std::nullopt, silent_endpoint, true,
       "another launcher instance owns the process lock but its command endpoint is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(Misc());
    if (c.marker) std::ofstream(Misc() / "launcher.mutex") << *c.marker;
    if (c.endpoint) std::ofstream(Misc() / "launcher.endpoint") << *c.endpoint;
    std::unique_ptr<singleinstance::Guard> holder;
    if (c.hold_lock) {
      auto h = singleinstance::AcquireOrSignal(dir_.path(), {}, kFast);
      ASSERT_TRUE(h.has_value());
      holder = std::move(h->guard);
      // The holder's endpoint disappears or is replaced; delivery then fails.
      fs::remove(Misc() / "launcher.endpoint");
      if (c.endpoint) std::ofstream(Misc() / "launcher.endpoint") << *c.endpoint;
    }
    auto got = singleinstance::AcquireOrSignal(dir_.path(), {}, kFast);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_TRUE(got->guard);
      EXPECT_FALSE(got->signalled);
      got->guard->Release();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      // The lock taken on the way was given back: once the obstacle is gone the root is free.
      holder.reset();
      fs::remove(Misc() / "launcher.mutex");
      auto again = singleinstance::AcquireOrSignal(dir_.path(), {}, kFast);
      ASSERT_TRUE(again.has_value()) << again.error().Message();
      again->guard->Release();
    }
    fs::remove(Misc() / "launcher.mutex");
    fs::remove(Misc() / "launcher.endpoint");
  }
  ::close(silent);
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
}

TEST(EndpointFileTest, Parse) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"127.0.0.1:4242\nabcdef0123\n", true},
      {"  127.0.0.1:4242  \n  ab  ", true},
      {"127.0.0.1:4242\n", false},         // no token
      {"127.0.0.1:4242\nXYZ\n", false},    // not hex
      {"localhost:4242\nab\n", false},
      {"192.168.1.2:4242\nab\n", false},
      {"127.0.0.1:0\nab\n", false},
      {"127.0.0.1:70000\nab\n", false},
      {"127.0.0.1:-1\nab\n", false},
      {"127.0.0.1\nab\n", false},
      {"", false},
      {std::string(5000, '1'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(singleinstance::ParseEndpointFile(c.text).has_value(), c.ok) << c.text;
  auto e = singleinstance::ParseEndpointFile(singleinstance::FormatEndpointFile({"127.0.0.1", 4242, "ab"}));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->port, 4242);
  EXPECT_EQ(e->token, "ab");
}

}  // namespace
