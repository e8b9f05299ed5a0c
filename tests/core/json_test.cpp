#include "core/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Nested(int depth, char open = '[', char close = ']') {
  return std::string(size_t(depth), open) + std::string(size_t(depth), close);
}

TEST(ParseJsonTest, HostileTextIsAnErrorNeverAnExceptionOrACrash) {
  struct Case {
    const char* name;
    std::string text;
    const char* want_in_error;  // nullptr: parses
  };
  const Case cases[] = {
      {"number beyond double", R"({"root": 1e400})", "number overflow"},
      {"negative number beyond double", "[-1e999]", "number overflow"},
      {"nesting of 100000 arrays", Nested(100000), "nesting exceeds the limit of 64 levels"},
      {"nesting of 65 objects", std::string(65, '{') + std::string(65, '}'), "nesting exceeds"},
      {"nesting at the limit", Nested(64), nullptr},
      {"brackets inside strings do not nest", R"(["[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"]"])", nullptr},
      {"escaped quote keeps the string open", "[\"\\\"" + Nested(70) + "\"]", nullptr},
      {"escaped backslash closes the string", "[\"\\\\\", " + Nested(70) + "]", "nesting exceeds"},
      {"three backslashes keep it open", "[\"\\\\\\\"" + Nested(70) + "\"]", nullptr},
      {"invalid UTF-8", "[\"\xff\xfe\"]", "invalid"},
      {"truncated", R"({"a": [1, 2)", "parse error"},
      {"empty", "", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = core::ParseJson(c.text);
    if (c.want_in_error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Message().find(c.want_in_error), std::string::npos) << r.error().Message();
      EXPECT_EQ(r.error().Kind(), core::ErrorKind::kInvalidArgument);
    }
  }
}

TEST(ParseJsonTest, CallerSizeLimitIsCheckedBeforeParsing) {
  EXPECT_TRUE(core::ParseJson(R"({"a":1})", {.max_bytes = 7}).has_value());
  auto r = core::ParseJson(R"({"a":12})", {.max_bytes = 7});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("exceeds the limit of 7 bytes"), std::string::npos);
  EXPECT_FALSE(core::ParseJson(Nested(5), {.max_depth = 4}).has_value());
}

TEST(JsonIntegerTest, NumbersThatDoNotFitAreRefusedNotWrapped) {
  const auto j = core::Json::parse(
      R"({"big": 18446744073709551615, "neg": -1, "frac": 1.5, "whole_float": 2.0, "flag": true, "int": 42,
          "min": -9223372036854775808, "over_int": 2147483648})");
  EXPECT_EQ(core::IntegerAs<int64_t>(j["big"]), std::nullopt);
  EXPECT_EQ(core::IntegerAs<uint64_t>(j["big"]), 18446744073709551615u);
  EXPECT_EQ(core::IntegerAs<uint64_t>(j["neg"]), std::nullopt);
  EXPECT_EQ(core::IntegerAs<int64_t>(j["frac"]), std::nullopt);
  EXPECT_EQ(core::IntegerAs<int64_t>(j["whole_float"]), std::nullopt);
  EXPECT_EQ(core::IntegerAs<int64_t>(j["flag"]), std::nullopt);
  EXPECT_EQ(core::IntegerAs<int>(j["int"]), 42);
  EXPECT_EQ(core::IntegerAs<int64_t>(j["min"]), INT64_MIN);
  EXPECT_EQ(core::IntegerAs<int>(j["over_int"]), std::nullopt);

  int64_t i = 7;
  EXPECT_FALSE(core::ReadInt64(j, "big", i).has_value());
  EXPECT_FALSE(core::ReadInt64(j, "frac", i).has_value());
  EXPECT_EQ(i, 7);
  uint64_t u = 7;
  EXPECT_FALSE(core::ReadUint64(j, "neg", u).has_value());
  EXPECT_TRUE(core::ReadUint64(j, "big", u).has_value());
  EXPECT_EQ(u, 18446744073709551615u);
}

}  // namespace
