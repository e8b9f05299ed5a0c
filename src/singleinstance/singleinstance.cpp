#include "singleinstance/singleinstance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/encoding.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "core/random.h"
#include "core/strings.h"
#include "launcherlog/launcherlog.h"

namespace singleinstance {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kComponent = "singleinstance";
constexpr std::string_view kLoopback = "127.0.0.1";

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// Waits until fd is ready for the events or the deadline passes.
core::Status WaitFor(int fd, short events, Clock::time_point deadline, std::string_view step) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, RemainingMs(deadline));
    if (n > 0) return core::Ok();
    if (n == 0) return core::Fail(core::ErrorKind::kTimeout, std::string(step) + ": i/o timeout");
    if (errno != EINTR) return core::Fail(core::Error::FromErrno(std::string(step), errno));
  }
}

core::Status SendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    RETURN_IF_ERROR(WaitFor(fd, POLLOUT, deadline, "write"));
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return core::Fail(core::Error::FromErrno("write", errno));
    }
    data.remove_prefix(size_t(n));
  }
  return core::Ok();
}

// Reads into out until a line feed, end of stream or `limit` bytes.
core::Status ReadLine(int fd, std::string& out, size_t limit, Clock::time_point deadline) {
  char buf[4096];
  while (out.size() < limit && out.find('\n') == std::string::npos) {
    RETURN_IF_ERROR(WaitFor(fd, POLLIN, deadline, "read"));
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit - out.size()), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return core::Fail(core::Error::FromErrno("read", errno));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return core::Ok();
}

core::Result<core::Fd> ConnectLoopback(int port, std::chrono::milliseconds timeout) {
  core::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return core::Fail(core::Error::FromErrno("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return core::Fail(core::Error::FromErrno("dial tcp", errno));
    RETURN_IF_ERROR(WaitFor(fd.get(), POLLOUT, Clock::now() + timeout, "dial tcp"));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return core::Fail(core::Error::FromErrno("dial tcp", err));
  }
  return fd;
}

struct Marker {
  bool exists = false;
  pid_t pid = 0;
};

core::Result<Marker> ReadMarker(const fs::path& path) {
  auto text = core::ReadFile(path);
  if (!text) {
    if (text.error().IsErrno(ENOENT)) return Marker{};
    return core::Fail(text.error());
  }
  Marker m{.exists = true};
  const std::string body = text->substr(0, 64);
  const size_t b = body.find_first_not_of(core::kSpace);
  if (b != std::string::npos) {
    const std::string word = body.substr(b, body.find_first_of(core::kSpace, b) - b);
    long long v = 0;
    bool ok = !word.empty() && word.size() <= 10;
    for (char c : word) {
      if (c < '0' || c > '9') ok = false;
      else v = v * 10 + (c - '0');
    }
    if (ok && v > 0 && v <= 0x7fffffff) m.pid = pid_t(v);
  }
  return m;
}

// A process other than this one that still exists.
bool ProcessAlive(pid_t pid) {
  if (pid <= 0 || pid == ::getpid()) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The exclusive lock: -1 when another process holds it.
core::Result<int> TakeProcessLock(const fs::path& path) {
  if (path.empty()) return core::Fail(core::ErrorKind::kInvalidArgument, "process lock path is empty");
  if (auto st = core::MakeDirs(path.parent_path(), 0700); !st) {
    return core::FailWrap("create process lock directory", st.error());
  }
  core::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return core::Fail(core::Error::FromErrno("open exclusive process lock", errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return -1;
    return core::Fail(core::Error::FromErrno("open exclusive process lock", errno));
  }
  if (::ftruncate(fd.get(), 0) != 0) return core::Fail(core::Error::FromErrno("truncate process lock file", errno));
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return core::Fail(core::Error::FromErrno("seek process lock file", errno));
  if (auto st = core::WriteAll(fd.get(), std::to_string(::getpid()) + "\n"); !st) {
    return core::FailWrap("write process lock owner", st.error());
  }
  if (::fsync(fd.get()) != 0) return core::Fail(core::Error::FromErrno("sync process lock file", errno));
  return fd.Release();
}

void ReleaseProcessLock(int& fd) {
  if (fd < 0) return;
  if (::close(std::exchange(fd, -1)) != 0) {
    launcherlog::Warnf(kComponent, "release process lock failed: {}",
                       core::Error::FromErrno("close process lock file", errno));
  }
}

core::Status WriteTextAtomic(const fs::path& path, std::string_view text) {
  return core::WriteFileAtomic(path, text,
                               {.temp_pattern = path.filename().string() + ".tmp-*", .mode = 0600, .create_parents = false});
}

// One delivery attempt. `warned` keeps a broken endpoint file from being reported on every retry.
bool DeliverOnce(const fs::path& endpoint_path, const Command& command, const Timing& timing, bool& warned) {
  auto text = core::ReadFile(endpoint_path);
  if (!text) {
    if (!text.error().IsErrno(ENOENT)) {
      launcherlog::Debugf(kComponent, "read existing endpoint failed path={} error={}", endpoint_path.string(),
                          text.error());
    }
    return false;
  }
  if (core::IsBlank(*text)) return false;
  auto endpoint = ParseEndpointFile(*text);
  if (!endpoint) {
    if (!warned) {
      launcherlog::Warnf(kComponent, "instance endpoint file rejected path={} error={}", endpoint_path.string(),
                         endpoint.error());
      warned = true;
    }
    return false;
  }
  const std::string address = fmt::format("{}:{}", endpoint->host, endpoint->port);
  auto conn = ConnectLoopback(endpoint->port, timing.connect_timeout);
  if (!conn) {
    launcherlog::Debugf(kComponent, "connect existing endpoint failed endpoint={} error={}", address, conn.error());
    return false;
  }
  const auto deadline = Clock::now() + timing.exchange_deadline;
  const std::string type = NormalizeType(command.type);
  Command normalized = command;
  normalized.type = type;
  if (auto st = SendAll(conn->get(), EncodeCommand(normalized, endpoint->token).dump() + "\n", deadline); !st) {
    launcherlog::Debugf(kComponent, "send existing instance command failed command={} error={}", type, st.error());
    return false;
  }
  char reply[kMaxReplyBytes];
  ssize_t n = -1;
  core::Status st = WaitFor(conn->get(), POLLIN, deadline, "read");
  if (st) {
    n = ::recv(conn->get(), reply, sizeof reply, 0);
    if (n < 0) st = core::Fail(core::Error::FromErrno("read", errno));
    else if (n == 0) st = core::Fail(core::ErrorKind::kClosed, "read: EOF");
  }
  if (!st) {
    launcherlog::Debugf(kComponent, "read existing instance response failed command={} error={}", type, st.error());
    return false;
  }
  if (core::Lower(core::Trim(std::string_view(reply, size_t(n)))) != "ok") return false;
  launcherlog::Write(launcherlog::Level::kInfo, kComponent, "existing instance command delivered",
                     {{"command", type}, {"target", command.target}, {"server_code", command.server_code}});
  return true;
}

bool Deliver(const fs::path& endpoint_path, const Command& command, const Timing& timing) {
  const auto deadline = Clock::now() + timing.deliver_total;
  bool warned = false;
  for (;;) {
    if (DeliverOnce(endpoint_path, command, timing, warned)) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(timing.retry_pause);
  }
}

}  // namespace

std::string NormalizeType(std::string_view type) {
  std::string t = core::Trim(type);
  return t.empty() ? std::string(kFocus) : t;
}

core::Json EncodeCommand(const Command& c, std::string_view token) {
  core::Json j = core::Json::object();
  j["type"] = c.type;
  if (!c.url.empty()) j["url"] = c.url;
  if (!c.target.empty()) j["target"] = c.target;
  if (!c.server_code.empty()) j["server_code"] = c.server_code;
  if (!token.empty()) j["token"] = std::string(token);
  return j;
}

core::Result<Received> DecodeCommand(std::string_view text) {
  auto doc = core::ParseJson(text);
  if (!doc) return core::Fail(doc.error());
  if (!doc->is_object()) return core::Fail(core::ErrorKind::kProtocol, "command is not a JSON object");
  Received r;
  const std::pair<const char*, std::string*> members[] = {{"type", &r.command.type},
                                                          {"url", &r.command.url},
                                                          {"target", &r.command.target},
                                                          {"server_code", &r.command.server_code},
                                                          {"token", &r.token}};
  for (const auto& [name, out] : members) {
    const auto it = doc->find(name);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return core::Fail(core::ErrorKind::kProtocol, fmt::format("command member {:?} is not a string", name));
    *out = it->get<std::string>();
  }
  return r;
}

std::string FormatEndpointFile(const Endpoint& e) { return fmt::format("{}:{}\n{}\n", e.host, e.port, e.token); }

core::Result<Endpoint> ParseEndpointFile(std::string_view text) {
  if (text.size() > kMaxEndpointFileBytes) return core::Fail(core::ErrorKind::kProtocol, "endpoint file is too large");
  const size_t nl = text.find('\n');
  const std::string address = core::Trim(text.substr(0, nl));
  const std::string token = nl == std::string_view::npos ? "" : core::Trim(text.substr(nl + 1));
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return core::Fail(core::ErrorKind::kProtocol, fmt::format("endpoint {:?} has no port", address));
  Endpoint e;
  e.host = address.substr(0, colon);
  if (e.host != kLoopback) {
    return core::Fail(core::ErrorKind::kProtocol, fmt::format("endpoint {:?} is not on the loopback address", address));
  }
  const std::string port = address.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) < 1 || std::stoi(port) > 65535) {
    return core::Fail(core::ErrorKind::kProtocol, fmt::format("endpoint {:?} has an invalid port", address));
  }
  e.port = std::stoi(port);
  if (token.empty() || token.size() > 256 || token.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return core::Fail(core::ErrorKind::kProtocol, "endpoint file holds no valid token");
  }
  e.token = token;
  return e;
}

// --- the primary ---

core::Result<std::unique_ptr<Guard>> Guard::Start(const fs::path& root, int lock_fd, const Timing& timing) {
  std::unique_ptr<Guard> g(new Guard());
  g->root_ = root;
  g->misc_dir_ = root / "launcherdata" / "misc";
  g->marker_path_ = g->misc_dir_ / std::string(kMarkerFileName);
  g->endpoint_path_ = g->misc_dir_ / std::string(kEndpointFileName);
  g->timing_ = timing;
  g->lock_fd_ = lock_fd;  // released by Release from here on, also on the failures below

  std::error_code ec;
  fs::remove(g->endpoint_path_, ec);
  fs::remove(g->marker_path_, ec);
  if (auto st = WriteTextAtomic(g->marker_path_, std::to_string(::getpid()) + "\n"); !st) {
    return core::FailWrap("write instance marker", st.error());
  }
  auto fail = [&](core::Error e) {
    fs::remove(g->marker_path_, ec);
    return core::Fail(std::move(e));
  };
  auto token = core::RandomHex(32);
  if (!token) return fail(core::Error::Wrap("create instance token", token.error()));
  g->token_ = *token;

  core::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return fail(core::Error::Wrap("listen single instance endpoint", core::Error::FromErrno("socket", errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 16) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(core::Error::Wrap("listen single instance endpoint", core::Error::FromErrno("listen tcp", errno)));
  }
  g->port_ = ntohs(addr.sin_port);
  if (g->port_ == 0) return fail(core::Error(core::ErrorKind::kOther, "single instance endpoint is empty"));
  const Endpoint endpoint{std::string(kLoopback), g->port_, g->token_};
  if (auto st = WriteTextAtomic(g->endpoint_path_, FormatEndpointFile(endpoint)); !st) {
    return fail(core::Error::Wrap("write instance endpoint", st.error()));
  }
  if (::pipe2(g->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    fs::remove(g->endpoint_path_, ec);
    return fail(core::Error::Wrap("listen single instance endpoint", core::Error::FromErrno("pipe", errno)));
  }
  g->listener_ = listener.Release();
  const std::string address = fmt::format("{}:{}", kLoopback, g->port_);
  launcherlog::Write(launcherlog::Level::kInfo, kComponent, "primary instance endpoint created",
                     {{"lock_path", g->marker_path_}, {"endpoint_path", g->endpoint_path_}, {"endpoint", address}});
  g->started_ = true;
  g->accept_thread_ = std::thread([raw = g.get()] {
    launcherlog::Recover("singleinstance-accept", [raw] { raw->AcceptLoop(); });
  });
  return g;
}

Guard::~Guard() { Release(); }

void Guard::Spawn(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  if (closing_) return;
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({done, std::thread([fn = std::move(fn), done] {
                      fn();
                      done->store(true);
                    })});
}

void Guard::AcceptLoop() {
  constexpr size_t kMaxConnections = 32;  // a flood of idle local connections cannot pile up threads
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      launcherlog::Warnf(kComponent, "instance endpoint accept failed: {}", core::Error::FromErrno("poll", errno));
      return;
    }
    if (fds[1].revents != 0) return;  // Release
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      launcherlog::Warnf(kComponent, "instance endpoint accept failed: {}", core::Error::FromErrno("accept", errno));
      return;
    }
    size_t active = 0;
    {
      std::lock_guard lock(tasks_mu_);
      for (const auto& t : tasks_) active += t.done->load() ? 0 : 1;
    }
    if (active >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    Spawn([this, fd] { launcherlog::Recover("singleinstance-connection", [this, fd] { Serve(fd); }); });
  }
}

void Guard::Serve(int raw_fd) {
  core::Fd fd(raw_fd);
  const auto deadline = Clock::now() + timing_.serve_deadline;
  std::string text;
  auto st = ReadLine(fd.get(), text, kMaxCommandBytes, deadline);
  core::Result<Received> received = core::Fail(core::ErrorKind::kProtocol, "no command");
  if (!st) {
    received = core::Fail(st.error());
  } else {
    received = DecodeCommand(text.substr(0, text.find('\n')));
  }
  if (!received) {
    launcherlog::Warnf(kComponent, "invalid instance command rejected error={}", received.error());
    (void)SendAll(fd.get(), "bad", deadline);
    return;
  }
  if (!core::ConstantTimeEqual(received->token, token_)) {
    launcherlog::Warnf(kComponent, "instance command refused because its token does not match");
    (void)SendAll(fd.get(), "bad", deadline);
    return;
  }
  Command c = std::move(received->command);
  c.type = NormalizeType(c.type);
  launcherlog::Write(launcherlog::Level::kInfo, kComponent, "instance command accepted",
                     {{"command", c.type}, {"target", c.target}, {"server_code", c.server_code}});
  Handler handler;
  {
    std::shared_lock lock(handler_mu_);
    handler = handler_;
  }
  if (handler) {
    Spawn([handler = std::move(handler), c] {
      launcherlog::Recover("singleinstance-command", [&] { handler(c.type, c.url, c.target, c.server_code); });
    });
  }
  (void)SendAll(fd.get(), "ok", deadline);
}

void Guard::BindCommandHandler(Handler handler) {
  {
    std::unique_lock lock(handler_mu_);
    handler_ = std::move(handler);
  }
  launcherlog::Debugf(kComponent, "command handler bound");
}

void Guard::Release() {
  std::call_once(release_once_, [this] {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (accept_thread_.joinable()) accept_thread_.join();  // the loop ends at once on the wake-up
    if (listener_ >= 0) ::close(std::exchange(listener_, -1));
    std::vector<Task> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      closing_ = true;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.join();  // connections end within their deadline
    for (int& fd : wake_) {
      if (fd >= 0) ::close(std::exchange(fd, -1));
    }
    std::error_code ec;
    if (!endpoint_path_.empty()) fs::remove(endpoint_path_, ec);
    if (!marker_path_.empty()) fs::remove(marker_path_, ec);
    ReleaseProcessLock(lock_fd_);
    if (started_) launcherlog::Infof(kComponent, "primary instance guard released");
  });
}

// --- both sides ---

core::Result<Acquired> AcquireOrSignal(const fs::path& root, const Command& command, const Timing& timing) {
  const fs::path misc = root / "launcherdata" / "misc";
  if (auto st = core::MakeDirs(misc, 0700); !st) return core::FailWrap("create misc dir", st.error());
  // The directory holds the endpoint token: owner only, whatever an earlier version left.
  if (::chmod(misc.c_str(), 0700) != 0) return core::Fail(core::Error::FromErrno("create misc dir: chmod", errno));
  Command cmd = command;
  cmd.type = NormalizeType(command.type);

  const fs::path marker_path = misc / std::string(kMarkerFileName);
  const fs::path endpoint_path = misc / std::string(kEndpointFileName);
  const fs::path lock_path = misc / std::string(kLockFileName);
  auto marker = ReadMarker(marker_path);
  if (!marker) return core::FailWrap("read legacy instance marker", marker.error());
  launcherlog::Debugf(kComponent, "attempting to acquire process lock path={} command={}", lock_path.string(), cmd.type);
  int lock_fd = TRY(TakeProcessLock(lock_path));

  if (lock_fd >= 0) {
    if (marker->exists) {
      // A launcher that ended without releasing, or one that still runs without the lock.
      if (Deliver(endpoint_path, cmd, timing)) {
        launcherlog::Infof(kComponent, "legacy launcher instance signalled command={}", cmd.type);
        ReleaseProcessLock(lock_fd);
        return Acquired{.signalled = true};
      }
      if (ProcessAlive(marker->pid)) {
        ReleaseProcessLock(lock_fd);
        return core::Fail(core::ErrorKind::kUnavailable,
                          fmt::format("legacy launcher process {} is still running but its command endpoint is unavailable",
                                      marker->pid));
      }
      launcherlog::Infof(kComponent, "stale instance marker ignored pid={}", marker->pid);
    }
    auto guard = Guard::Start(root, lock_fd, timing);  // owns the lock from here on
    if (!guard) return core::Fail(guard.error());
    return Acquired{.guard = std::move(*guard)};
  }
  if (Deliver(endpoint_path, cmd, timing)) return Acquired{.signalled = true};
  return core::Fail(core::ErrorKind::kUnavailable,
                    "another launcher instance owns the process lock but its command endpoint is unavailable");
}

}  // namespace singleinstance
