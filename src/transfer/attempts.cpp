/*
 * Repeats a piece of work until it succeeds or a limit is met. RunAttempts passes the callback a
 * number counting from 1 and returns the number that succeeded, or a Failure with an error, the
 * reason for giving up and the tries made. StatusFailure builds errors from HTTP statuses, and
 * their kind can steer that retry decision.
 */
#include <algorithm>

#include "core/cancel.h"
#include "transfer/transfer.h"

namespace transfer {

core::Error StatusFailure(int status, const http::Headers& headers, std::string message) {
  core::Error e = http::StatusError(status, headers, std::move(message));
  // 425: the server would not take the request yet; the same request a moment later is fine.
  if (status == 425) return core::Error(core::ErrorKind::kUnavailable, e.Message());
  return e;
}

std::expected<int, Failure> RunAttempts(const std::function<AttemptEnd(int attempt)>& attempt,
                                        const AttemptsOptions& options, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const core::RetryPolicy& policy = options.policy;
  const bool bounded = options.deadline != Clock::time_point{};
  const auto give_up = [](core::Error error, GaveUp why, int n) {
    return std::unexpected(Failure{std::move(error), why, n});
  };
  for (int n = 1;; ++n) {
    // Try n has not run yet, so a stop before the first one reports 0 tries.
    if (stop.stop_requested()) return give_up(core::Cancelled(), GaveUp::kCancelled, n - 1);
    AttemptEnd end = attempt(n);
    if (end.status) return n;
    core::Error error = std::move(end.status).error();
    if (stop.stop_requested()) return give_up(core::Cancelled(), GaveUp::kCancelled, n);
    if (error.Is(core::ErrorKind::kCancelled)) return give_up(std::move(error), GaveUp::kCancelled, n);
    const bool by_kind = end.next == Next::kByKind;
    // The error's class counts only under kByKind; otherwise the callback's own verdict decides.
    if (end.next == Next::kFinal || (by_kind && core::ClassifyForRetry(error) == core::RetryClass::kFinal)) {
      return give_up(std::move(error), GaveUp::kFinal, n);
    }
    if (n >= policy.max_attempts) return give_up(std::move(error), GaveUp::kOutOfAttempts, n);
    std::chrono::milliseconds wait{0};
    const auto told = error.RetryAfter();
    if (end.next != Next::kAgainNow) {
      // A wait the peer asked for wins over our own pause; one longer than we sleep through ends it.
      if (told && *told > policy.max_retry_after) return give_up(std::move(error), GaveUp::kWaitTooLong, n);
      wait = told ? std::max(*told, std::chrono::milliseconds(0)) : core::Backoff(n, policy);
    }
    // With 300 ms left and a wait of 500 ms, it gives up now instead of sleeping past the
    // deadline.
    if (bounded && Clock::now() + wait >= options.deadline) {
      const bool asked = told && end.next != Next::kAgainNow;
      return give_up(std::move(error), asked ? GaveUp::kWaitTooLong : GaveUp::kOutOfTime, n);
    }
    if (options.on_retry) options.on_retry(RetryNotice{n, error, end.next, wait});
    if (!core::SleepFor(stop, wait)) return give_up(core::Cancelled(), GaveUp::kCancelled, n);
  }
}

}  // namespace transfer
