/*
 * Drives transfer::RunAttempts with scripted attempt results instead of a network, so that the
 * number of attempts, the waits between them and the reason for giving up can be compared exactly.
 * The retry table covers failures judged by their kind, by the caller's override and by the limits
 * on attempts and time. A second test stops the loop from another thread during a long pause, and
 * the last one checks which HTTP statuses become retryable errors.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "transfer/transfer.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// An error without a wait leaves the pause to the policy's backoff; with one it carries the pause
// a server asked for.
core::Error Err(core::ErrorKind kind, std::optional<milliseconds> wait = std::nullopt) {
  core::Error e(kind, "x");
  if (wait) e.WithRetryAfter(*wait);
  return e;
}

transfer::AttemptEnd Failed(core::Error e, transfer::Next next = transfer::Next::kByKind) {
  return {core::Fail(std::move(e)), next};
}

const transfer::AttemptEnd kDone{core::Ok()};

// Every attempt's end is scripted; the loop decides what comes next, and says why it stopped.
TEST(RunAttempts, TheFailuresKindDecidesWithinTheAttemptsAndTheTimeLeft) {
  using transfer::GaveUp;
  using transfer::Next;
  // With three attempts there are at most two pauses, 1 ms and then the doubled 2 ms. A wait the
  // error itself names is limited by max_retry_after instead: 20 ms is longer than max_backoff and
  // is still kept whole.
  const core::RetryPolicy policy{.max_attempts = 3, .first_backoff = milliseconds(1), .max_backoff = milliseconds(3),
                                 .max_retry_after = seconds(1)};
  struct Case {
    const char* name;
    std::vector<transfer::AttemptEnd> script;  // the last entry repeats
    int want_attempts;
    std::optional<GaveUp> why;  // nullopt: succeeded
    std::vector<milliseconds> want_waits;
    milliseconds time_left{0};  // 0: no deadline
  };
  // The two deadline cases end for different reasons. A named wait of 900 ms is under the 1 s cap
  // but over the 300 ms left, so it counts as too long a wait. With 1 ms of total time, the
  // policy's own 1 ms pause no longer fits once the first attempt has failed, and that counts as
  // out of time.
  const Case cases[] = {
      {"first attempt succeeds", {kDone}, 1, std::nullopt, {}},
      {"a 503 and a network failure back off, then success",
       {Failed(Err(core::ErrorKind::kUnavailable)), Failed(Err(core::ErrorKind::kTemporaryNetwork)), kDone}, 3,
       std::nullopt, {milliseconds(1), milliseconds(2)}},
      {"a busy server's wait is kept", {Failed(Err(core::ErrorKind::kRateLimited, milliseconds(20))), kDone}, 2,
       std::nullopt, {milliseconds(20)}},
      {"a missing file is asked once", {Failed(Err(core::ErrorKind::kNotFound))}, 1, GaveUp::kFinal, {}},
      {"a digest mismatch is asked once", {Failed(Err(core::ErrorKind::kIntegrity))}, 1, GaveUp::kFinal, {}},
      {"a refusal the caller calls final, whatever its kind",
       {Failed(Err(core::ErrorKind::kUnavailable), Next::kFinal)}, 1, GaveUp::kFinal, {}},
      {"a passing failure of a final kind still backs off",
       {Failed(Err(core::ErrorKind::kProtocol), Next::kAgain), kDone}, 2, std::nullopt, {milliseconds(1)}},
      {"a restart does not wait", {Failed(Err(core::ErrorKind::kProtocol), Next::kAgainNow), kDone}, 2, std::nullopt,
       {milliseconds(0)}},
      {"attempts run out", {Failed(Err(core::ErrorKind::kUnavailable))}, 3, GaveUp::kOutOfAttempts,
       {milliseconds(1), milliseconds(2)}},
      {"a wait past the cap ends it at once", {Failed(Err(core::ErrorKind::kRateLimited, seconds(2)))}, 1,
       GaveUp::kWaitTooLong, {}},
      {"a wait past the deadline ends it at once", {Failed(Err(core::ErrorKind::kRateLimited, milliseconds(900)))}, 1,
       GaveUp::kWaitTooLong, {}, milliseconds(300)},
      {"a pause past the deadline ends it at once", {Failed(Err(core::ErrorKind::kUnavailable))}, 1, GaveUp::kOutOfTime,
       {}, milliseconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<milliseconds> waits;
    int calls = 0;
    // The notice comes after the failed attempt and before the next one, so its number equals the
    // calls made so far. A final failure gives no notice, which is why those cases expect no
    // waits.
    transfer::AttemptsOptions options{.policy = policy, .on_retry = [&](const transfer::RetryNotice& n) {
                                        EXPECT_EQ(n.attempt, calls);
                                        waits.push_back(n.wait);
                                      }};
    // The clock starts here, just before the run, so each case gets its full time however long the
    // earlier ones took.
    if (c.time_left > milliseconds(0)) options.deadline = Clock::now() + c.time_left;
    auto r = transfer::RunAttempts(
        [&](int attempt) {
          EXPECT_EQ(attempt, ++calls);
          // Attempts count from 1. With a script of one entry, attempt 3 reads index min(3, 1) - 1
          // = 0, so the single failure repeats.
          return c.script[std::min(size_t(attempt), c.script.size()) - 1];
        },
        options);
    EXPECT_EQ(calls, c.want_attempts);
    EXPECT_EQ(waits, c.want_waits);
    if (!c.why) {
      ASSERT_TRUE(r.has_value()) << r.error().error.Message();
      // On success the loop returns the number of the attempt that succeeded.
      EXPECT_EQ(*r, c.want_attempts);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().why, *c.why);
      EXPECT_EQ(r.error().attempts, c.want_attempts);
      // Giving up hands back the attempt's own error with its message unchanged.
      EXPECT_EQ(r.error().error.Message(), "x");
    }
  }
}

TEST(RunAttempts, AStopEndsThePauseAndNoFurtherAttemptStarts) {
  std::stop_source stop;
  int calls = 0;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    stop.request_stop();
  });
  const auto start = Clock::now();
  auto r = transfer::RunAttempts(
      [&](int) {
        ++calls;
        return Failed(Err(core::ErrorKind::kUnavailable));
      },
      {.policy = {.max_attempts = 100, .first_backoff = seconds(30)}}, stop.get_token());
  // The first failure starts a 30 s pause and the stop arrives after about 100 ms. A loop that
  // slept through the pause would break the 10 s bound below, and one that went on after the stop
  // would raise the call count to 2.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().why, transfer::GaveUp::kCancelled);
  EXPECT_TRUE(r.error().error.Is(core::ErrorKind::kCancelled));
  EXPECT_EQ(calls, 1);
  EXPECT_LT(Clock::now() - start, seconds(10));
}

TEST(StatusFailure, OnlyAnswersThatMayChangeAreWorthAnotherAttempt) {
  struct Case {
    int status;
    bool retried;
  } cases[] = {{408, true}, {425, true}, {429, true}, {500, true}, {503, true},
               {400, false}, {403, false}, {404, false}, {410, false}, {200, false}, {416, false}};
  for (const auto& c : cases) {
    const core::Error e = transfer::StatusFailure(c.status, {}, "status");
    EXPECT_EQ(core::ClassifyForRetry(e) != core::RetryClass::kFinal, c.retried) << c.status;
  }
  // The header counts in seconds, and its value travels in the error as the wait that the retry
  // loop reads.
  http::Headers busy;
  busy.Set("Retry-After", "7");
  EXPECT_EQ(transfer::StatusFailure(503, busy, "busy").RetryAfter(), seconds(7));
}

}  // namespace
