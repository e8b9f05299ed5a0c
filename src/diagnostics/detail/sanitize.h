// Text sanitising for the diagnostics archive: the log's redaction rules, then every spelling of
// the data root replaced by "<launcher-root>" and every spelling of the home directory by "<home>".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace diagnostics::detail {

// Lexically cleaned path text: no duplicate separators, "." or ".." elements, nor a trailing
// separator; "." for an empty path.
std::string CleanPath(std::string_view path);

class Sanitizer {
 public:
  // The root in three spellings (cleaned; with "/" for each backslash; with each backslash doubled,
  // as inside JSON strings), then the home directory likewise (cleaned; as given with "/" for each
  // backslash; cleaned with doubled backslashes). Empty spellings, "." and a bare "/" are left out:
  // replacing every separator would make the text unreadable without hiding anything.
  Sanitizer(const std::filesystem::path& root, const std::filesystem::path& home);

  std::string operator()(std::string_view text) const;

  const std::vector<std::pair<std::string, std::string>>& Replacements() const { return replacements_; }

 private:
  std::vector<std::pair<std::string, std::string>> replacements_;
};

}  // namespace diagnostics::detail
