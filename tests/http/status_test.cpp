/*
 * Checks how the HTTP layer turns status codes and header text into typed values: an error kind, a
 * wait, a byte range or a length. Most tests walk a table of inputs and expected results and need
 * no server. Text that cannot be read must give an empty optional, so that a caller can tell "not
 * stated" from a real zero.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "http/http.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The rows take both ends of the 5xx range and the codes with a kind of their own. 409 and 416
// stand for the remaining 4xx codes, which become kProtocol, and 200 is no error class at all,
// hence kOther.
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

// The current time is passed in, so date rows have fixed answers: 08:50:07 is 30 seconds after
// 08:49:37. A date in the past gives a wait of zero, not a negative one.
TEST(HttpStatus, RetryAfterReadsSecondsAndDatesAndRefusesTheRest) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  struct Case {
    const char* value;
    // Zero and empty differ: zero means the wait is already over, empty means that the header said
    // nothing usable.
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
  // The same header is present, but a 404 is not a request to come back later, so the wait is
  // dropped.
  EXPECT_FALSE(http::StatusError(404, h, "gone").RetryAfter());
  EXPECT_EQ(http::StatusError(404, h, "gone").Kind(), core::ErrorKind::kNotFound);
  // Without the header the error still carries its message unchanged.
  EXPECT_EQ(http::StatusError(429, {}, "busy").Message(), "busy");
}

}  // namespace

namespace {

// The one reading of a range answer, for every ranged download (resumed updates, archive chunks).
TEST(HttpContentRange, ReadsWhatTheStandardAllowsAndRefusesTheRest) {
  struct Case {
    const char* value;
    // A total of -1 stands for "*", a length the server did not state.
    std::optional<http::ContentRange> want;
  };
  const Case cases[] = {
      {"bytes 100-199/300", http::ContentRange{100, 199, 300}},
      {" BYTES 0-9/*", http::ContentRange{0, 9, -1}},
      {"bytes 0-33554431/*", http::ContentRange{0, 33554431, -1}},
      {"bytes 0-33554431/33554432", http::ContentRange{0, 33554431, 33554432}},
      {"  BYTES  5 - 9 / 100 ", http::ContentRange{5, 9, 100}},
      {"bytes 0-33554431/33554431", std::nullopt},  // the total must exceed the last position
      {"bytes 1-2/0", std::nullopt},
      {"bytes 5-/10", std::nullopt},  // no last position
      {"bytes 9-5/100", std::nullopt},
      {"bytes -1-5/100", std::nullopt},
      {"bytes -5-9/10", std::nullopt},
      {"bytes 0-5", std::nullopt},
      {"bytes 0-5/", std::nullopt},
      {"bytes 0-5/x", std::nullopt},
      {"bytes=0-5/100", std::nullopt},
      {"bytes 0-5-6/100", std::nullopt},
      {"bytes a-5/100", std::nullopt},
      {"bytes 12/30", std::nullopt},
      {"bytes 99999999999999999999-1/5", std::nullopt},
      {"items 0-5/100", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto got = http::ParseContentRange(c.value);
    // Must come before the fields are read: when only one side has a value, this ends the test
    // instead of reading an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first, c.want->first);
    EXPECT_EQ(got->last, c.want->last);
    EXPECT_EQ(got->total, c.want->total);
  }
  // The other form of the header, which names no range but only the total. An ordinary range is
  // refused here, and so is a total of 0.
  const std::pair<const char*, std::optional<int64_t>> unsatisfied[] = {
      {"bytes */300", 300}, {" Bytes */ 42 ", 42},     {"bytes */0", std::nullopt},
      {"bytes 0-1/300", std::nullopt}, {"bytes */x", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [value, want] : unsatisfied) EXPECT_EQ(http::ParseUnsatisfiedRange(value), want) << value;
}

// A stated length is one plain number; anything else counts as no length at all, never as a wrong one.
TEST(HttpContentLength, OnlyOneNonNegativeNumberIsALength) {
  // "10, 10" is refused although both numbers agree, and the twenty nines do not fit into 64 bits.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0},        {" 1234 ", 1234},          {"-1", std::nullopt},  {"+5", std::nullopt},
      {"", std::nullopt}, {"10, 10", std::nullopt}, {"0x10", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    http::Headers h;
    h.Set("Content-Length", value);
    EXPECT_EQ(http::ContentLength(h), want) << value;
  }
  // A missing header gives the same answer as an unreadable one.
  EXPECT_EQ(http::ContentLength(http::Headers{}), std::nullopt);
}

}  // namespace
