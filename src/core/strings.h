// Small text helpers shared by every module: ASCII white-space trimming and case folding, and
// reading environment variables.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace core {

inline constexpr std::string_view kSpace = " \t\n\v\f\r";

inline std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

inline bool IsBlank(std::string_view s) { return s.find_first_not_of(kSpace) == std::string_view::npos; }

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

inline std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

// A game profile UUID in the 8-4-4-4-12 form with hexadecimal digits of either case (blanks around
// allowed), and not the all-zero UUID.
inline bool IsGameUUID(std::string_view text) {
  const std::string s = Trim(text);
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return s != "00000000-0000-0000-0000-000000000000";
}

// The variable's value, or "" when it is unset.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace core
