#include "core/encoding.h"
#include "core/sha256.h"
#include "core/random.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace {

struct B64Case {
  std::string in;
  core::Base64 variant;
  std::string out;
};

TEST(Base64, EncodesAndDecodesEveryVariant) {
  const std::string bin("\xfb\xff\xfe", 3);
  const B64Case cases[] = {
      {"", core::Base64::kStd, ""},
      {"f", core::Base64::kStd, "Zg=="},
      {"fo", core::Base64::kStd, "Zm8="},
      {"foo", core::Base64::kStd, "Zm9v"},
      {"f", core::Base64::kStdRaw, "Zg"},
      {bin, core::Base64::kStd, "+//+"},
      {bin, core::Base64::kURL, "-__-"},
      {bin + "a", core::Base64::kURL, "-__-YQ=="},
      {bin + "a", core::Base64::kURLRaw, "-__-YQ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::Base64Encode(c.in, c.variant), c.out) << c.out;
    auto back = core::Base64Decode(c.out, c.variant);
    ASSERT_TRUE(back.has_value()) << c.out << ": " << back.error().Message();
    EXPECT_EQ(*back, c.in);
  }
}

TEST(Base64, RejectsTheWrongAlphabetPaddingAndTrailingBits) {
  EXPECT_FALSE(core::Base64Decode("-__-", core::Base64::kStd));
  EXPECT_FALSE(core::Base64Decode("+//+", core::Base64::kURL));
  EXPECT_FALSE(core::Base64Decode("Zg", core::Base64::kStd));     // padding required
  EXPECT_FALSE(core::Base64Decode("Zg==", core::Base64::kStdRaw));  // padding refused
  EXPECT_FALSE(core::Base64Decode("Zh==", core::Base64::kStd));   // non-canonical trailing bits
  EXPECT_FALSE(core::Base64Decode("Z", core::Base64::kStdRaw));
}

TEST(Hex, RoundTripAndErrors) {
  EXPECT_EQ(core::HexEncode(std::string("\x00\xab\x10", 3)), "00ab10");
  EXPECT_EQ(core::HexDecode("00AB10").value(), std::string("\x00\xab\x10", 3));
  EXPECT_FALSE(core::HexDecode("abc"));
  EXPECT_FALSE(core::HexDecode("zz"));
}

TEST(Sha256, KnownVectorsForBytesStreamsAndFiles) {
  EXPECT_EQ(core::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  core::Sha256 h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(h.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  testsupport::TempDir dir;
  const std::string big(3 * 1024 * 1024 + 7, 'x');  // crosses the read block size
  std::ofstream(dir / "f", std::ios::binary) << big;
  auto d = core::Sha256File(dir / "f");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->hex, core::Sha256Hex(big));
  EXPECT_EQ(d->size, big.size());
  EXPECT_TRUE(core::Sha256File(dir / "missing").error().Is(core::ErrorKind::kNotFound));

  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(core::Sha256File(dir / "f", stop.get_token()).error().Is(core::ErrorKind::kCancelled));
}

TEST(Random, BytesDifferAndHexHasTheRightLength) {
  auto a = core::RandomHex(16);
  auto b = core::RandomHex(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(core::ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(core::ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(core::ConstantTimeEqual("abc", "ab"));
}

}  // namespace
