#include "protocol/protocol.h"

#include <gtest/gtest.h>

namespace {

using protocol::OpenRequest;

TEST(ProtocolTest, ParseURL) {
  struct Case {
    std::string text;
    std::optional<OpenRequest> want;
  } cases[] = {
      {"tavrolin://mcl?server=Survival", OpenRequest{"tavrolin://mcl?server=Survival", "mcl", "survival"}},
      {"  TAVROLIN://MCL/?server_code=Sky-Block_2 \n",
       OpenRequest{"TAVROLIN://MCL/?server_code=Sky-Block_2", "mcl", "sky-block_2"}},
      // The query wins over the host; "%20" and "+" decode to a space, which is then dropped.
      {"tavrolin://open?target=MCL&server=a%20b", OpenRequest{"tavrolin://open?target=MCL&server=a%20b", "mcl", "ab"}},
      {"tavrolin://mcl?server=a+b", OpenRequest{"tavrolin://mcl?server=a+b", "mcl", "ab"}},
      // "server" wins over "server_code"; an empty "server" falls back to it; first value counts.
      {"tavrolin://mcl?server_code=b&server=a", OpenRequest{"tavrolin://mcl?server_code=b&server=a", "mcl", "a"}},
      {"tavrolin://mcl?server=&server_code=b", OpenRequest{"tavrolin://mcl?server=&server_code=b", "mcl", "b"}},
      {"tavrolin://mcl?server=x&server=y", OpenRequest{"tavrolin://mcl?server=x&server=y", "mcl", "x"}},
      // A port stays part of the host: the target becomes mcl25565 (rejected later).
      {"tavrolin://mcl:25565?server=x", OpenRequest{"tavrolin://mcl:25565?server=x", "mcl25565", "x"}},
      // Path and fragment are ignored; a "?" in the fragment is not a query.
      {"tavrolin://mcl/a/b?server=x#server=y", OpenRequest{"tavrolin://mcl/a/b?server=x#server=y", "mcl", "x"}},
      {"tavrolin://mcl#?server=x", OpenRequest{"tavrolin://mcl#?server=x", "mcl", ""}},
      // Found even without target or server code.
      {"tavrolin://", OpenRequest{"tavrolin://", "", ""}},
      // A pair with a broken escape is skipped, the next one is used.
      {"tavrolin://mcl?server=%zz&server_code=ok", OpenRequest{"tavrolin://mcl?server=%zz&server_code=ok", "mcl", "ok"}},
      // Letters of any script are kept and lower-cased.
      {"tavrolin://mcl?server=%D0%92%D1%8B%D0%B6%D0%B8%D0%B2%D0%B0%D0%BD%D0%B8%D0%B5",
       OpenRequest{"tavrolin://mcl?server=%D0%92%D1%8B%D0%B6%D0%B8%D0%B2%D0%B0%D0%BD%D0%B8%D0%B5", "mcl", "выживание"}},
      // Not links.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"tavrolin:mcl?server=x", std::nullopt},
      {"https://mcl?server=x", std::nullopt},
      {"xtavrolin://mcl?server=x", std::nullopt},
      // Links no URL parser accepts are reported and dropped.
      {"tavrolin://mcl:port?server=x", std::nullopt},
      {"tavrolin://m%zzcl?server=x", std::nullopt},
      {std::string("tavrolin://mcl?server=a\x01"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = protocol::ParseURL(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) {
      EXPECT_EQ(got->url, c.want->url) << c.text;
      EXPECT_EQ(got->target, c.want->target) << c.text;
      EXPECT_EQ(got->server_code, c.want->server_code) << c.text;
    }
  }
}

TEST(ProtocolTest, OverlongLinksAreNoLinks) {
  // Up to 2 KB a link is read; beyond, it counts as no link at all, and a start with it only
  // brings the running launcher forward.
  const std::string prefix = "tavrolin://mcl?server=survival&pad=";
  const std::string at_limit = prefix + std::string(protocol::kMaxLinkBytes - prefix.size(), 'a');
  const std::string over = at_limit + "a";
  ASSERT_EQ(at_limit.size(), protocol::kMaxLinkBytes);
  auto ok = protocol::ParseURL(at_limit);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->server_code, "survival");
  EXPECT_FALSE(protocol::ParseURL(over).has_value());
  EXPECT_FALSE(protocol::ParseURL(prefix + std::string(16 << 10, 'a')).has_value());
  // Blanks around a link do not count.
  EXPECT_TRUE(protocol::ParseURL("  " + at_limit + "\n").has_value());
  // The next argument may still be a link.
  auto next = protocol::ParseArgs({over, "tavrolin://mcl?server=next"});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->server_code, "next");
}

TEST(ProtocolTest, NormalizeToken) {
  const std::string hundred(100, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {" //Sky-Block_2// ", "sky-block_2"},
      {"a.b c!d", "abcd"},
      {"/", ""},
      {hundred, std::string(64, 'a')},
      // The 64-byte cut never splits a character: 32 two-byte letters fit, the 33rd does not.
      {std::string(33 * 1, 'x') + "я" + std::string(40, 'y'), std::string(33, 'x') + "я" + std::string(29, 'y')},
      {"z" + std::string(40, '\xd0') , "z"},  // not text: only ASCII survives
      {"١٢٣", "١٢٣"},                      // digits of another script
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::normalizeToken(c.in), c.want) << c.in;
  std::string cyr;
  for (int i = 0; i < 40; ++i) cyr += "Ж";
  std::string want;
  for (int i = 0; i < 32; ++i) want += "ж";
  EXPECT_EQ(protocol::normalizeToken(cyr), want);
}

TEST(ProtocolTest, ArgsAndValidity) {
  auto r = protocol::ParseArgs({"--automation", "tavrolin://mcl?server=first", "tavrolin://mcl?server=second"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->server_code, "first");
  EXPECT_FALSE(protocol::ParseArgs({"dev", "tavrolin:mcl"}).has_value());
  EXPECT_FALSE(protocol::ParseArgs({}).has_value());

  struct Case {
    OpenRequest r;
    bool valid;
  } cases[] = {
      {{"", "mcl", "survival"}, true},
      {{"", "mcl25565", "x"}, false},
      {{"", "open", "x"}, false},
      {{"", "mcl", ""}, false},
      {{"", "mcl", "  "}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::Valid(c.r), c.valid) << c.r.target << "/" << c.r.server_code;
  EXPECT_EQ(protocol::ToJson({"u", "mcl", "s"}).dump(), R"({"url":"u","target":"mcl","server_code":"s"})");
}

}  // namespace
