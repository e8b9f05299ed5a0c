#include <gtest/gtest.h>

#include <cerrno>

#include "launcherlog/launcherlog.h"

namespace {

using launcherlog::Sanitize;

struct Case {
  std::string in, out;
};

TEST(Sanitize, AppliesTheFiveRulesInOrder) {
  const Case cases[] = {
      // JSON members keep both quotes; a following name:value rule does not eat the quote.
      {R"({"password":"hunter2","user":"bob"})", R"({"password":"<redacted>","user":"bob"})"},
      {R"({"Refresh_Token" : "a b c"})", R"({"Refresh_Token" : "<redacted>"})"},
      {R"({"recovery-renewal_ticket":""})", R"({"recovery-renewal_ticket":"<redacted>"})"},
      // Bearer, then the header value rule takes the word Bearer itself.
      {"Authorization: Bearer abc.DEF-123", "Authorization: <redacted> <redacted>"},
      {"sent bearer xyz~+/= now", "sent bearer <redacted> now"},
      // name=value and name: value pairs, stopping at separators.
      {"access_token=abc&x=1", "access_token=<redacted>&x=1"},
      {"machine-id: 1234abcd, next", "machine-id: <redacted>, next"},
      {"TOTPCODE=123456;rest", "TOTPCODE=<redacted>;rest"},
      {"cookie=a; path=/", "cookie=<redacted>; path=/"},
      // query parameters
      {"GET /cb?code=abc123&state=s1#frag", "GET /cb?code=<redacted>&state=<redacted>#frag"},
      {"https://h/x?Token=t&key=k", "https://h/x?Token=<redacted>&key=<redacted>"},
      // e-mail addresses
      {"user Alice.B+x@mail.example.org signed in", "user <redacted-email> signed in"},
      {"email=bob@x.io", "email=<redacted>"},
      // nothing to do
      {"tokens are fine here: 42", "tokens are fine here: 42"},
      {"password reset requested", "password reset requested"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.out) << c.in;
}

// Secrets that once reached the log through gaps in the rules, and texts whose shape the rules
// must keep (a quoted URL keeps its closing quote, so an args field or a JSON text stays valid).
TEST(Sanitize, ClosesTheGapsSecretsSlippedThrough) {
  const Case cases[] = {
      // transport errors quote the raw URL
      {R"(Get "https://player:hunter2@content.example.org/x": dial tcp: refused)",
       R"(Get "https://content.example.org/x": dial tcp: refused)"},
      {"curl: (7) ftp://u@h.example/f failed", "curl: (7) ftp://h.example/f failed"},
      // query values of the sign-in flows and the launch session
      {"GET /cb?state=s1&code=c1", "GET /cb?state=<redacted>&code=<redacted>"},
      {"/x?renew_token=a&launch_token=b&session_token=c&code_verifier=d&renewal_ticket=e&id_token=f&client_secret=g&page=2",
       "/x?renew_token=<redacted>&launch_token=<redacted>&session_token=<redacted>&code_verifier=<redacted>"
       "&renewal_ticket=<redacted>&id_token=<redacted>&client_secret=<redacted>&page=2"},
      // the same names as JSON members
      {R"({"renew_token":"a","launch_token":"b","state":"c","session_token":"d"})",
       R"({"renew_token":"<redacted>","launch_token":"<redacted>","state":"<redacted>","session_token":"<redacted>"})"},
      {R"({"code_verifier":"a","renewal_ticket":"b","id_token":"c","client_secret":"d"})",
       R"({"code_verifier":"<redacted>","renewal_ticket":"<redacted>","id_token":"<redacted>","client_secret":"<redacted>"})"},
      // headers
      {"X-Launch-Session-Token: 9f8e7d6c", "X-Launch-Session-Token: <redacted>"},
      {"Authorization: Basic dXNlcjpodW50ZXIy", "Authorization: <redacted> <redacted>"},
      {"Cookie: sid=abc; csrf=def", "Cookie: <redacted>"},
      {"Set-Cookie: sid=abc; Path=/; HttpOnly", "Set-Cookie: <redacted>"},
      // a quoted value with blanks goes as a whole
      {R"(password="correct horse battery" user=bob)", R"(password="<redacted>" user=bob)"},
      {R"(password: "correct horse")", R"(password: "<redacted>")"},
      // JSON inside a JSON string
      {R"({"body":"{\"password\":\"hunter2\",\"refresh_token\":\"r 1\",\"user\":\"bob\"}"})",
       R"({"body":"{\"password\":\"<redacted>\",\"refresh_token\":\"<redacted>\",\"user\":\"bob\"}"})"},
      // the query rule stops before a closing quote or an escaped one
      {R"(args=["--url" "https://h/cb?code=abc"])", R"(args=["--url" "https://h/cb?code=<redacted>"])"},
      {R"({"url":"https://h/cb?token=abc"})", R"({"url":"https://h/cb?token=<redacted>"})"},
      // plain words stay readable
      {"game state: running", "game state: running"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.out) << c.in;
  for (const char* key : {"renew_token", "Launch-Token", "session token", "code_verifier", "X-Launch-Session-Token",
                          "client_secret", "id_token", "renewal_ticket"}) {
    testing::internal::CaptureStdout();
    launcherlog::Write(launcherlog::Level::kWarn, "t", "m", {{key, std::string("plain-value")}});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("plain-value"), std::string::npos) << key << ": " << out;
  }
}

TEST(SafeURL, DropsUserInfoAndFragmentAndRedactsQuery) {
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"https://user:pw@api.example.com:8443/v1/x?token=abc&page=2#section",
       "https://api.example.com:8443/v1/x?token=<redacted>&page=2"},
      {" http://127.0.0.1:8000/api/v1 ", "http://127.0.0.1:8000/api/v1"},
      {"tavrolin://server/alpha?ticket=t1", "tavrolin://server/alpha?ticket=<redacted>"},
      {"HTTP://Host/Path", "http://Host/Path"},
      {"not a url password=abc", "not a url password=<redacted>"},
  };
  for (const auto& c : cases) EXPECT_EQ(launcherlog::SafeURL(c.in), c.out) << c.in;
}

TEST(SafeURL, OutputIsBounded) {
  // A link of 20 KB (a hostile page, a broken program) gives a short record, secrets still hidden.
  const std::string long_query = "tavrolin://mcl?token=secret&server=" + std::string(20000, 'a');
  const std::string safe = launcherlog::SafeURL(long_query);
  EXPECT_LE(safe.size(), launcherlog::kMaxSafeURLBytes + std::string_view("\u2026").size());
  EXPECT_TRUE(safe.starts_with("tavrolin://mcl?token=<redacted>&server=aaa")) << safe.substr(0, 80);
  EXPECT_TRUE(safe.ends_with("\u2026"));
  // The cut never splits a character.
  const std::string cyrillic = "https://host/" + [] {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += "ж";
    return s;
  }();
  const std::string cut = launcherlog::SafeURL(cyrillic);
  EXPECT_TRUE(cut.ends_with("ж\u2026")) << cut.substr(cut.size() - 8);
  EXPECT_EQ(launcherlog::SafeURL("https://short.example/x"), "https://short.example/x");
}

TEST(SafeArgs, RedactsFlagValuesClasspathsAndURLs) {
  using V = std::vector<std::string>;
  struct ArgCase {
    V in;
    std::string out;
  } cases[] = {
      {{}, "[]"},
      {{"dev", "--accessToken", "secret"}, R"(["dev" "--accessToken" "<redacted>"])"},
      {{"--Password=hunter2"}, R"(["--Password=<redacted>"])"},
      {{"x", "--token"}, R"(["x" "--token"])"},  // a flag at the end has no value to hide
      {{"-cp", std::string(5000, 'a')}, R"(["-cp" "<classpath:5000 chars>"])"},
      {{"tavrolin://s/a#f", " with space "}, R"(["tavrolin://s/a" " with space "])"},
  };
  for (const auto& c : cases) EXPECT_EQ(launcherlog::SafeArgs(c.in), c.out);
}

TEST(SafeArgs, LongRenderingIsCutAtExactly32000Bytes) {
  const std::string out = launcherlog::SafeArgs({std::string(40000, 'z')});
  EXPECT_EQ(out.size(), 32000u + std::string("\u2026").size());
  EXPECT_TRUE(out.ends_with("\u2026"));
  EXPECT_EQ(out.substr(0, 3), "[\"z");
}

TEST(ErrorKind, ClassifiesByChainThenByMessage) {
  using core::Error;
  using core::ErrorKind;
  struct KindCase {
    Error err;
    std::string kind;
  } cases[] = {
      {Error::Wrap("read settings", Error::FromErrno("open x", ENOENT)), "not_found"},
      {Error::FromErrno("open x", EACCES), "permission"},
      {Error(ErrorKind::kTimeout, "tls handshake timeout"), "timeout"},  // the chain wins over the text
      {Error(ErrorKind::kTemporaryNetwork, "try again"), "temporary_network"},
      {Error("get x: context canceled"), "cancelled"},
      {Error("dial tcp: lookup api.example: no such host"), "dns"},
      {Error("x509: certificate signed by unknown authority"), "tls"},
      {Error("dial tcp 127.0.0.1:1: connect: connection refused"), "connection_refused"},
      {Error("read: connection reset by peer"), "connection_reset"},
      {Error("client.jar: sha256 mismatch"), "integrity"},
      {Error("something else"), "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(launcherlog::ErrorKind(c.err), c.kind) << c.err.Message();
  EXPECT_EQ(launcherlog::ErrorKind(nullptr), "");
}

TEST(NewID, PrefixAndUniqueness) {
  const std::string a = launcherlog::NewID("launch");
  const std::string b = launcherlog::NewID("launch");
  ASSERT_EQ(a.size(), 7u + 12u);
  EXPECT_TRUE(a.starts_with("launch-"));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(launcherlog::NewID("").size(), 12u);
}

}  // namespace
