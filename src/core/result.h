// Result<T> is std::expected<T, core::Error>; Status is Result<void>. The TRY macros propagate a
// failure in one line, optionally wrapping it with the failed step:
//
//   auto text = TRY(ReadFile(path));                        // returns the error unchanged
//   auto cfg  = TRY_WRAP(Decode(text), "decode settings");  // returns "decode settings: <cause>"
//   TRY_STATUS(WriteFileAtomic(...), "write settings");     // for Status results
#pragma once

#include <expected>
#include <utility>

#include "core/error.h"

namespace core {

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> FailWrap(std::string step, Error cause) {
  return std::unexpected<Error>(Error::Wrap(std::move(step), std::move(cause)));
}

}  // namespace core

// GNU statement expressions (g++ and clang): evaluate to the value or return the error.
#define TRY(expr)                                                          \
  ({                                                                       \
    auto _try_result = (expr);                                             \
    if (!_try_result) return ::core::Fail(std::move(_try_result).error()); \
    std::move(_try_result).value();                                        \
  })

#define TRY_WRAP(expr, step)                                                         \
  ({                                                                                 \
    auto _try_result = (expr);                                                       \
    if (!_try_result) return ::core::FailWrap((step), std::move(_try_result).error()); \
    std::move(_try_result).value();                                                  \
  })

#define TRY_STATUS(expr, step)                                                       \
  do {                                                                               \
    auto _try_status = (expr);                                                       \
    if (!_try_status) return ::core::FailWrap((step), std::move(_try_status).error()); \
  } while (0)

#define RETURN_IF_ERROR(expr)                                                  \
  do {                                                                         \
    auto _try_status = (expr);                                                 \
    if (!_try_status) return ::core::Fail(std::move(_try_status).error());     \
  } while (0)
