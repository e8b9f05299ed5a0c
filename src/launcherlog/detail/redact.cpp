#include "launcherlog/detail/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

namespace launcherlog::detail {
namespace {

// Names whose values never reach the log. Multi-word names may be written joined, or with one
// underscore or hyphen at each join.
constexpr std::string_view kNames =
    "access[_-]?token|refresh[_-]?token|mfa[_-]?ticket|recovery[_-]?renewal[_-]?ticket|totp[_-]?code|"
    "recovery[_-]?code|telegram[_-]?code|password|authorization|cookie|email|machineguid|machine[_-]?id";

struct Rule {
  RE2 re;
  std::string rewrite;
};

const std::array<Rule, 5>& Rules() {
  static const std::array<Rule, 5>* rules = [] {
    const std::string names(kNames);
    return new std::array<Rule, 5>{
        // 1: a JSON string member with a sensitive name.
        Rule{RE2("(?i)(\"(?:" + names + ")\"\\s*:\\s*\")[^\"]*(\")"), "\\1<redacted>\\2"},
        // 2: bearer tokens.
        Rule{RE2("(?i)(bearer\\s+)[A-Za-z0-9._~+/=-]+"), "\\1<redacted>"},
        // 3: name=value and name: value pairs.
        Rule{RE2("(?i)(\"?(?:" + names + ")\"?\\s*[:=]\\s*\"?)[^\"\\s,;&]+"), "\\1<redacted>"},
        // 4: sensitive query-string parameters.
        Rule{RE2("(?i)([?&](?:token|access_token|refresh_token|ticket|code|password|key|secret)=)[^&#\\s]+"),
             "\\1<redacted>"},
        // 5: e-mail addresses.
        Rule{RE2("(?i)\\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}\\b"), "<redacted-email>"},
    };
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
      "recoveryrenewalticket"};
  std::string folded;
  folded.reserve(key.size());
  for (char c : key) {
    if (c == '_' || c == '-' || c == ' ') continue;
    folded.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  }
  return std::find(std::begin(kKeys), std::end(kKeys), folded) != std::end(kKeys);
}

}  // namespace launcherlog::detail
