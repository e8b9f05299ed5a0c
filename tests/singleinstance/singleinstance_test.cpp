#include "singleinstance/singleinstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/fd.h"
#include "core/fileio.h"
#include "launcherlog/launcherlog.h"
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

// Sends raw bytes to the primary's socket and returns everything it answers.
std::string Exchange(const fs::path& misc, const std::string& data) {
  auto fd = singleinstance::ConnectEndpoint(misc, 1s);
  if (!fd) return "<connect failed: " + fd.error().Message() + ">";
  int flags = ::fcntl(fd->get(), F_GETFL);
  ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  (void)!::write(fd->get(), data.data(), data.size());
  ::shutdown(fd->get(), SHUT_WR);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd->get(), buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

// A plain connection to a socket path, or -1.
core::Fd ConnectPath(const fs::path& path) {
  core::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return core::Fd();
  return fd;
}

// Runs fn in a child process and returns its exit code.
int InChild(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  fs::path Misc() const { return dir_.path() / "launcherdata/misc"; }
  testsupport::TempDir dir_;
};

// The records of the primary, read back from its log.
class SingleInstanceLogTest : public SingleInstanceTest {
 protected:
  void SetUp() override { ASSERT_TRUE(launcherlog::Init(logs_.path())); }
  void TearDown() override { launcherlog::Close(); }
  // Records of the component "singleinstance" at this level whose message starts with text.
  int Count(std::string_view level, std::string_view text) {
    std::istringstream in(core::ReadFile(logs_.path() / "launcherdata/logs/launcher.log").value_or(""));
    int n = 0;
    for (std::string l; std::getline(in, l);) {
      if (l.find("[" + std::string(level) + "] ") != std::string::npos &&
          l.find("[singleinstance] " + std::string(text)) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
  testsupport::TempDir logs_;
};

TEST_F(SingleInstanceTest, PrimaryThenSecondaryDeliversCommands) {
  auto first = singleinstance::AcquireOrSignal(dir_.path(), {}, kFast);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(first->guard);
  EXPECT_FALSE(first->signalled);
  Recorded rec;
  first->guard->BindCommandHandler(rec.Handler());

  // Only this user reaches the socket: the directory is the owner's alone.
  struct stat st {};
  ASSERT_EQ(::stat(Misc().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {"launcher.mutex", "launcher.process.lock"}) {
    ASSERT_EQ(::stat((Misc() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  ASSERT_EQ(::lstat((Misc() / "launcher.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(first->guard->SocketPath(), Misc() / "launcher.sock");
  EXPECT_EQ(core::ReadFile(Misc() / "launcher.mutex").value(), std::to_string(::getpid()) + "\n");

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
  struct Case {
    std::string name, data, reply;
  } cases[] = {
      {"not json", "hello\n", "bad"},
      {"json but not an object", "[1,2]\n", "bad"},
      {"wrong member type", R"({"type": 5})" "\n", "bad"},
      {"oversized", std::string(40000, ' ') + "\n", "bad"},
      {"empty", "", "bad"},
      {"good, with a member it does not know", R"({"type":"","token":"abc"})" "\n", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(Exchange(Misc(), c.data), c.reply) << c.name;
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
  EXPECT_FALSE(fs::exists(fs::symlink_status(Misc() / "launcher.sock")));
  EXPECT_FALSE(fs::exists(Misc() / "launcher.mutex"));
  EXPECT_TRUE(fs::exists(Misc() / "launcher.process.lock"));
  first->guard->Release();  // nothing more happens

  const auto t0 = std::chrono::steady_clock::now();
  auto next = singleinstance::AcquireOrSignal(dir_.path(), {}, kFast);
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_TRUE(next->guard);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);  // no marker: no delivery attempts
}

// Release waits at most half a second for the connections and commands under way, however long
// an idle connection may otherwise stay.
TEST_F(SingleInstanceTest, ReleaseWaitsAtMostHalfASecondForIdleConnections) {
  auto first = singleinstance::AcquireOrSignal(dir_.path(), {});  // connections may idle for 2 s
  ASSERT_TRUE(first.has_value());
  std::vector<core::Fd> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(ConnectPath(first->guard->SocketPath()));
  std::this_thread::sleep_for(100ms);  // accepted, each waiting for its command
  const auto t0 = std::chrono::steady_clock::now();
  first->guard->Release();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 800ms);
}

TEST_F(SingleInstanceTest, MarkersAndLeftovers) {
  pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);

  struct Case {
    std::string name;
    std::optional<std::string> marker;  // content of launcher.mutex
    std::function<void()> leftover;     // what a crashed launcher left in the misc directory
  } cases[] = {
      {"stale marker of a dead process", std::to_string(dead) + "\n", nullptr},
      {"corrupt marker", "garbage", nullptr},
      {"truncated marker", "", nullptr},
      {"own pid in the marker", std::to_string(::getpid()), nullptr},
      // Every launcher holds the lock: a marker whose owner does not is stale, whoever has its pid now.
      {"marker naming a live process that does not hold the lock", std::to_string(live) + "\n", nullptr},
      {"socket of a launcher that crashed", std::to_string(dead) + "\n",
       [&] {
         core::Fd s(::socket(AF_UNIX, SOCK_STREAM, 0));
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, (Misc() / "launcher.sock").c_str(), sizeof addr.sun_path - 1);
         ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
       }},
      {"a file where the socket goes, and the endpoint file of an older launcher", std::nullopt,
       [&] {
         std::ofstream(Misc() / "launcher.sock") << "x";
         std::ofstream(Misc() / "launcher.endpoint") << "127.0.0.1:4242\nabcd\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(Misc());
    if (c.marker) std::ofstream(Misc() / "launcher.mutex") << *c.marker;
    if (c.leftover) c.leftover();
    const auto t0 = std::chrono::steady_clock::now();
    auto got = singleinstance::AcquireOrSignal(dir_.path(), {}, kFast);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(got->guard);
    EXPECT_FALSE(got->signalled);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kFast.deliver_total);  // no delivery attempts
    EXPECT_FALSE(fs::exists(Misc() / "launcher.endpoint"));
    // It serves: a second start reaches it.
    auto second = singleinstance::AcquireOrSignal(dir_.path(), {}, kFast);
    ASSERT_TRUE(second.has_value()) << second.error().Message();
    EXPECT_TRUE(second->signalled);
    got->guard->Release();
  }
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
}

TEST_F(SingleInstanceTest, ALockHolderThatDoesNotAnswer) {
  struct Case {
    std::string name;
    std::function<core::Fd()> endpoint;  // what stands where the holder's socket should be
  } cases[] = {
      {"socket missing", [] { return core::Fd(); }},
      {"a socket that accepts and never answers",
       [&] {
         core::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, (Misc() / "launcher.sock").c_str(), sizeof addr.sun_path - 1);
         EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         EXPECT_EQ(::listen(s.get(), 64), 0);
         return s;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = singleinstance::AcquireOrSignal(dir_.path(), {}, kFast);
    ASSERT_TRUE(holder.has_value());
    ::unlink((Misc() / "launcher.sock").c_str());  // the holder's endpoint is gone
    core::Fd silent = c.endpoint();
    auto got = singleinstance::AcquireOrSignal(dir_.path(), {}, kFast);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "another launcher instance owns the process lock but its command endpoint is unavailable");
    silent.Reset();
    holder->guard->Release();
    // Once the holder is gone the root is free at once.
    auto again = singleinstance::AcquireOrSignal(dir_.path(), {}, kFast);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    again->guard->Release();
  }
}

// A data root deep enough that the socket's path does not fit a socket address (108 bytes).
TEST_F(SingleInstanceTest, ADataRootLongerThanASocketAddressHolds) {
  fs::path root = dir_.path();
  for (int i = 0; i < 6; ++i) root /= std::string(40, char('a' + i));
  ASSERT_GT((root / "launcherdata/misc/launcher.sock").native().size(), 108u);
  auto first = singleinstance::AcquireOrSignal(root, {}, kFast);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  Recorded rec;
  first->guard->BindCommandHandler(rec.Handler());
  struct stat st {};
  ASSERT_EQ(::lstat(first->guard->SocketPath().c_str(), &st), 0);  // the socket sits where it belongs
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  auto second = singleinstance::AcquireOrSignal(root, {.type = "protocol-open", .url = "tavrolin://mcl?server=x",
                                                       .target = "mcl", .server_code = "x"}, kFast);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_TRUE(second->signalled);
  auto got = rec.WaitOne();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->server_code, "x");
  first->guard->Release();
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "launcherdata/misc/launcher.sock")));
}

TEST_F(SingleInstanceTest, WorksOnAnIPv6OnlyLoopback) {
  const int rc = InChild([&] {
    if (::unshare(CLONE_NEWNET) != 0) return 77;
    if (std::system("ip link set lo up && ip addr del 127.0.0.1/8 dev lo") != 0) return 77;
    auto first = singleinstance::AcquireOrSignal(dir_.path(), {}, kFast);
    if (!first) {
      std::fprintf(stderr, "primary: %s\n", first.error().Message().c_str());
      return 1;
    }
    auto second = singleinstance::AcquireOrSignal(dir_.path(), {}, kFast);
    if (!second || !second->signalled) return 2;
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(rc, 0);
}

TEST_F(SingleInstanceLogTest, RefusedCommandEndsTheSecondStartAtOnce) {
  auto first = singleinstance::AcquireOrSignal(dir_.path(), {}, kFast);
  ASSERT_TRUE(first.has_value());
  // Longer than the primary reads: it answers "bad", and trying again cannot change that.
  Command big{.type = "protocol-open", .url = "tavrolin://mcl?server=x&pad=" + std::string(20000, 'a'),
              .target = "mcl", .server_code = "x"};
  auto second = singleinstance::AcquireOrSignal(dir_.path(), big, kFast);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "the running launcher refused the command");
  first->guard->Release();
  EXPECT_EQ(Count("WARN", "invalid instance command rejected"), 1);
}

TEST_F(SingleInstanceLogTest, RepeatedBadConnectionsAreLoggedOncePerMinute) {
  auto first = singleinstance::AcquireOrSignal(dir_.path(), {}, kFast);
  ASSERT_TRUE(first.has_value());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Exchange(Misc(), "hello\n"), "bad");
  first->guard->Release();
  EXPECT_EQ(Count("WARN", "invalid instance command rejected"), 1);
}

// Another local user cannot reach the socket, and where a loosened directory lets one connect,
// the primary hangs up on each connection at once, with one record per minute.
TEST_F(SingleInstanceLogTest, AnotherUserCannotFloodTheEndpoint) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  auto first = singleinstance::AcquireOrSignal(dir_.path(), {});
  ASSERT_TRUE(first.has_value());
  Recorded rec;
  first->guard->BindCommandHandler(rec.Handler());
  const fs::path socket = first->guard->SocketPath();
  // The other user's connections: how many were made, and how many the primary left open.
  const auto flood = [&] {
    return InChild([&] {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 77;
      std::vector<core::Fd> held;
      for (int i = 0; i < 40; ++i) {
        core::Fd c = ConnectPath(socket);
        if (c) held.push_back(std::move(c));
      }
      if (held.empty()) return 0;
      int open = 0;
      for (auto& c : held) {
        pollfd p{c.get(), POLLIN, 0};
        char b;
        const bool hung_up = ::poll(&p, 1, 1000) == 1 && ::recv(c.get(), &b, 1, 0) == 0;
        open += hung_up ? 0 : 1;
      }
      return 100 + open;  // 100: connected; plus the connections still open
    });
  };
  EXPECT_EQ(flood(), 0);  // the 0700 directory keeps everyone else out

  for (fs::path p = Misc(); p != dir_.path().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0711);
  ::chmod(socket.c_str(), 0777);
  EXPECT_EQ(flood(), 100);  // connected, and every connection was closed without a word

  const auto t0 = std::chrono::steady_clock::now();
  auto second = singleinstance::AcquireOrSignal(dir_.path(), {});
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_TRUE(second->signalled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  first->guard->Release();
  EXPECT_EQ(Count("WARN", "instance endpoint connection of another user refused"), 1);
  EXPECT_EQ(Count("WARN", "invalid instance command rejected"), 0);
}

}  // namespace
