#include "core/timefmt.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

TEST(RFC3339, FormatsWholeSecondsAndTrimmedFractions) {
  const core::SystemTime base = sys_days{year{2025} / 3 / 14} + hours{9} + minutes{26} + seconds{53};
  struct Case {
    nanoseconds extra;
    std::string whole, nano;
  } cases[] = {
      {0ns, "2025-03-14T09:26:53Z", "2025-03-14T09:26:53Z"},
      {123400000ns, "2025-03-14T09:26:53Z", "2025-03-14T09:26:53.1234Z"},
      {1ns, "2025-03-14T09:26:53Z", "2025-03-14T09:26:53.000000001Z"},
  };
  for (const auto& c : cases) {
    const auto t = base + duration_cast<core::SystemTime::duration>(c.extra);
    EXPECT_EQ(core::FormatRFC3339(t), c.whole);
    EXPECT_EQ(core::FormatRFC3339Nano(t), c.nano);
    EXPECT_EQ(core::ParseRFC3339(c.nano).value(), t);
  }
}

TEST(RFC3339, ParsesOffsetsAndRejectsJunk) {
  const auto utc = core::ParseRFC3339("2025-03-14T09:26:53Z").value();
  EXPECT_EQ(core::ParseRFC3339("2025-03-14T12:26:53+03:00").value(), utc);
  EXPECT_EQ(core::ParseRFC3339("2025-03-14t04:26:53-05:00").value(), utc);
  EXPECT_TRUE(core::ParseRFC3339("2262-01-01T00:00:00Z").has_value());
  EXPECT_TRUE(core::ParseRFC3339("1678-01-01T00:00:00Z").has_value());
  for (const char* bad : {"", "2025-03-14", "2025-03-14T09:26:53", "2025-13-14T09:26:53Z", "2025-03-14T09:26:53.Z",
                          "2025-03-14T09:26:53Zjunk",
                          // outside what the clock can hold (about 1677 to 2262): refused, never wrapped
                          "4050-03-14T09:26:53Z", "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z"}) {
    EXPECT_FALSE(core::ParseRFC3339(bad).has_value()) << bad;
  }
}

}  // namespace
