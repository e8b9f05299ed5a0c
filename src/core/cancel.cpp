#include "core/cancel.h"

#include <condition_variable>
#include <mutex>

namespace core {

bool SleepFor(const std::stop_token& token, std::chrono::steady_clock::duration d) {
  if (d <= std::chrono::steady_clock::duration::zero()) return !token.stop_requested();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  const auto now = std::chrono::steady_clock::now();
  if (d >= std::chrono::steady_clock::time_point::max() - now) {
    // Longer than the clock can count: until stopped. Without a token that can stop, never return
    // early either, as a wait that returns at once would turn its caller's loop into a spin.
    if (!token.stop_possible()) {
      for (;;) cv.wait_for(lock, std::chrono::hours(24 * 365));
    }
    cv.wait(lock, token, [] { return false; });
  } else {
    cv.wait_until(lock, token, now + d, [] { return false; });
  }
  return !token.stop_requested();
}

}  // namespace core
