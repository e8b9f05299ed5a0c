// Errors as values. An Error carries a kind (what a caller may do about it), the text of the
// failed step and an optional wrapped cause; it formats as "step: cause". Results of fallible
// operations are core::Result<T> = std::expected<T, Error> (see result.h).
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace core {

enum class ErrorKind {
  kOther,
  kNotFound,          // a file, key or record does not exist
  kPermission,        // access denied by the system
  kExists,            // the thing to create is already there
  kInvalidArgument,   // the caller's input does not fit
  kCancelled,         // the operation's stop token was triggered
  kTimeout,           // a time limit ran out (network or local)
  kTemporaryNetwork,  // a network failure worth retrying
  kClosed,            // use of a closed connection or service
  kUnavailable,       // a service or facility cannot be reached at all
  kIntegrity,         // a digest, signature or size does not match
  kProtocol,          // a peer answered something that does not fit the protocol
};

std::string_view KindName(ErrorKind kind);

// A fixed error compared by identity ("no stored session" and similar). Declare one as
// `inline constexpr core::Sentinel kNoStoredSession{"no stored session", core::ErrorKind::kNotFound};`
// and create errors from it with Error(kNoStoredSession); test with err.Is(kNoStoredSession).
struct Sentinel {
  std::string_view message;
  ErrorKind kind = ErrorKind::kOther;
};

class Error {
 public:
  Error(ErrorKind kind, std::string message);
  explicit Error(std::string message) : Error(ErrorKind::kOther, std::move(message)) {}
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor): sentinels read as errors

  // "step: cause". The wrapping error keeps the cause's kind unless one is given.
  static Error Wrap(std::string step, Error cause);
  static Error Wrap(std::string step, Error cause, ErrorKind kind);

  // An error from a system call's errno, e.g. FromErrno("open /x", ENOENT) reads
  // "open /x: no such file or directory" and has kind kNotFound.
  static Error FromErrno(std::string step, int errnum);

  // The whole text, causes included.
  const std::string& Message() const { return full_; }
  // Only this error's own step text.
  std::string_view Step() const { return step_; }
  ErrorKind Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind (or is the sentinel).
  bool Is(ErrorKind kind) const;
  bool Is(const Sentinel& sentinel) const;
  // True when this error or a wrapped one came from the errno value.
  bool IsErrno(int errnum) const;
  int Errno() const { return errno_; }

 private:
  ErrorKind kind_;
  std::string step_;
  std::string full_;
  std::shared_ptr<const Error> cause_;
  const Sentinel* sentinel_ = nullptr;
  int errno_ = 0;
};

// errno → kind, used by FromErrno.
ErrorKind KindFromErrno(int errnum);
// strerror text lower-cased at its first letter ("no such file or directory").
std::string ErrnoText(int errnum);

}  // namespace core

template <>
struct fmt::formatter<core::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const core::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
