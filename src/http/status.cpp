/*
 * Turns the status and headers of an HTTP answer into typed values: an error kind, a wait before
 * retrying, a body length or a byte range. StatusError joins the first two, while the length and
 * range parsers share Position for their numbers. Text that does not parse gives nullopt, the same
 * as an absent header, so callers cannot tell the two apart by the result.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include "core/strings.h"
#include "http/http.h"

namespace http {

core::ErrorKind KindForStatus(int status) {
  using K = core::ErrorKind;
  // The single statuses are tested before the ranges: 429 would otherwise reach the test for 400
  // or more and come out as kProtocol, which is not retried.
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
    // Nine digits are at most 999,999,999 seconds, which fit both stoll and the conversion to
    // milliseconds; a longer run could overflow, so it counts as the cap. "120" gives 120,000 ms,
    // and "90000" is cut to 86,400,000 ms.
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

namespace {

std::optional<int64_t> Position(std::string_view text) {
  const std::string t = core::Trim(text);
  int64_t v = 0;
  // from_chars stops at the first character that is no digit, so the end pointer is compared too:
  // "12x" yields 12 but leaves the x and is refused. A value beyond 64 bits fails through ec.
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || v < 0) return std::nullopt;
  return v;
}

// The text after a case-insensitive "bytes " unit, or nullopt.
std::optional<std::string> AfterUnit(std::string_view value) {
  const std::string v = core::Trim(value);
  if (v.size() < 6 || core::Lower(v.substr(0, 6)) != "bytes ") return std::nullopt;
  return core::Trim(std::string_view(v).substr(6));
}

}  // namespace

std::optional<int64_t> ContentLength(const Headers& headers) {
  if (!headers.Has("content-length")) return std::nullopt;
  return Position(headers.Get("content-length"));
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  const auto rest = AfterUnit(value);
  if (!rest) return std::nullopt;
  const auto slash = rest->find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string_view span = std::string_view(*rest).substr(0, slash);
  const std::string total = core::Trim(std::string_view(*rest).substr(slash + 1));
  const auto dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = Position(span.substr(0, dash));
  const auto last = Position(span.substr(dash + 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange out{*first, *last, -1};
  if (total != "*") {
    const auto t = Position(total);
    // Positions count from zero and last is inclusive, so for "bytes 0-499/500" 500 is the
    // smallest total that passes.
    if (!t || *t <= *last) return std::nullopt;
    out.total = *t;
  }
  return out;
}

std::optional<int64_t> ParseUnsatisfiedRange(std::string_view value) {
  const auto rest = AfterUnit(value);
  if (!rest || !rest->starts_with("*/")) return std::nullopt;
  const auto size = Position(std::string_view(*rest).substr(2));
  if (!size || *size == 0) return std::nullopt;
  return size;
}

}  // namespace http
