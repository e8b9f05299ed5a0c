// The loopback responder on Linux: one thread in poll() over an eventfd (wake-ups), the listening
// socket and every client socket, all non-blocking.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "core/fd.h"
#include "platform/loopback.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A status outside this list gets the neutral "Status", so the status line keeps its three parts.
std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 431: return "Request Header Fields Too Large";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// "METHOD SP target SP HTTP/1.x" from the first line of a head.
std::optional<LoopbackRequest> ParseRequestLine(std::string_view head) {
  // Service passes the head without its closing blank line, so a request without header lines has
  // no line break here; find then gives npos and substr takes the whole text.
  const size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  const size_t a = line.find(' ');
  if (a == std::string_view::npos || a == 0) return std::nullopt;
  // In "GET /cb?code=1 HTTP/1.1" a is 3 and b is 14, so the target is the 10 characters from index
  // 4. Two spaces in a row make b equal a + 1, an empty target, and the line is refused.
  const size_t b = line.find(' ', a + 1);
  if (b == std::string_view::npos || b == a + 1) return std::nullopt;
  const std::string_view version = line.substr(b + 1);
  if (!version.starts_with("HTTP/1.")) return std::nullopt;
  return LoopbackRequest{std::string(line.substr(0, a)), std::string(line.substr(a + 1, b - a - 1))};
}

// Once the thread runs, it alone touches conns_ and listener_, so they need no lock. Other threads
// leave something in answers_, stop_ or close_listener_ and then call Wake(). A connection starts
// as kReading and either gets its reply at once or becomes kHeld; it never goes back.
class Server final : public LoopbackServer {
 public:
  Server(LoopbackServerOptions options, Handler handler, core::Fd listener, core::Fd wake, int port)
      : options_(std::move(options)),
        handler_(std::move(handler)),
        listener_(std::move(listener)),
        wake_(std::move(wake)),
        port_(port),
        started_(Clock::now()) {
    // Started in the body, when every member Loop reads has been initialised. CloseAll stands
    // outside the guard's call, so the sockets are also closed when the guard returns after a
    // failure inside Loop.
    thread_ = std::thread([this] {
      if (options_.guard) {
        options_.guard([this] { Loop(); });
      } else {
        Loop();
      }
      CloseAll();
    });
  }
  ~Server() override { Stop(); }

  int Port() const override { return port_; }

  // Only queues the reply; the server's thread sends it in TakeAnswers. The handler may call this
  // for its own connection, because the queue is read on the next pass, after Service has marked
  // the connection held.
  void Answer(uint64_t connection, LoopbackReply reply) override {
    {
      std::lock_guard lock(mu_);
      answers_.emplace_back(connection, std::move(reply));
    }
    Wake();
  }

  void CloseListener() override {
    // Set before the wake-up, so that the pass it causes sees the flag.
    close_listener_ = true;
    Wake();
  }

  // Must be called from another thread than the server's, since it joins that one. With
  // overlapping calls, join_mu_ lets the first join while the others wait and then find nothing
  // joinable.
  void Stop() override {
    stop_ = true;
    Wake();
    std::lock_guard lock(join_mu_);
    if (thread_.joinable()) thread_.join();
  }

  size_t OpenConnections() const override { return open_.load(); }

 private:
  enum class State { kReading, kHeld };
  struct Conn {
    // Counts up and is not reused, unlike a descriptor number, so a late Answer() for a closed
    // connection cannot reach a newer one.
    uint64_t id;
    core::Fd fd;
    std::string head;
    Clock::time_point accepted;
    // While reading, the accept time plus head_deadline, which arriving bytes do not extend; while
    // held, the time of the decision plus its hold.
    Clock::time_point deadline;
    State state = State::kReading;
    LoopbackReply fallback;
    size_t ignored = 0;
  };

  // The eventfd stays readable until it is read, so a wake-up that falls between the checks in
  // Serve and poll() is not lost: poll() then returns at once. Several wake-ups before that merge
  // into one.
  void Wake() {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  void Loop() {
    Serve();
    TakeAnswers();  // replies already given still go out; then every socket closes
  }

  void Serve() {
    while (!stop_) {
      const auto now = Clock::now();
      if (options_.close_after && now - started_ >= *options_.close_after) close_listener_ = true;
      if (close_listener_ && listener_) {
        listener_.Reset();
        std::erase_if(conns_, [](const Conn& c) { return c.state == State::kReading; });
      }
      // Answers go before deadlines, so a reply that is already queued wins over the fallback of a
      // connection whose time has just run out.
      TakeAnswers();
      ExpireDeadlines(now);
      open_ = conns_.size();
      // The thread can end by itself here; Stop still has to join it.
      if (!listener_ && conns_.empty()) return;  // nothing left to serve

      std::vector<pollfd> fds;
      fds.push_back({wake_.get(), POLLIN, 0});
      const bool listening = bool(listener_);
      if (listening) fds.push_back({listener_.get(), POLLIN, 0});
      const size_t first_conn = fds.size();
      // Built in list order, so entry first_conn + k belongs to the k-th connection; first_conn is
      // 2 with a listener and 1 without.
      for (const Conn& c : conns_) fds.push_back({c.fd.get(), short(POLLIN | POLLRDHUP), 0});

      if (::poll(fds.data(), fds.size(), TimeoutMillis(now)) < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN) {
        // Reading resets the counter; left alone, it would make every later poll() return at once.
        uint64_t n;
        (void)!::read(wake_.get(), &n, sizeof n);
      }
      if (stop_) break;
      // Client sockets first (their indexes are those of the list as polled), then new connections.
      std::vector<uint64_t> ready;
      for (size_t i = first_conn; i < fds.size(); ++i) {
        // Hang-ups and errors count as ready too, and recv in Service finds out which it was. Ids
        // are collected first because Service can remove its connection, which shifts the
        // positions of those behind it.
        if (fds[i].revents != 0) ready.push_back(std::next(conns_.begin(), long(i - first_conn))->id);
      }
      for (uint64_t id : ready) Service(id);
      if (listening && listener_ && (fds[1].revents & POLLIN)) Accept();
    }
  }

  int TimeoutMillis(Clock::time_point now) const {
    auto next = now + 1h;
    if (listener_ && options_.close_after) next = std::min(next, started_ + *options_.close_after);
    for (const Conn& c : conns_) next = std::min(next, c.deadline);
    // Rounded up, because with 0.4 ms left a timeout of 0 would make the loop spin until the
    // deadline; this gives 1. A deadline already past is clamped to 0.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return int(std::clamp<int64_t>(ms, 0, 3'600'000));
  }

  void Accept() {
    for (;;) {
      core::Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) return;  // EAGAIN: no more waiting
      if (conns_.size() >= options_.max_connections) {
        // The oldest connection still sending its head gives way: a client that keeps sockets open
        // without finishing a request cannot keep a real one out. Held connections stay.
        auto oldest = std::find_if(conns_.begin(), conns_.end(), [](const Conn& c) { return c.state == State::kReading; });
        // With every place held, the new connection is turned away and the loop goes on emptying
        // the accept queue.
        if (oldest == conns_.end()) continue;  // fd closes here
        conns_.erase(oldest);
      }
      const auto now = Clock::now();
      // Appending keeps conns_ in order of acceptance, which is why the first kReading entry found
      // above is the oldest.
      conns_.push_back(Conn{.id = next_id_++,
                            .fd = std::move(fd),
                            .head = {},
                            .accepted = now,
                            .deadline = now + options_.head_deadline});
    }
  }

  std::list<Conn>::iterator Find(uint64_t id) {
    return std::find_if(conns_.begin(), conns_.end(), [&](const Conn& c) { return c.id == id; });
  }

  void Service(uint64_t id) {
    auto it = Find(id);
    if (it == conns_.end()) return;
    Conn& c = *it;
    char buf[4096];
    // A bounded number of reads per wake-up, so that one client sending without pause cannot keep
    // the thread from the others.
    for (int reads = 0; reads < 16; ++reads) {
      const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (n == 0) {  // the client went away
        conns_.erase(it);
        return;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        conns_.erase(it);
        return;
      }
      if (c.state == State::kHeld) {  // anything after the head is not looked at, nor much of it
        // Reading goes on while held so that the client's close is noticed and unread bytes do not
        // keep waking poll(). Sixteen full reads of 4096 bytes reach the limit of 65536 exactly;
        // the next byte ends the connection.
        c.ignored += size_t(n);
        if (c.ignored > 64 * 1024) {
          conns_.erase(it);
          return;
        }
        continue;
      }
      c.head.append(buf, size_t(n));
      // Searches the whole head, not just the new piece, since the blank line can be split between
      // two reads.
      if (c.head.find("\r\n\r\n") != std::string::npos) break;
      if (c.head.size() > options_.max_head_bytes) {
        SendAndClose(it, {.status = 431, .body = "Request header too large\n"});
        return;
      }
    }
    if (c.state == State::kHeld) return;
    const size_t end = c.head.find("\r\n\r\n");
    if (end == std::string::npos) return;  // more to come, within the deadline
    // The loop stops at the blank line before it looks at the size. With a limit of 8192, a head
    // of 8000 bytes passes, and the next read may complete it at 9000; that case is refused here.
    if (end > options_.max_head_bytes) {
      SendAndClose(it, {.status = 431, .body = "Request header too large\n"});
      return;
    }
    auto request = ParseRequestLine(std::string_view(c.head).substr(0, end));
    if (!request) {
      SendAndClose(it, {.status = 400, .body = "Bad request\n"});
      return;
    }
    LoopbackDecision decision = handler_(*request, c.id);
    if (!decision.hold) {
      SendAndClose(it, std::move(decision.reply));
      return;
    }
    c.state = State::kHeld;
    // Replaces the head deadline, which would otherwise cut the hold short. A hold of zero expires
    // on the next pass, which sends the fallback.
    c.deadline = Clock::now() + *decision.hold;
    c.fallback = std::move(decision.reply);
    c.head.clear();
    c.head.shrink_to_fit();
  }

  void TakeAnswers() {
    std::deque<std::pair<uint64_t, LoopbackReply>> answers;
    {
      std::lock_guard lock(mu_);
      // Swapped out so that callers of Answer() do not wait for the lock while replies are sent.
      answers.swap(answers_);
    }
    for (auto& [id, reply] : answers) {
      auto it = Find(id);
      // The first answer removes the connection, so a second one for the same id finds nothing and
      // is dropped.
      if (it != conns_.end() && it->state == State::kHeld) SendAndClose(it, std::move(reply));
    }
  }

  void ExpireDeadlines(Clock::time_point now) {
    for (auto it = conns_.begin(); it != conns_.end();) {
      // Taken before the current entry is erased; erasing from a list leaves iterators to its
      // other entries valid.
      auto next = std::next(it);
      if (it->deadline <= now) {
        if (it->state == State::kHeld) {
          SendAndClose(it, std::move(it->fallback));
        } else {
          conns_.erase(it);  // the head did not arrive in time
        }
      }
      it = next;
    }
  }

  // The reply comes by value because it may have been stored in the connection erased at the end,
  // as the fallback is. The iterator is invalid once this returns.
  void SendAndClose(std::list<Conn>::iterator it, LoopbackReply reply) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(Reason(reply.status)) + "\r\n";
    for (const auto& [k, v] : options_.default_headers) out += k + ": " + v + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    if (!reply.body.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    // A few hundred bytes fit in any socket buffer; a client that does not take them loses them.
    size_t sent = 0;
    while (sent < out.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE would
      // end the whole process.
      const ssize_t n = ::send(it->fd.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += size_t(n);
    }
    ::shutdown(it->fd.get(), SHUT_WR);
    conns_.erase(it);
  }

  void CloseAll() {
    conns_.clear();
    listener_.Reset();
    open_ = 0;
  }

  const LoopbackServerOptions options_;
  const Handler handler_;
  core::Fd listener_;
  const core::Fd wake_;
  const int port_;
  const Clock::time_point started_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> close_listener_{false};
  std::atomic<size_t> open_{0};
  std::mutex mu_;
  std::deque<std::pair<uint64_t, LoopbackReply>> answers_;
  std::list<Conn> conns_;  // the thread's own
  uint64_t next_id_ = 1;
  std::mutex join_mu_;
  std::thread thread_;
};

}  // namespace

// The socket is already listening when the thread starts, so clients can connect as soon as this
// returns.
core::Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Start(LoopbackServerOptions options, Handler handler) {
  core::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return core::Fail(core::Error::FromErrno("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return core::Fail(core::Error::FromErrno("listen tcp 127.0.0.1:0", errno));
  }
  if (::listen(fd.get(), 16) != 0) return core::Fail(core::Error::FromErrno("listen tcp 127.0.0.1:0", errno));
  socklen_t len = sizeof addr;
  // Port 0 let the kernel choose, and this call writes the chosen port into addr, in network byte
  // order.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return core::Fail(core::Error::FromErrno("getsockname", errno));
  }
  core::Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return core::Fail(core::Error::FromErrno("eventfd", errno));
  const int port = ntohs(addr.sin_port);
  return std::unique_ptr<LoopbackServer>(
      new Server(std::move(options), std::move(handler), std::move(fd), std::move(wake), port));
}

}  // namespace platform
