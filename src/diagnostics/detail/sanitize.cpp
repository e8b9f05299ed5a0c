/*
 * Strips private paths from text bound for the archive. The constructor turns two directories into
 * an ordered list of search texts and placeholders; each call applies the log's redaction first,
 * then runs that list over the result, one full pass per pair.
 */
#include "diagnostics/detail/sanitize.h"

#include "launcherlog/launcherlog.h"

namespace diagnostics::detail {
namespace {

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    // An empty from would hit at pos forever, so AddSpellings keeps empty spellings out of the
    // list.
    const size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

void AddSpellings(std::vector<std::pair<std::string, std::string>>& out, std::string_view raw,
                  std::string_view placeholder) {
  if (raw.empty()) return;
  const std::string cleaned = CleanPath(raw);
  for (std::string spelling : {cleaned, ReplaceAll(raw, "\\", "/"), ReplaceAll(cleaned, "\\", "\\\\")}) {
    if (spelling.empty() || spelling == "." || spelling == "/") continue;
    out.emplace_back(std::move(spelling), std::string(placeholder));
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

Sanitizer::Sanitizer(const std::filesystem::path& root, const std::filesystem::path& home) {
  // The root goes first because it may lie below the home directory: with /home/u replaced first,
  // /home/u/data would no longer match the root.
  AddSpellings(replacements_, root.native(), "<launcher-root>");
  AddSpellings(replacements_, home.native(), "<home>");
}

std::string Sanitizer::operator()(std::string_view text) const {
  std::string out = launcherlog::Sanitize(text);
  for (const auto& [from, to] : replacements_) out = ReplaceAll(out, from, to);
  return out;
}

}  // namespace diagnostics::detail
