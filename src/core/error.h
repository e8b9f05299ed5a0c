// Errors as values. An Error carries a kind (what a caller may do about it), the text of the
// failed step and an optional wrapped cause; it formats as "step: cause". Results of fallible
// operations are core::Result<T> = std::expected<T, Error> (see result.h).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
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
  kRateLimited,       // the peer asked us to slow down (HTTP 429); RetryAfter() says for how long
};

std::string_view KindName(ErrorKind kind);

// A fixed error compared by identity ("no stored session" and similar). Declare one as
// `inline constexpr core::Sentinel kNoStoredSession{"no stored session", core::ErrorKind::kNotFound,
// "no_stored_session"};` and create errors from it with Error(kNoStoredSession); test with
// err.Is(kNoStoredSession). The code, when given, is the error's machine-readable name for the page.
struct Sentinel {
  std::string_view message;
  ErrorKind kind = ErrorKind::kOther;
  std::string_view code = {};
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

  // A machine-readable name of what went wrong, for callers that must tell one failure from another
  // without reading its text: a service's error code ("auth.invalid_credentials") or a sentinel's
  // code ("session_revoked"). The first one found from this error inwards; "" when none.
  std::string_view Code() const;
  Error& WithCode(std::string code) {
    code_ = std::move(code);
    return *this;
  }
  // How long the peer asked us to wait before trying again (a 429's Retry-After), from this error
  // inwards.
  std::optional<std::chrono::milliseconds> RetryAfter() const;
  Error& WithRetryAfter(std::chrono::milliseconds wait) {
    retry_after_ = wait;
    return *this;
  }

 private:
  ErrorKind kind_;
  std::string step_;
  std::string full_;
  std::shared_ptr<const Error> cause_;
  const Sentinel* sentinel_ = nullptr;
  int errno_ = 0;
  std::string code_;
  std::optional<std::chrono::milliseconds> retry_after_;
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
