#include "core/cancel.h"
#include "core/error.h"
#include "core/result.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

constexpr core::Sentinel kNoStoredSession{"no stored session", core::ErrorKind::kNotFound};
constexpr core::Sentinel kOtherSentinel{"no stored session", core::ErrorKind::kNotFound};

TEST(Error, WrapFormatsStepThenCauseAndKeepsKind) {
  core::Error cause = core::Error::FromErrno("open /x/settings.json", ENOENT);
  core::Error e = core::Error::Wrap("read launcher settings", cause);
  EXPECT_EQ(e.Message(), "read launcher settings: open /x/settings.json: no such file or directory");
  EXPECT_EQ(e.Kind(), core::ErrorKind::kNotFound);
  EXPECT_TRUE(e.Is(core::ErrorKind::kNotFound));
  EXPECT_TRUE(e.IsErrno(ENOENT));
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), cause.Message());
}

TEST(Error, IsLooksThroughTheWholeChainButOnlyForIdentity) {
  core::Error wrapped = core::Error::Wrap("load user", core::Error::Wrap("read", kNoStoredSession), core::ErrorKind::kOther);
  EXPECT_TRUE(wrapped.Is(kNoStoredSession));
  EXPECT_TRUE(wrapped.Is(core::ErrorKind::kNotFound));  // the inner kind is still visible
  EXPECT_EQ(wrapped.Kind(), core::ErrorKind::kOther);
  // Same text, different sentinel: identity, not string matching.
  EXPECT_FALSE(wrapped.Is(kOtherSentinel));
  EXPECT_FALSE(core::Error("no stored session").Is(kNoStoredSession));
}

TEST(Error, CancellationTestsAsCancelledWhenWrapped) {
  std::stop_source src;
  EXPECT_TRUE(core::CheckCancelled(src.get_token()).has_value());
  src.request_stop();
  auto st = core::CheckCancelled(src.get_token());
  ASSERT_FALSE(st.has_value());
  core::Error e = core::Error::Wrap("download client.jar", st.error());
  EXPECT_TRUE(e.Is(core::kCancelled));
  EXPECT_TRUE(e.Is(core::ErrorKind::kCancelled));
  EXPECT_EQ(e.Message(), "download client.jar: context canceled");
}

core::Result<int> Half(int v) {
  if (v % 2 != 0) return core::Fail(core::ErrorKind::kInvalidArgument, "odd value");
  return v / 2;
}
core::Result<int> Quarter(int v) {
  const int h = TRY_WRAP(Half(v), "first half");
  return TRY(Half(h));
}

TEST(Result, TryMacrosPropagateWithContext) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(3).error().Message(), "first half: odd value");
  EXPECT_EQ(Quarter(6).error().Message(), "odd value");
  EXPECT_EQ(Quarter(3).error().Kind(), core::ErrorKind::kInvalidArgument);
}

TEST(Error, SleepForReturnsEarlyWhenStopped) {
  std::stop_source src;
  src.request_stop();
  EXPECT_FALSE(core::SleepFor(src.get_token(), std::chrono::hours(1)));
  EXPECT_TRUE(core::SleepFor(std::stop_token{}, std::chrono::milliseconds(1)));
}

}  // namespace
