#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "core/strings.h"
#include "http/http.h"

namespace http {

core::ErrorKind KindForStatus(int status) {
  using K = core::ErrorKind;
  if (status == 429) return K::kRateLimited;
  if (status == 408) return K::kTimeout;
  if (status >= 500) return K::kUnavailable;
  if (status == 401 || status == 403) return K::kPermission;
  if (status == 404 || status == 410) return K::kNotFound;
  if (status == 400 || status == 422) return K::kInvalidArgument;
  if (status >= 400) return K::kProtocol;
  return K::kOther;
}

std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  constexpr auto kMaxWait = hours(24);
  const std::string text = core::Trim(value);
  if (text.empty() || text.size() > 64) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    if (text.size() > 9) return duration_cast<milliseconds>(kMaxWait);  // more than 31 years of seconds
    return std::min<milliseconds>(seconds(std::stoll(text)), kMaxWait);
  }
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == static_cast<time_t>(-1)) return std::nullopt;
  const auto wait = duration_cast<milliseconds>(system_clock::from_time_t(at) - now);
  return std::clamp<milliseconds>(wait, milliseconds(0), kMaxWait);
}

core::Error StatusError(int status, const Headers& headers, std::string message) {
  core::Error e(KindForStatus(status), std::move(message));
  if (status == 429 || status == 503) {
    if (auto wait = ParseRetryAfter(headers.Get("retry-after"), std::chrono::system_clock::now())) {
      e.WithRetryAfter(*wait);
    }
  }
  return e;
}

}  // namespace http
