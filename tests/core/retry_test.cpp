#include "core/cancel.h"
#include "core/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr core::Sentinel kRevoked{"session revoked", core::ErrorKind::kPermission, "session_revoked"};

TEST(ErrorCode, TheInnermostNamedFailureIsFoundThroughWrapsUnlessAnOuterOneNamesItself) {
  core::Error inner(kRevoked);
  EXPECT_EQ(core::Error::Wrap("load user", core::Error::Wrap("refresh", inner)).Code(), "session_revoked");
  core::Error service(core::ErrorKind::kRateLimited, "slow down");
  service.WithCode("auth.rate_limited").WithRetryAfter(seconds(30));
  core::Error wrapped = core::Error::Wrap("sign in", service);
  EXPECT_EQ(wrapped.Code(), "auth.rate_limited");
  EXPECT_EQ(wrapped.RetryAfter(), milliseconds(30000));
  core::Error renamed = core::Error::Wrap("outer", inner);
  renamed.WithCode("outer_code");
  EXPECT_EQ(renamed.Code(), "outer_code");
  EXPECT_EQ(core::Error("plain").Code(), "");
  EXPECT_FALSE(core::Error("plain").RetryAfter());
}

TEST(Retry, TheKindDecidesAndAPeersWaitWinsUpToTheCap) {
  const core::RetryPolicy policy{.max_attempts = 4, .first_backoff = milliseconds(100), .max_backoff = milliseconds(250),
                                 .max_retry_after = seconds(60)};
  auto err = [](core::ErrorKind kind, std::optional<milliseconds> wait = std::nullopt) {
    core::Error e(kind, "x");
    if (wait) e.WithRetryAfter(*wait);
    return e;
  };
  struct Case {
    const char* name;
    core::Error error;
    int attempts;
    bool retry;
    milliseconds wait;
  };
  const Case cases[] = {
      {"network failure backs off", err(core::ErrorKind::kTemporaryNetwork), 1, true, milliseconds(100)},
      {"the pause doubles", err(core::ErrorKind::kUnavailable), 2, true, milliseconds(200)},
      {"and is capped", err(core::ErrorKind::kTimeout), 3, true, milliseconds(250)},
      {"attempts run out", err(core::ErrorKind::kUnavailable), 4, false, milliseconds(0)},
      {"a 503 that names its wait", err(core::ErrorKind::kUnavailable, seconds(7)), 1, true, seconds(7)},
      {"429 waits as told", err(core::ErrorKind::kRateLimited, seconds(20)), 1, true, seconds(20)},
      {"429 without a wait backs off", err(core::ErrorKind::kRateLimited), 2, true, milliseconds(200)},
      {"a wait past the cap is final", err(core::ErrorKind::kRateLimited, seconds(61)), 1, false, milliseconds(0)},
      {"a refusal is final", err(core::ErrorKind::kPermission), 1, false, milliseconds(0)},
      {"a missing file is final", err(core::ErrorKind::kNotFound), 1, false, milliseconds(0)},
      {"a digest mismatch is final", err(core::ErrorKind::kIntegrity), 1, false, milliseconds(0)},
      {"a bad answer is final", err(core::ErrorKind::kProtocol), 1, false, milliseconds(0)},
      {"a cancelled transfer is final whatever wraps it",
       core::Error::Wrap("download", core::Cancelled(), core::ErrorKind::kTemporaryNetwork), 1, false, milliseconds(0)},
  };
  for (const auto& c : cases) {
    const auto step = core::NextRetry(c.error, c.attempts, policy);
    EXPECT_EQ(step.retry, c.retry) << c.name;
    EXPECT_EQ(step.wait, c.wait) << c.name;
  }
}

TEST(SleepFor, LongWaitsSaturateInsteadOfReturningAtOnce) {
  EXPECT_EQ(core::SaturatingCast<std::chrono::nanoseconds>(seconds(std::numeric_limits<int64_t>::max())),
            std::chrono::nanoseconds::max());
  EXPECT_EQ(core::SaturatingCast<std::chrono::nanoseconds>(seconds(std::numeric_limits<int64_t>::min())),
            std::chrono::nanoseconds::min());
  EXPECT_EQ(core::SaturatingCast<std::chrono::nanoseconds>(seconds(15)), std::chrono::nanoseconds(15'000'000'000));
  EXPECT_TRUE(core::SleepFor(std::stop_token{}, seconds(0)));
  EXPECT_TRUE(core::SleepFor(std::stop_token{}, seconds(-5)));

  // Each wait must still be running when stopped from outside: a wait that overflowed the clock
  // would have returned at once, and its caller's loop would spin.
  for (const seconds d : {seconds(15), seconds(10'000'000'000), seconds(std::numeric_limits<int64_t>::max())}) {
    std::stop_source src;
    std::atomic<bool> returned{false};
    std::atomic<bool> result{true};
    std::jthread sleeper([&] {
      result = core::SleepFor(src.get_token(), d);
      returned = true;
    });
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(returned.load()) << d.count() << " s returned early";
    src.request_stop();
    sleeper.join();
    EXPECT_FALSE(result.load()) << d.count();
  }
}

}  // namespace
