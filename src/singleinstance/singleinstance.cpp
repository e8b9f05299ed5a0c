/*
 * Keeps one primary launcher per root directory: AcquireOrSignal either takes an flock on a file
 * below root and starts a Guard, or sends its command to the process holding that lock. The Guard
 * listens on a Unix socket in the same directory; its accept thread gives each admitted connection
 * a task, which reads one JSON line, starts the bound handler in a second task and answers ok or
 * bad. The lock, not the marker or the socket, decides who is primary, so it is taken before
 * either is written and given up after both are removed.
 */
#include "singleinstance/singleinstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/fileio.h"
#include "core/strings.h"
#include "launcherlog/launcherlog.h"

namespace singleinstance {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kComponent = "singleinstance";
constexpr size_t kMaxPeerRecords = 64;

// Rounds down to whole milliseconds, so 2.9 ms left gives 2. A deadline that has passed gives 0,
// since poll takes a negative timeout as "wait for ever".
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// Waits until fd is ready for the events or the deadline passes; a readable `stop` descriptor
// ends the wait at once.
core::Status WaitFor(int fd, short events, Clock::time_point deadline, std::string_view step, int stop = -1) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    const int n = ::poll(p, stop >= 0 ? 2 : 1, RemainingMs(deadline));
    // Tested before fd, so closing wins even when both are ready. The byte Release writes is never
    // read out of the pipe, so that one write ends every present and later wait.
    if (n > 0 && stop >= 0 && p[1].revents != 0) {
      return core::Fail(core::ErrorKind::kCancelled, std::string(step) + ": endpoint closing");
    }
    // Also reached on a hang-up or an error, which poll reports unasked; the caller's next send or
    // recv then yields the actual error or the end of stream.
    if (n > 0) return core::Ok();
    if (n == 0) return core::Fail(core::ErrorKind::kTimeout, std::string(step) + ": i/o timeout");
    if (errno != EINTR) return core::Fail(core::Error::FromErrno(std::string(step), errno));
  }
}

// Sends all of data or fails. The deadline is a fixed point in time, so a peer that takes the data
// in small pieces cannot stretch it. MSG_NOSIGNAL turns a closed peer into an EPIPE error where
// SIGPIPE would by default end the process.
core::Status SendAll(int fd, std::string_view data, Clock::time_point deadline, int stop = -1) {
  while (!data.empty()) {
    RETURN_IF_ERROR(WaitFor(fd, POLLOUT, deadline, "write", stop));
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
core::Status ReadLine(int fd, std::string& out, size_t limit, Clock::time_point deadline, int stop) {
  char buf[4096];
  // recv is asked for no more than the room left: with a limit of 5000 and 4096 bytes read, the
  // next call takes at most 904. End of stream and a full buffer both return Ok without a line
  // feed, so the caller must judge the text itself.
  while (out.size() < limit && out.find('\n') == std::string::npos) {
    RETURN_IF_ERROR(WaitFor(fd, POLLIN, deadline, "read", stop));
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

// The kernel records these when the connection is made (for the listening side, at listen), so
// they do not depend on anything the peer sends.
core::Result<ucred> PeerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return core::Fail(core::Error::FromErrno("read peer credentials", errno));
  }
  return cred;
}

// Precondition: address.name and its closing NUL fit sun_path, as memcpy does not check. When the
// name leads through address.dir, that descriptor must stay open until the result has been used.
sockaddr_un ToSockaddr(const SocketAddress& address) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address.name.c_str(), address.name.size() + 1);
  return addr;
}

// exists with pid 0 means that the file is there but holds no usable pid.
struct Marker {
  bool exists = false;
  pid_t pid = 0;
};

core::Result<Marker> ReadMarker(const fs::path& path) {
  auto text = core::ReadFile(path, {.max_bytes = 4096});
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
    // Ten digits at most keep v far from overflowing, and the range test below does the rest:
    // "4711" builds 4, 47, 471, 4711, while "2147483648" has an allowed length but is one too
    // large and leaves pid at 0.
    bool ok = !word.empty() && word.size() <= 10;
    for (char c : word) {
      if (c < '0' || c > '9') ok = false;
      else v = v * 10 + (c - '0');
    }
    if (ok && v > 0 && v <= 0x7fffffff) m.pid = pid_t(v);
  }
  return m;
}

// The exclusive lock: -1 when another process holds it.
core::Result<int> TakeProcessLock(const fs::path& path) {
  if (path.empty()) return core::Fail(core::ErrorKind::kInvalidArgument, "process lock path is empty");
  if (auto st = core::MakeDirs(path.parent_path(), 0700); !st) {
    return core::FailWrap("create process lock directory", st.error());
  }
  // An flock belongs to the open file description. Without O_CLOEXEC, a program started from this
  // process would inherit the descriptor and could keep the lock held after the launcher has
  // ended.
  core::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return core::Fail(core::Error::FromErrno("open exclusive process lock", errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return -1;
    return core::Fail(core::Error::FromErrno("open exclusive process lock", errno));
  }
  // The old content goes only now that the lock is held; O_TRUNC in the open above would let a
  // process that loses the race wipe the owner's pid.
  if (::ftruncate(fd.get(), 0) != 0) return core::Fail(core::Error::FromErrno("truncate process lock file", errno));
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return core::Fail(core::Error::FromErrno("seek process lock file", errno));
  if (auto st = core::WriteAll(fd.get(), std::to_string(::getpid()) + "\n"); !st) {
    return core::FailWrap("write process lock owner", st.error());
  }
  if (::fsync(fd.get()) != 0) return core::Fail(core::Error::FromErrno("sync process lock file", errno));
  return fd.Release();
}

// Closing the descriptor gives up the lock. The file itself stays: if it were removed, one process
// could lock the old file while another locks a new one at the same path. fd is set to -1 in the
// same step, so a second call does nothing.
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

// Removes the socket file, through the directory descriptor when the path is too long to use.
void RemoveSocket(const SocketAddress& address) {
  if (address.dir) {
    ::unlinkat(address.dir.get(), std::string(kSocketFileName).c_str(), 0);
  } else if (!address.path.empty()) {
    ::unlink(address.path.c_str());
  }
}

// kRefused means that the primary answered "bad". kFailed covers no connection, no answer and an
// unknown answer, which another try may cure.
enum class Delivery { kDelivered, kRefused, kFailed };

// One delivery attempt; every failure is only a DEBUG record.
Delivery DeliverOnce(const fs::path& misc, const Command& command, const Timing& timing) {
  const std::string type = NormalizeType(command.type);
  auto conn = ConnectEndpoint(misc, timing.connect_timeout);
  if (!conn) {
    if (!conn.error().IsErrno(ENOENT)) {
      launcherlog::Debugf(kComponent, "connect existing endpoint failed endpoint={} error={}",
                          (misc / std::string(kSocketFileName)).string(), conn.error());
    }
    return Delivery::kFailed;
  }
  // One deadline covers both the sending and the wait for the answer; connecting has its own
  // limit.
  const auto deadline = Clock::now() + timing.exchange_deadline;
  Command normalized = command;
  normalized.type = type;
  if (auto st = SendAll(conn->get(), EncodeCommand(normalized).dump() + "\n", deadline); !st) {
    launcherlog::Debugf(kComponent, "send existing instance command failed command={} error={}", type, st.error());
    return Delivery::kFailed;
  }
  char reply[kMaxReplyBytes];
  ssize_t n = -1;
  core::Status st = WaitFor(conn->get(), POLLIN, deadline, "read");
  if (st) {
    // Zero bytes mean that the primary closed the connection unanswered, as AcceptLoop does above
    // its connection limit. That counts as kFailed, so Deliver tries again.
    n = ::recv(conn->get(), reply, sizeof reply, 0);
    if (n < 0) st = core::Fail(core::Error::FromErrno("read", errno));
    else if (n == 0) st = core::Fail(core::ErrorKind::kClosed, "read: EOF");
  }
  if (!st) {
    launcherlog::Debugf(kComponent, "read existing instance response failed command={} error={}", type, st.error());
    return Delivery::kFailed;
  }
  const std::string answer = core::Lower(core::Trim(std::string_view(reply, size_t(n))));
  if (answer == "bad") return Delivery::kRefused;
  if (answer != "ok") return Delivery::kFailed;
  launcherlog::Write(launcherlog::Level::kInfo, kComponent, "existing instance command delivered",
                     {{"command", type}, {"target", command.target}, {"server_code", command.server_code}});
  return Delivery::kDelivered;
}

// Tries until the command is delivered or refused, or the time is up. The socket is looked up
// afresh on each attempt, so a primary that is still starting is reached once it listens; a
// refusal ends the tries at once, since the same command would be refused again.
Delivery Deliver(const fs::path& misc, const Command& command, const Timing& timing) {
  const auto deadline = Clock::now() + timing.deliver_total;
  for (;;) {
    const Delivery d = DeliverOnce(misc, command, timing);
    // The time is checked after the attempt, so there is at least one, and the last may run past
    // deliver_total by its own timeouts.
    if (d != Delivery::kFailed || Clock::now() > deadline) return d;
    std::this_thread::sleep_for(timing.retry_pause);
  }
}

}  // namespace

// A blank type becomes kFocus. The sender and Serve both apply this, so a handler never gets an
// empty type.
std::string NormalizeType(std::string_view type) {
  std::string t = core::Trim(type);
  return t.empty() ? std::string(kFocus) : t;
}

// Empty members are left out, and DecodeCommand leaves a missing member empty, so nothing is lost.
// JSON escapes control characters inside strings, so a line feed within a value cannot end the
// message early.
core::Json EncodeCommand(const Command& c) {
  core::Json j = core::Json::object();
  j["type"] = c.type;
  if (!c.url.empty()) j["url"] = c.url;
  if (!c.target.empty()) j["target"] = c.target;
  if (!c.server_code.empty()) j["server_code"] = c.server_code;
  return j;
}

// Unknown members are ignored and null counts as missing, but any other value that is not a string
// fails the whole command. A missing type is no error here; Serve fills it in through
// NormalizeType.
core::Result<Command> DecodeCommand(std::string_view text) {
  auto doc = core::ParseJson(text);
  if (!doc) return core::Fail(doc.error());
  if (!doc->is_object()) return core::Fail(core::ErrorKind::kProtocol, "command is not a JSON object");
  Command c;
  const std::pair<const char*, std::string*> members[] = {
      {"type", &c.type}, {"url", &c.url}, {"target", &c.target}, {"server_code", &c.server_code}};
  for (const auto& [name, out] : members) {
    const auto it = doc->find(name);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return core::Fail(core::ErrorKind::kProtocol, fmt::format("command member {:?} is not a string", name));
    *out = it->get<std::string>();
  }
  return c;
}

// sun_path has 108 bytes on Linux, one of them for the closing NUL: a path of 107 bytes is used as
// it is, one of 108 goes through an open descriptor of the directory. That second name holds only
// in this process and while a.dir is open, so name and dir must stay together.
core::Result<SocketAddress> AddressIn(const fs::path& misc_dir) {
  SocketAddress a;
  a.path = misc_dir / std::string(kSocketFileName);
  if (a.path.native().size() < sizeof(sockaddr_un::sun_path)) {
    a.name = a.path.native();
    return a;
  }
  a.dir = core::Fd(::open(misc_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!a.dir) return core::Fail(core::Error::FromErrno("open " + misc_dir.string(), errno));
  a.name = fmt::format("/proc/self/fd/{}/{}", a.dir.get(), kSocketFileName);
  return a;
}

core::Result<core::Fd> ConnectEndpoint(const fs::path& misc_dir, std::chrono::milliseconds timeout) {
  const SocketAddress address = TRY(AddressIn(misc_dir));
  core::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return core::Fail(core::Error::FromErrno("socket", errno));
  const sockaddr_un addr = ToSockaddr(address);
  const auto deadline = Clock::now() + timeout;
  // The socket is non-blocking, so the loop does the waiting, in steps of 10 ms up to the timeout.
  // address must live until the connection stands, since its name may lead through address.dir.
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EINPROGRESS) return core::Fail(core::Error::FromErrno("dial unix", errno));
    // The primary's backlog is full: wait for room, within the connect time.
    if (Clock::now() >= deadline) return core::Fail(core::ErrorKind::kTimeout, "dial unix: i/o timeout");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Only a launcher of this user is told anything.
  const ucred cred = TRY(PeerCredentials(fd.get()));
  if (cred.uid != ::geteuid()) {
    return core::Fail(core::ErrorKind::kPermission,
                      fmt::format("dial unix: the endpoint belongs to another user (uid {})", cred.uid));
  }
  return fd;
}

// --- the primary ---

core::Result<std::unique_ptr<Guard>> Guard::Start(const fs::path& root, int lock_fd, const Timing& timing) {
  // Precondition: the caller holds the process lock behind lock_fd, because the steps below delete
  // the marker and the socket, which would cut off a primary that is still running.
  std::unique_ptr<Guard> g(new Guard());
  g->root_ = root;
  g->misc_dir_ = root / "launcherdata" / "misc";
  g->marker_path_ = g->misc_dir_ / std::string(kMarkerFileName);
  g->timing_ = timing;
  g->lock_fd_ = lock_fd;  // released by Release from here on, also on the failures below

  std::error_code ec;
  fs::remove(g->misc_dir_ / std::string(kLegacyEndpointFileName), ec);
  fs::remove(g->marker_path_, ec);
  if (auto st = WriteTextAtomic(g->marker_path_, std::to_string(::getpid()) + "\n"); !st) {
    return core::FailWrap("write instance marker", st.error());
  }
  // Release removes the socket only once started_ is set, so a failure after a successful bind has
  // to remove it before coming here.
  auto fail = [&](core::Error e) {
    fs::remove(g->marker_path_, ec);
    return core::Fail(core::Error::Wrap("listen single instance endpoint", std::move(e)));
  };
  auto address = AddressIn(g->misc_dir_);
  if (!address) return fail(address.error());
  // Kept for the guard's lifetime, as Release needs the same directory descriptor to remove a
  // socket with a long path.
  g->address_ = std::move(*address);
  // A socket left by a launcher that ended without Release: only the lock holder gets here.
  RemoveSocket(g->address_);

  core::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return fail(core::Error::FromErrno("socket", errno));
  const sockaddr_un addr = ToSockaddr(g->address_);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(core::Error::FromErrno("listen unix " + g->address_.path.string(), errno));
  }
  if (::listen(listener.get(), 16) != 0) {
    RemoveSocket(g->address_);
    return fail(core::Error::FromErrno("listen unix " + g->address_.path.string(), errno));
  }
  if (::pipe2(g->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    RemoveSocket(g->address_);
    return fail(core::Error::FromErrno("pipe", errno));
  }
  g->listener_ = listener.Release();
  launcherlog::Write(launcherlog::Level::kInfo, kComponent, "primary instance endpoint created",
                     {{"lock_path", g->marker_path_},
                      {"endpoint_path", g->address_.path},
                      {"endpoint", "unix:" + g->address_.path.string()}});
  g->started_ = true;
  // Started last, because AcceptLoop reads listener_ and wake_ without a lock. The raw pointer
  // stays valid since the destructor runs Release, which joins this thread.
  g->accept_thread_ = std::thread([raw = g.get()] {
    launcherlog::Recover("singleinstance-accept", [raw] { raw->AcceptLoop(); });
  });
  return g;
}

Guard::~Guard() {
  Release();
  // Moved out so that the joins happen without tasks_mu_, which each task takes to report that it
  // is done. The wake pipe is closed only after them, since a connection task may still poll it.
  std::vector<Task> left;
  {
    std::lock_guard lock(tasks_mu_);
    left.swap(tasks_);
  }
  for (auto& t : left) t.thread.join();  // handler tasks Release did not wait for
  for (int& fd : wake_) {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
}

// Runs fn on a thread of its own, after joining the threads that have finished, so that tasks_
// does not grow with every past command. Once Release has set closing_, fn is dropped.
void Guard::Spawn(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  if (closing_) return;
  // Joining under tasks_mu_ cannot deadlock: a task whose flag is set needs the mutex only to
  // leave the block that set it. A connection task calling Spawn is not done yet, so it never
  // joins itself.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  // Held by a shared pointer because tasks_ moves its elements as it grows, while the thread goes
  // on using the flag.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({done, std::thread([this, fn = std::move(fn), done] {
                      fn();
                      {
                        // Set under the mutex so that Release cannot test the flag just before the
                        // change and then sleep through the notification.
                        std::lock_guard lock(tasks_mu_);
                        done->store(true);
                      }
                      tasks_cv_.notify_all();
                    })});
}

// Tells whether a warning about this peer may be logged now, and notes the time if so. A
// suppressed warning does not renew the entry: with an interval of 60 s and a record at 0 s, a
// call at 59 s gives false and one at 60 s gives true.
bool Guard::BadPeerRecordDue(uid_t uid, pid_t pid) {
  const auto now = Clock::now();
  std::lock_guard lock(peers_mu_);
  std::erase_if(peers_, [&](const auto& e) { return now - e.second >= timing_.bad_peer_log_interval; });
  // Many peers at once share one record per user.
  std::pair<uid_t, pid_t> key{uid, pid};
  // With 64 entries present, a new peer with uid 1000 and pid 900 is filed as (1000, 0). Beyond
  // the limit the map thus grows by at most one entry per user.
  if (!peers_.contains(key) && peers_.size() >= kMaxPeerRecords) key.second = 0;
  return peers_.try_emplace(key, now).second;
}

void Guard::AcceptLoop() {
  constexpr size_t kMaxConnections = 32;  // idle connections cannot pile up threads
  for (;;) {
    // There is no timeout, so the thread sleeps until a client or Release wakes it. The pipe is
    // tested before accepting, so a client that arrives together with the shutdown is not taken
    // on.
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      launcherlog::Warnf(kComponent, "instance endpoint accept failed: {}", core::Error::FromErrno("poll", errno));
      return;
    }
    if (fds[1].revents != 0) return;  // Release
    // listener_ is non-blocking, so a client that left between poll and accept cannot leave the
    // thread stuck here, out of reach of the wake pipe.
    core::Fd conn(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      launcherlog::Warnf(kComponent, "instance endpoint accept failed: {}", core::Error::FromErrno("accept", errno));
      return;
    }
    auto cred = PeerCredentials(conn.get());
    if (!cred) continue;
    if (cred->uid != ::geteuid()) {
      if (BadPeerRecordDue(cred->uid, cred->pid)) {
        launcherlog::Write(launcherlog::Level::kWarn, kComponent, "instance endpoint connection of another user refused",
                           {{"peer_uid", int64_t(cred->uid)}, {"peer_pid", int64_t(cred->pid)}});
      }
      continue;  // closed without a word
    }
    size_t active = 0;
    {
      std::lock_guard lock(tasks_mu_);
      // Handler tasks count as well, since they share tasks_ with the connections. With 32
      // unfinished tasks the next client is closed unanswered.
      for (const auto& t : tasks_) active += t.done->load() ? 0 : 1;
    }
    if (active >= kMaxConnections) continue;
    // std::function needs a callable it can copy, hence the shared pointer around the descriptor.
    // Reset closes the connection before Spawn marks the task as done.
    Spawn([this, conn = std::make_shared<core::Fd>(std::move(conn)), uid = cred->uid, pid = cred->pid] {
      launcherlog::Recover("singleinstance-connection", [&] { Serve(conn->get(), uid, pid); });
      conn->Reset();
    });
  }
}

void Guard::Serve(int fd, uid_t uid, pid_t pid) {
  // Covers reading and answering together, so a client that connects and stays silent gives its
  // task back after serve_deadline.
  const auto deadline = Clock::now() + timing_.serve_deadline;
  std::string text;
  auto st = ReadLine(fd, text, kMaxCommandBytes, deadline, wake_[0]);
  if (!st && st.error().Is(core::ErrorKind::kCancelled)) return;  // Release: no answer, no record
  core::Result<Command> received = core::Fail(core::ErrorKind::kProtocol, "no command");
  if (!st) {
    received = core::Fail(st.error());
  } else {
    // Without a line feed, find gives npos and the whole text is decoded, so a command ended by
    // the end of stream works too. Bytes after the first line feed are ignored.
    received = DecodeCommand(text.substr(0, text.find('\n')));
  }
  if (!received) {
    if (BadPeerRecordDue(uid, pid)) {
      launcherlog::Write(launcherlog::Level::kWarn, kComponent,
                         fmt::format("invalid instance command rejected error={}", received.error().Message()),
                         {{"peer_pid", int64_t(pid)}});
    }
    (void)SendAll(fd, "bad", deadline, wake_[0]);
    return;
  }
  Command c = std::move(*received);
  c.type = NormalizeType(c.type);
  launcherlog::Write(launcherlog::Level::kInfo, kComponent, "instance command accepted",
                     {{"command", c.type}, {"target", c.target}, {"server_code", c.server_code}});
  // Copied under the lock and called outside it, so a slow handler does not hold up
  // BindCommandHandler and may even call it.
  Handler handler;
  {
    std::shared_lock lock(handler_mu_);
    handler = handler_;
  }
  if (handler) {
    // A task of its own keeps the answer below from waiting for the handler: "ok" says that the
    // command was accepted, not that it has been carried out.
    Spawn([handler = std::move(handler), c] {
      launcherlog::Recover("singleinstance-command", [&] { handler(c.type, c.url, c.target, c.server_code); });
    });
  }
  (void)SendAll(fd, "ok", deadline, wake_[0]);
}

// Applies to commands that Serve handles from now on; a command already handed to a task runs with
// the handler copied for it.
void Guard::BindCommandHandler(Handler handler) {
  {
    std::unique_lock lock(handler_mu_);
    handler_ = std::move(handler);
  }
  launcherlog::Debugf(kComponent, "command handler bound");
}

void Guard::Release() {
  // Makes a repeated call harmless, such as the destructor's after an explicit Release; a caller
  // on another thread waits until the first has finished.
  std::call_once(release_once_, [this] {
    const auto deadline = Clock::now() + timing_.release_wait;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);  // ends the accept loop and every connection
    // Must come before listener_ is closed, or the loop could poll a descriptor number that has
    // since been given to something else.
    if (accept_thread_.joinable()) accept_thread_.join();
    if (listener_ >= 0) ::close(std::exchange(listener_, -1));
    if (started_) RemoveSocket(address_);
    {
      std::unique_lock lock(tasks_mu_);
      closing_ = true;
      // The wait gives up tasks_mu_, which the tasks need to report that they are done. No new
      // task can appear meanwhile, because closing_ is already set.
      tasks_cv_.wait_until(lock, deadline, [&] {
        return std::all_of(tasks_.begin(), tasks_.end(), [](const Task& t) { return t.done->load(); });
      });
      std::erase_if(tasks_, [](Task& t) {
        if (!t.done->load()) return false;  // a handler still busy: the destructor joins it
        t.thread.join();
        return true;
      });
    }
    std::error_code ec;
    if (!marker_path_.empty()) fs::remove(marker_path_, ec);
    // Must stay after the removals: once the lock is free, another process may become primary and
    // create its own marker and socket under the same names, which would then be deleted.
    ReleaseProcessLock(lock_fd_);
    if (started_) launcherlog::Infof(kComponent, "primary instance guard released");
  });
}

// --- both sides ---

core::Result<Acquired> AcquireOrSignal(const fs::path& root, const Command& command, const Timing& timing) {
  // On success the result holds either a guard, which makes this process the primary, or signalled
  // = true once the primary has accepted the command.
  const fs::path misc = root / "launcherdata" / "misc";
  if (auto st = core::MakeDirs(misc, 0700); !st) return core::FailWrap("create misc dir", st.error());
  // The directory guards the socket: owner only, whatever an earlier version left.
  if (::chmod(misc.c_str(), 0700) != 0) return core::Fail(core::Error::FromErrno("create misc dir: chmod", errno));
  Command cmd = command;
  cmd.type = NormalizeType(command.type);

  const fs::path marker_path = misc / std::string(kMarkerFileName);
  const fs::path lock_path = misc / std::string(kLockFileName);
  // Read before Guard::Start replaces the file. The pid only goes into a log record and never
  // decides who is primary. A missing marker is fine, but one that cannot be read ends the start
  // with an error.
  auto marker = ReadMarker(marker_path);
  if (!marker) return core::FailWrap("read legacy instance marker", marker.error());
  launcherlog::Debugf(kComponent, "attempting to acquire process lock path={} command={}", lock_path.string(), cmd.type);
  int lock_fd = TRY(TakeProcessLock(lock_path));

  if (lock_fd >= 0) {
    // Every launcher holds the lock while it runs: a marker left without it is stale, whatever
    // process has its pid by now.
    if (marker->exists) launcherlog::Infof(kComponent, "stale instance marker ignored pid={}", marker->pid);
    auto guard = Guard::Start(root, lock_fd, timing);  // owns the lock from here on
    if (!guard) return core::Fail(guard.error());
    return Acquired{.guard = std::move(*guard)};
  }
  // The other process takes the lock before its socket exists, so the first attempts may find no
  // endpoint; the retries in Deliver bridge that gap.
  switch (Deliver(misc, cmd, timing)) {
    case Delivery::kDelivered:
      return Acquired{.signalled = true};
    case Delivery::kRefused:
      return core::Fail(core::ErrorKind::kProtocol, "the running launcher refused the command");
    case Delivery::kFailed:
      break;
  }
  // The caller gets an error and no guard here, so an unresponsive primary does not lead to a
  // second one beside it.
  return core::Fail(core::ErrorKind::kUnavailable,
                    "another launcher instance owns the process lock but its command endpoint is unavailable");
}

}  // namespace singleinstance
