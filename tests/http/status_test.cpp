#include <gtest/gtest.h>

#include <chrono>

#include "http/http.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(HttpStatus, KindsFollowWhatACallerCanDoAboutTheAnswer) {
  using K = core::ErrorKind;
  const std::pair<int, K> cases[] = {
      {429, K::kRateLimited}, {408, K::kTimeout},          {500, K::kUnavailable},     {503, K::kUnavailable},
      {599, K::kUnavailable}, {401, K::kPermission},       {403, K::kPermission},      {404, K::kNotFound},
      {410, K::kNotFound},    {400, K::kInvalidArgument},  {422, K::kInvalidArgument}, {409, K::kProtocol},
      {416, K::kProtocol},    {200, K::kOther},
  };
  for (const auto& [status, kind] : cases) EXPECT_EQ(http::KindForStatus(status), kind) << status;
}

TEST(HttpStatus, RetryAfterReadsSecondsAndDatesAndRefusesTheRest) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  struct Case {
    const char* value;
    std::optional<milliseconds> wait;
  };
  const Case cases[] = {
      {"120", seconds(120)},
      {"  0 ", milliseconds(0)},
      {"Sun, 06 Nov 1994 08:50:07 GMT", seconds(30)},
      {"Sun, 06 Nov 1994 08:00:00 GMT", milliseconds(0)},  // already past
      {"99999999999999999999", std::chrono::hours(24)},     // capped, not wrapped
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"soon", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(http::ParseRetryAfter(c.value, now), c.wait) << c.value;
}

TEST(HttpStatus, StatusErrorsCarryTheWaitOfA429Or503) {
  http::Headers h;
  h.Set("Retry-After", "42");
  EXPECT_EQ(http::StatusError(429, h, "busy").RetryAfter(), seconds(42));
  EXPECT_EQ(http::StatusError(503, h, "down").RetryAfter(), seconds(42));
  EXPECT_FALSE(http::StatusError(404, h, "gone").RetryAfter());
  EXPECT_EQ(http::StatusError(404, h, "gone").Kind(), core::ErrorKind::kNotFound);
  EXPECT_EQ(http::StatusError(429, {}, "busy").Message(), "busy");
}

}  // namespace
