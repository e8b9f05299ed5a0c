#include "core/retry.h"

#include <algorithm>

namespace core {

RetryClass ClassifyForRetry(const Error& error) {
  if (error.Is(ErrorKind::kCancelled)) return RetryClass::kFinal;
  switch (error.Kind()) {
    case ErrorKind::kRateLimited:
      return RetryClass::kWaitAsTold;
    case ErrorKind::kTemporaryNetwork:
    case ErrorKind::kTimeout:
    case ErrorKind::kUnavailable:
      return RetryClass::kBackOff;
    default:
      return RetryClass::kFinal;
  }
}

std::chrono::milliseconds Backoff(int attempts_made, const RetryPolicy& policy) {
  auto backoff = std::max(policy.first_backoff, std::chrono::milliseconds(0));
  for (int i = 1; i < attempts_made && backoff < policy.max_backoff; ++i) backoff *= 2;
  return std::min(backoff, policy.max_backoff);
}

RetryStep NextRetry(const Error& error, int attempts_made, const RetryPolicy& policy) {
  const RetryClass cls = ClassifyForRetry(error);
  if (cls == RetryClass::kFinal || attempts_made >= policy.max_attempts) return {};
  const auto backoff = Backoff(attempts_made, policy);
  // A wait the peer asked for wins over our own pause (a 503 may say it too); one longer than we
  // are willing to sleep through ends the attempts, and the caller reports it.
  if (auto told = error.RetryAfter()) {
    if (*told > policy.max_retry_after) return {};
    return {true, std::max(*told, std::chrono::milliseconds(0))};
  }
  return {true, backoff};
}

}  // namespace core
