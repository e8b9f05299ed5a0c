#include "launcherlog/detail/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <deque>

namespace launcherlog::detail {
namespace {

// Names whose values never reach the log. Multi-word names may be written joined, or with one
// underscore or hyphen at each join.
constexpr std::string_view kNames =
    "access[_-]?token|refresh[_-]?token|mfa[_-]?ticket|recovery[_-]?renewal[_-]?ticket|totp[_-]?code|"
    "recovery[_-]?code|telegram[_-]?code|password|authorization|cookie|email|machineguid|machine[_-]?id|"
    // Tokens and secrets of the sign-in flows and the launch session.
    "renew[_-]?token|launch[_-]?token|session[_-]?token|code[_-]?verifier|renewal[_-]?ticket|id[_-]?token|"
    "client[_-]?secret";
// Names hidden only as JSON members and query parameters, where they are values of the sign-in
// flows; as plain words ("state: running") they stay readable.
constexpr std::string_view kMemberOnlyNames = "state";
// Query-string parameters whose values never reach the log.
constexpr std::string_view kQueryNames =
    "token|access_token|refresh_token|ticket|code|password|key|secret|renew_token|launch_token|state|"
    "session_token|code_verifier|renewal_ticket|id_token|client_secret";

struct Rule {
  Rule(const std::string& pattern, std::string replacement) : re(pattern), rewrite(std::move(replacement)) {}
  RE2 re;
  std::string rewrite;
};

// RE2 objects do not move: a deque keeps each rule where it was built.
const std::deque<Rule>& Rules() {
  static const std::deque<Rule>* rules = [] {
    const std::string names(kNames);
    const std::string members = names + "|" + std::string(kMemberOnlyNames);
    auto* r = new std::deque<Rule>();
    // User information in a URL ("scheme://user:password@host") is dropped, as SafeURL does.
    r->emplace_back(("(?i)\\b([a-z][a-z0-9+.-]*://)[^\\s/?#@\"]+@"), "\\1");
    // A JSON string member with a sensitive name.
    r->emplace_back(("(?i)(\"(?:" + members + ")\"\\s*:\\s*\")[^\"]*(\")"), "\\1<redacted>\\2");
    // The same inside an escaped JSON text (a JSON document quoted in another one or in an error).
    r->emplace_back(("(?i)(\\\\\"(?:" + members + ")\\\\\"\\s*:\\s*\\\\\")(?:[^\"\\\\]|\\\\[^\"])*(\\\\\")"),
                  "\\1<redacted>\\2");
    // A quoted value after name= or name: may hold blanks; all of it goes.
    r->emplace_back(("(?i)(\"?(?:" + names + ")\"?\\s*[:=]\\s*\")[^\"]*(\")"), "\\1<redacted>\\2");
    // Bearer tokens.
    r->emplace_back(("(?i)(bearer\\s+)[A-Za-z0-9._~+/=-]+"), "\\1<redacted>");
    // Basic credentials of an Authorization header (the word Basic itself goes with the next rule).
    r->emplace_back(("(?i)(authorization\"?\\s*[:=]\\s*\"?\\s*basic\\s+)[A-Za-z0-9._~+/=-]+"), "\\1<redacted>");
    // A Cookie or Set-Cookie header: every cookie of it, not only the first.
    r->emplace_back(("(?i)(\\bcookie\\s*:\\s*)[^\"\\r\\n]+"), "\\1<redacted>");
    // name=value and name: value pairs.
    r->emplace_back(("(?i)(\"?(?:" + names + ")\"?\\s*[:=]\\s*\"?)[^\"\\s,;&]+"), "\\1<redacted>");
    // Sensitive query-string parameters; the value ends before a quote, so a quoted URL keeps its
    // closing quote.
    r->emplace_back(("(?i)([?&](?:" + std::string(kQueryNames) + ")=)[^&#\\s\"\\\\]+"), "\\1<redacted>");
    // E-mail addresses.
    r->emplace_back(("(?i)\\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}\\b"), "<redacted-email>");
    return r;
  }();
  return *rules;
}

// Every rule's pattern in one alternation: most texts match none, and one scan tells.
const RE2& AnyRule() {
  static const RE2* any = [] {
    std::string all;
    for (const Rule& rule : Rules()) {
      if (!all.empty()) all += "|";
      all += "(?:" + rule.re.pattern() + ")";
    }
    return new RE2(all);
  }();
  return *any;
}

const bool kCompiledAtLoad = (Rules(), AnyRule(), true);

}  // namespace

std::string Redact(std::string_view text) {
  (void)kCompiledAtLoad;
  std::string out(text);
  if (!RE2::PartialMatch(out, AnyRule())) return out;
  for (const Rule& rule : Rules()) RE2::GlobalReplace(&out, rule.re, rule.rewrite);
  return out;
}

bool IsSensitiveKey(std::string_view key) {
  static constexpr std::string_view kKeys[] = {
      "email",       "cookie",       "password",     "totpcode",      "machineid",    "mfaticket",
      "accesstoken", "machineguid",  "recoverycode", "refreshtoken",  "telegramcode", "authorization",
      "recoveryrenewalticket", "renewtoken", "launchtoken", "sessiontoken", "codeverifier", "renewalticket",
      "idtoken", "clientsecret", "xlaunchsessiontoken"};
  std::string folded;
  folded.reserve(key.size());
  for (char c : key) {
    if (c == '_' || c == '-' || c == ' ') continue;
    folded.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  }
  return std::find(std::begin(kKeys), std::end(kKeys), folded) != std::end(kKeys);
}

}  // namespace launcherlog::detail
