// Whether a failed attempt is worth another, decided in one place by the error's kind, so that every
// caller that retries (service requests, downloads, renewals) behaves the same way:
//   - a peer that asked us to slow down (kRateLimited) is waited for as long as it said, up to a cap;
//   - a network failure, a time-out or an unavailable service (5xx) is retried after a growing pause,
//     or after the wait the peer named;
//   - everything else (a refusal, a missing resource, a digest or size mismatch, a cancellation) is
//     final: trying again would give the same answer.
//
//   core::RetryPolicy policy{.max_attempts = 3};
//   for (int attempt = 1;; ++attempt) {
//     auto r = Fetch(stop);
//     if (r) return r;
//     auto next = core::NextRetry(r.error(), attempt, policy);
//     if (!next.retry || !core::SleepFor(stop, next.wait)) return r;
//   }
#pragma once

#include <chrono>

#include "core/error.h"

namespace core {

struct RetryPolicy {
  int max_attempts = 3;                                        // attempts in all, the first included
  std::chrono::milliseconds first_backoff{500};                // before the second attempt; doubles after
  std::chrono::milliseconds max_backoff{std::chrono::seconds(30)};
  // The longest wait a peer may ask for. A longer Retry-After makes the failure final: the caller
  // reports it (with the wait) instead of sleeping through it.
  std::chrono::milliseconds max_retry_after{std::chrono::minutes(2)};
};

enum class RetryClass {
  kFinal,       // the same attempt would fail the same way
  kBackOff,     // worth another attempt after a pause
  kWaitAsTold,  // the peer said when to come back
};

RetryClass ClassifyForRetry(const Error& error);

struct RetryStep {
  bool retry = false;
  std::chrono::milliseconds wait{0};
};

// What to do after `attempts_made` attempts (1 after the first failure) ended in `error`.
RetryStep NextRetry(const Error& error, int attempts_made, const RetryPolicy& policy);

// The policy's own pause after `attempts_made` failed attempts: first_backoff, doubling, capped.
std::chrono::milliseconds Backoff(int attempts_made, const RetryPolicy& policy);

}  // namespace core
