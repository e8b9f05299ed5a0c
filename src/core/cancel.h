// Cancellation: long operations take a std::stop_token and check it between steps. A stopped
// token turns into the "context canceled" error, which tests as ErrorKind::kCancelled.
#pragma once

#include <chrono>
#include <stop_token>

#include "core/result.h"

namespace core {

inline constexpr Sentinel kCancelled{"context canceled", ErrorKind::kCancelled};

inline Error Cancelled() { return Error(kCancelled); }

// Fails with Cancelled() once the token is stopped.
inline Status CheckCancelled(const std::stop_token& token) {
  if (token.stop_requested()) return Fail(Cancelled());
  return Ok();
}

// Sleeps for the duration or until the token is stopped. Returns false when stopped.
bool SleepFor(const std::stop_token& token, std::chrono::steady_clock::duration d);

}  // namespace core
