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

// A duration converted to another unit, clamped to the target's range instead of overflowing
// (a wait of 1e10 s does not fit in nanoseconds of steady_clock and would wrap negative).
template <typename To, typename Rep, typename Period>
constexpr To SaturatingCast(std::chrono::duration<Rep, Period> d) {
  const long double v = std::chrono::duration<long double, typename To::period>(d).count();
  if (v >= static_cast<long double>(To::max().count())) return To::max();
  if (v <= static_cast<long double>(To::min().count())) return To::min();
  return std::chrono::duration_cast<To>(d);
}

// Sleeps for the duration or until the token is stopped. Returns false when stopped. A duration
// too long for the clock sleeps until the token is stopped; zero or less returns at once.
bool SleepFor(const std::stop_token& token, std::chrono::steady_clock::duration d);
template <typename Rep, typename Period>
bool SleepFor(const std::stop_token& token, std::chrono::duration<Rep, Period> d) {
  return SleepFor(token, SaturatingCast<std::chrono::steady_clock::duration>(d));
}

}  // namespace core
