/*
 * Feeds fixed texts to a Sanitizer built from a root and a home directory, and checks that both
 * paths turn into placeholders and that credentials are hidden. The table compares whole outputs,
 * so it also pins what must stay unchanged, while the token test only looks for leaks. CleanPath
 * is checked on its own for the path forms it must reduce.
 */
#include "diagnostics/detail/sanitize.h"

#include <gtest/gtest.h>

namespace {

using diagnostics::detail::Sanitizer;

// The root often lies inside the home. Were the home replaced first, /home/bob/.tavrolin/x would
// become <home>/.tavrolin/x and the root would no longer match.
TEST(Sanitizer, ReplacesEverySpellingOfRootThenHome) {
  struct Case {
    std::string name, root, home, text, want;
  } cases[] = {
      {"posix root inside home", "/home/bob/.tavrolin", "/home/bob",
       "log /home/bob/.tavrolin/launcherdata/logs/launcher.log and /home/bob/Downloads",
       "log <launcher-root>/launcherdata/logs/launcher.log and <home>/Downloads"},
      {"root and home given uncleaned", "/home/bob//.tavrolin/", "/home/bob/", "/home/bob/.tavrolin/x /home/bob/y",
       "<launcher-root>/x <home>/y"},
      {"windows spellings", R"(C:\Users\Bob\AppData\Roaming\.tavrolin)", R"(C:\Users\Bob)",
       R"({"root": "C:\\Users\\Bob\\AppData\\Roaming\\.tavrolin\\game", "dl": "C:\\Users\\Bob\\Downloads"})",
       R"({"root": "<launcher-root>\\game", "dl": "<home>\\Downloads"})"},
      {"forward-slash spelling", R"(C:\Users\Bob\.tavrolin)", R"(C:\Users\Bob)",
       "C:/Users/Bob/.tavrolin/runtime C:/Users/Bob/Desktop C:\\Users\\Bob\\.tavrolin\\auth.dat",
       "<launcher-root>/runtime <home>/Desktop <launcher-root>\\auth.dat"},
      {"letter case counts", "/home/bob/.tavrolin", "/home/bob", "/HOME/BOB/.tavrolin", "/HOME/BOB/.tavrolin"},
      {"unknown home", "/data/.tavrolin", "", "/data/.tavrolin/x /home/bob", "<launcher-root>/x /home/bob"},
      {"home at the filesystem root is left out", "/data/.tavrolin", "/", "/data/.tavrolin/x /etc/hosts",
       "<launcher-root>/x /etc/hosts"},
      {"redaction first", "/r", "/h", R"({"password":"hunter2"} /r/x?token=abc)",
       R"({"password":"<redacted>"} <launcher-root>/x?token=<redacted>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sanitizer(c.root, c.home)(c.text), c.want);
  }
}

TEST(Sanitizer, KeepsNoTokensFromTheLogRules) {
  const Sanitizer sanitize("/r", "/h");
  const std::string text =
      "Authorization: Bearer abc.def-ghi\nurl=https://x/cb?code=zz&refresh_token=rt1 email=bob@example.com "
      "{\"mfa_ticket\": \"mt2\"}";
  const std::string out = sanitize(text);
  // Only the absence of each value is checked, so the wording of the replacements can change
  // without breaking this test.
  for (const char* secret : {"abc.def-ghi", "rt1", "bob@example.com", "mt2"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in " << out;
  }
}

TEST(CleanPath, RemovesRedundantElements) {
  using diagnostics::detail::CleanPath;
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("."), ".");
  EXPECT_EQ(CleanPath("/"), "/");
  // The double slash collapses, "." drops out, "c/.." cancels and the trailing slash goes, which
  // leaves /a/b/d.
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
  // When nothing is left of a relative path the result is ".", not an empty string.
  EXPECT_EQ(CleanPath("a/.."), ".");
}

}  // namespace
