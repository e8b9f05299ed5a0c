/*
 * Builds the page's content security policy, shortens URLs for logging and limits how often
 * reloads may happen. The first two are pure text functions; the reload budget keeps the times of
 * recent grants between calls.
 */
#include "shell/policy.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "launcherlog/launcherlog.h"

namespace shell {

std::string ContentSecurityPolicy(const std::vector<std::string>& image_origins) {
  // https: already admits every HTTPS image, so added origins matter for other schemes, such as
  // plain http.
  std::string images = "'self' data: blob: https:";
  for (const auto& origin : image_origins) {
    // Only plain origins: anything that could end the directive is left out.
    if (origin.empty() || std::any_of(origin.begin(), origin.end(), [](char c) {
          return c == ';' || c == ',' || c == '\'' || std::isspace(static_cast<unsigned char>(c));
        })) {
      continue;
    }
    images += " " + origin;
  }
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src {}; font-src 'self' data:; "
      "connect-src 'self'; media-src 'self'; worker-src 'self'; frame-src 'none'; child-src 'none'; "
      "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
      images);
}

std::string LoggableURL(std::string_view url) {
  std::string_view trimmed = url;
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) trimmed.remove_prefix(1);
  std::string head;
  // Eleven characters is the length of "javascript:", the longer of the two prefixes tested;
  // lowercasing makes the match ignore case.
  for (char c : trimmed.substr(0, 11)) head.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (head.starts_with("data:")) {
    // Keep the media type when it is a plain one ("data:text/html"), never the content.
    std::string_view rest = trimmed.substr(5);
    // Without a delimiter this is npos, and the min below then caps the type at 64 characters.
    const auto end = rest.find_first_of(";,");
    std::string_view type = rest.substr(0, std::min<std::size_t>(end, 64));
    const bool plain = std::all_of(type.begin(), type.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '+' || c == '-' || c == '.';
    });
    // The count covers the whole input, including trimmed leading characters: "data:text/html,hi"
    // gives "data:text/html (17 bytes)".
    return fmt::format("data:{} ({} bytes)", plain ? type : std::string_view("…"), url.size());
  }
  if (head.starts_with("javascript:")) return fmt::format("javascript: ({} bytes)", url.size());
  return launcherlog::SafeURL(url);
}

// Sliding window over granted times, oldest first, so now must not go backwards between calls.
// Refusals are not stored and don't prolong the wait. With a limit of 2 and a 10 s window, grants
// at 0 and 4 refuse 9 but allow 10, when the first expires.
bool ReloadBudget::Allow(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= window_) recent_.pop_front();
  if (recent_.size() >= limit_) return false;
  recent_.push_back(now);
  return true;
}

}  // namespace shell
