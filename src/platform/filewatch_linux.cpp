// FileReadWatch on inotify and pidfd_open.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fd.h"
#include "platform/filewatch.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

class InotifyWatch final : public FileReadWatch {
 public:
  explicit InotifyWatch(core::Fd fd) : fd_(std::move(fd)) {}

  Outcome Wait(pid_t pid, std::chrono::milliseconds limit) override {
    // The pidfd becomes readable when the process ends and, unlike the bare number, cannot come to
    // mean a later process.
    core::Fd process(int(::syscall(SYS_pidfd_open, pid, 0)));
    if (!process && errno == ESRCH) return Outcome::kExited;
    const auto until = Clock::now() + limit;
    for (;;) {
      // Rounded up, so 0.4 ms left waits 1 ms more instead of counting as timed out.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return Outcome::kTimedOut;
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {process.get(), POLLIN, 0}};
      // Without a pidfd (an old kernel) the process is looked at every 100 ms instead.
      const int timeout = process ? int(std::min<int64_t>(left, 3'600'000)) : int(std::min<int64_t>(left, 100));
      const int n = ::poll(fds, process ? 2 : 1, timeout);
      if (n < 0 && errno != EINTR) return Outcome::kTimedOut;
      // Checked before the exit: when both are ready in one wake-up, the read wins.
      if (n > 0 && (fds[0].revents & POLLIN) && ReadEvents()) return Outcome::kRead;
      if (process && (fds[1].revents & (POLLIN | POLLHUP))) return Outcome::kExited;
      // Signal 0 sends nothing and only tests for existence. EPERM means the process is there, so
      // only ESRCH counts as its end.
      if (!process && ::kill(pid, 0) != 0 && errno == ESRCH) return Outcome::kExited;
    }
  }

 private:
  // True when a close after reading is among the queued events.
  bool ReadEvents() {
    alignas(inotify_event) char buf[4096];
    bool read = false;
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      // The descriptor is non-blocking, so an emptied queue ends the loop with EAGAIN; a blocking
      // one could hang here past the limit.
      if (n <= 0) return read;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->mask & IN_CLOSE_NOWRITE) read = true;
        // Records vary in size: each header is followed by len bytes of name.
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
  }

  core::Fd fd_;
};

}  // namespace

core::Result<std::unique_ptr<FileReadWatch>> FileReadWatch::Start(const std::filesystem::path& file) {
  core::Fd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return core::Fail(core::Error::FromErrno("inotify_init1", errno));
  // Events queue up from this call on, so a read that happens before Wait is called can still be
  // found.
  if (::inotify_add_watch(fd.get(), file.c_str(), IN_CLOSE_NOWRITE) < 0) {
    return core::Fail(core::Error::FromErrno("watch " + file.string(), errno));
  }
  return std::unique_ptr<FileReadWatch>(new InotifyWatch(std::move(fd)));
}

}  // namespace platform
