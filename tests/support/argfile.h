// Reads a Java argument file (java @file) the way the Java launcher does: blanks and line breaks
// separate arguments, single or double quotes keep blanks and "#", a backslash inside quotes
// escapes the next character (n, r, t and f name the control characters; a line break after it
// continues the argument on the next line), a line break ends even a quoted argument, and "#"
// outside quotes starts a comment. The argument-file test checks this reading against a real JVM.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

inline std::vector<std::string> ParseArgFile(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool in_arg = false;
  char quote = 0;
  const auto end_arg = [&] {
    if (in_arg) out.push_back(cur);
    cur.clear();
    in_arg = false;
    quote = 0;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && i + 1 < text.size()) {
        const char n = text[++i];
        switch (n) {
          case 'n': cur += '\n'; break;
          case 'r': cur += '\r'; break;
          case 't': cur += '\t'; break;
          case 'f': cur += '\f'; break;
          case '\n':
          case '\r':  // continued on the next line, its leading blanks skipped
            while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t' || text[i + 1] == '\n' ||
                                           text[i + 1] == '\r' || text[i + 1] == '\f')) {
              ++i;
            }
            break;
          default: cur += n;
        }
      } else if (c == '\n' || c == '\r') {
        end_arg();
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '\r') {
      end_arg();
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
      end_arg();
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_arg = true;
    } else {
      cur += c;
      in_arg = true;
    }
  }
  end_arg();
  return out;
}

}  // namespace testsupport
