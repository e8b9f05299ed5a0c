/*
 * Builds errors as a chain in which each link keeps the text of its own step and shares an
 * immutable cause. Wrapping composes the full text once, up front, while Is, IsErrno, Code and
 * RetryAfter walk from the outermost link inwards and stop at the first match. Errno values enter
 * through FromErrno, which gives them a kind and a text.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace core {

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther: return "other";
    case ErrorKind::kNotFound: return "not_found";
    case ErrorKind::kPermission: return "permission";
    case ErrorKind::kExists: return "exists";
    case ErrorKind::kInvalidArgument: return "invalid_argument";
    case ErrorKind::kCancelled: return "cancelled";
    case ErrorKind::kTimeout: return "timeout";
    case ErrorKind::kTemporaryNetwork: return "temporary_network";
    case ErrorKind::kClosed: return "closed";
    case ErrorKind::kUnavailable: return "unavailable";
    case ErrorKind::kIntegrity: return "integrity";
    case ErrorKind::kProtocol: return "protocol";
    case ErrorKind::kRateLimited: return "rate_limited";
  }
  return "other";
}

Error::Error(ErrorKind kind, std::string message)
    : kind_(kind), step_(message), full_(std::move(message)) {}

// Keeps the address of the sentinel, which Is compares, so the sentinel must outlive the error and
// its copies.
Error::Error(const Sentinel& sentinel)
    : kind_(sentinel.kind), step_(sentinel.message), full_(sentinel.message), sentinel_(&sentinel) {}

Error Error::Wrap(std::string step, Error cause) {
  const ErrorKind kind = cause.kind_;
  return Wrap(std::move(step), std::move(cause), kind);
}

Error Error::Wrap(std::string step, Error cause, ErrorKind kind) {
  Error e(kind, std::string());
  // Has to come before the two moves below, as it reads both step and cause. Step "read /x" over
  // "not a regular file" gives "read /x: not a regular file"; an empty step adds no ": ".
  e.full_ = step.empty() ? cause.full_ : step + ": " + cause.full_;
  e.step_ = std::move(step);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  // Lowers "No such file" to "no such file" but leaves a text that starts with two capitals, such
  // as an acronym.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

ErrorKind KindFromErrno(int errnum) {
  switch (errnum) {
    case ENOENT: case ENOTDIR: return ErrorKind::kNotFound;
    case EACCES: case EPERM: case EROFS: return ErrorKind::kPermission;
    case EEXIST: case ENOTEMPTY: return ErrorKind::kExists;
    case EINVAL: case ENAMETOOLONG: return ErrorKind::kInvalidArgument;
    case ETIMEDOUT: return ErrorKind::kTimeout;
    case ECONNRESET: case ECONNABORTED: case ENETUNREACH: case EHOSTUNREACH: case EAGAIN: case EINTR:
      return ErrorKind::kTemporaryNetwork;
    case EBADF: case EPIPE: return ErrorKind::kClosed;
    case ECONNREFUSED: return ErrorKind::kUnavailable;
    case ECANCELED: return ErrorKind::kCancelled;
    default: return ErrorKind::kOther;
  }
}

Error Error::FromErrno(std::string step, int errnum) {
  Error cause(KindFromErrno(errnum), ErrnoText(errnum));
  cause.errno_ = errnum;
  if (step.empty()) return cause;
  Error e = Wrap(std::move(step), std::move(cause));
  // Wrap leaves errno_ at 0 in the new link, so it is set again for Errno(), which does not look
  // at causes.
  e.errno_ = errnum;
  return e;
}

// A kind replaced while wrapping still counts: kTimeout around kNotFound answers true to both,
// while Kind() gives only kTimeout.
bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

bool Error::Is(const Sentinel& sentinel) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->sentinel_ == &sentinel) return true;
  }
  return false;
}

bool Error::IsErrno(int errnum) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->errno_ == errnum) return true;
  }
  return false;
}

// Within one link its own code wins over the sentinel's. The view points into the error or the
// sentinel's text, so it must not outlive them.
std::string_view Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (!e->code_.empty()) return e->code_;
    if (e->sentinel_ != nullptr && !e->sentinel_->code.empty()) return e->sentinel_->code;
  }
  return {};
}

std::optional<std::chrono::milliseconds> Error::RetryAfter() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->retry_after_) return e->retry_after_;
  }
  return std::nullopt;
}

}  // namespace core
