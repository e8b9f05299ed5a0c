// A move-only owner of a POSIX file descriptor. Close() reports the close error; the destructor
// closes silently (use Close() where the outcome matters, e.g. after writing).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/result.h"

namespace core {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  Status Close(std::string step = "close") {
    if (fd_ < 0) return Ok();
    if (::close(std::exchange(fd_, -1)) != 0) return Fail(Error::FromErrno(std::move(step), errno));
    return Ok();
  }

 private:
  int fd_ = -1;
};

}  // namespace core
