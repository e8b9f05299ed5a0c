/*
 * Checks the window placement arithmetic against worked numbers, then the error paths of the calls
 * that look a window up by title. The placement cases are pure calculation, while the lookup cases
 * measure elapsed time to tell an immediate failure from one that came after retrying.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "windowstyle/windowstyle.h"

namespace {

using windowstyle::FitWindow;
using windowstyle::Placement;
using windowstyle::WorkArea;

TEST(FitWindowTest, WorkedValues) {
  struct Case {
    const char* name;
    int width, height, dpi;
    WorkArea area;
    Placement want;
  };
  // Sizes scale by dpi / 96 and the result is centred, with halves dropped: at 144 DPI 1010
  // becomes 1515, and (2880 - 1515) / 2 = 682.5 gives x = 682.
  const Case cases[] = {
      {"main at 96 DPI", 1010, 650, 96, {0, 0, 1920, 1040}, {455, 195, 1010, 650}},
      {"main at 144 DPI", 1010, 650, 144, {0, 0, 2880, 1560}, {682, 292, 1515, 975}},
      {"second monitor", 314, 112, 96, {1920, 0, 3840, 1080}, {1920 + 803, 484, 314, 112}},
      // Narrower than the window plus both margins: as wide as the area minus the margins.
      {"narrow work area", 1010, 650, 96, {0, 0, 1000, 1040}, {12, 195, 976, 650}},
      {"narrow at 144 DPI", 1010, 650, 144, {100, 0, 1100, 1040}, {118, 32, 964, 975}},
      // Too small even for the margins: the whole area.
      {"tiny work area", 1010, 650, 96, {0, 0, 20, 20}, {0, 0, 20, 20}},
      {"zero DPI counts as 96", 660, 500, 0, {0, 0, 1920, 1040}, {630, 270, 660, 500}},
  };
  for (const auto& c : cases) {
    auto got = FitWindow(c.width, c.height, c.dpi, c.area);
    // ASSERT rather than EXPECT, because the lines below dereference the result; a failure here
    // also skips the remaining cases.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name << ": got " << got->x << "," << got->y << " " << got->width << "x" << got->height;
  }
}

TEST(FitWindowTest, InvalidSizesAndWorkAreasFail) {
  auto size = FitWindow(0, 650, 96, {0, 0, 1920, 1040});
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().Message(), "invalid window size 0x650");
  // Top and bottom are both 0, so the area has no height.
  auto area = FitWindow(1010, 650, 96, {0, 0, 1920, 0});
  ASSERT_FALSE(area);
  EXPECT_EQ(area.error().Message(), "monitor work area is invalid");
}

TEST(NormalizeFixedWindowTest, InvalidSizeFailsBeforeLookingForTheWindow) {
  const auto start = std::chrono::steady_clock::now();
  auto st = windowstyle::NormalizeFixedWindow("Tavrolin", 0, 650);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid window size 0x650");
  // The time limit shows that the size was rejected without waiting through the lookup retries.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(NormalizeFixedWindowTest, MissingWindowIsNotFoundAfterAllAttempts) {
  // No shell runs in this process, so no window can be found.
  const auto start = std::chrono::steady_clock::now();
  auto st = windowstyle::DisableManualResize("Tavrolin");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "window \"Tavrolin\" not found");
  // Only a lower bound is checked, since sleeps may overrun on a busy machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(79 * windowstyle::kFindPauseMs));
}

}  // namespace
