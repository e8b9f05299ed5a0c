/*
 * Turns untrimmed text into an OpenRequest or nothing. ParseURL checks the scheme and length,
 * SplitLink cuts the link into host and query, and normalizeToken reduces the values found there
 * to plain tokens. ParseArgs runs ParseURL over the arguments until one gives a result. Nothing is
 * kept between calls, and a result may still have empty tokens, so callers need Valid before
 * acting on it.
 */
#include "protocol/protocol.h"

#include <glib.h>

#include "core/encoding.h"
#include "core/strings.h"
#include "launcherlog/launcherlog.h"

namespace protocol {
namespace {

using core::QueryValue;

// The host has its percent escapes resolved; the query is still as written in the link.
struct Parsed {
  std::string host;
  std::string query;
};

// The parts of a tavrolin:// link the launcher reads. Refuses what no URL parser would accept:
// control characters, a broken escape in the host, a port that is not a number.
core::Result<Parsed> SplitLink(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return core::Fail(core::ErrorKind::kInvalidArgument, "invalid control character in URL");
  }
  std::string_view rest = text.substr(kScheme.size() + 3);
  const size_t fragment = rest.find('#');
  // Cut first, so that a "?" inside the fragment is not taken for the start of the query.
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  const size_t host_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, host_end);
  Parsed p;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) p.query = std::string(rest.substr(q + 1));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // A bracketed IPv6 address has colons of its own, so an authority containing "]" skips the port
  // check.
  if (const size_t colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    for (char c : authority.substr(colon + 1)) {
      if (c < '0' || c > '9') {
        return core::Fail(core::ErrorKind::kInvalidArgument,
                          "invalid port \"" + std::string(authority.substr(colon)) + "\" after host");
      }
    }
  }
  if (authority.find('%') != std::string_view::npos) {
    auto host = core::QueryUnescape(authority);
    if (!host) return core::Fail(core::ErrorKind::kInvalidArgument, "invalid URL escape in host");
    p.host = *host;
  } else {
    p.host = std::string(authority);
  }
  return p;
}

}  // namespace

core::Json ToJson(const OpenRequest& r) {
  return core::Json{{"url", r.url}, {"target", r.target}, {"server_code", r.server_code}};
}

// For " /My Server!/ " the trimming leaves "My Server!", lower-casing gives "my server!", and
// dropping the blank and the mark gives "myserver". Text of blanks and slashes alone gives an
// empty token.
std::string normalizeToken(std::string_view text) {
  std::string s = core::Trim(text);
  const size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return "";
  s = s.substr(b, s.find_last_not_of('/') - b + 1);
  // The GLib calls below step by whole characters and need valid UTF-8; on broken bytes they could
  // run past the end.
  if (!g_utf8_validate(s.data(), gssize(s.size()), nullptr)) {
    // Not text: keep only the ASCII characters that would survive anyway.
    std::string ascii;
    for (char c : s) {
      if (static_cast<unsigned char>(c) < 0x80) ascii.push_back(c);
    }
    s = ascii;
  }
  gchar* lower = g_utf8_strdown(s.data(), gssize(s.size()));
  std::string out;
  for (const gchar* p = lower; *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (!(g_unichar_isalpha(c) || g_unichar_isdigit(c) || c == '_' || c == '-')) continue;
    const size_t len = size_t(g_utf8_next_char(p) - p);
    // Counted after lower-casing, which can change a character's length. With 63 bytes taken, a
    // two-byte letter would make 65, so the token ends there.
    if (out.size() + len > kMaxTokenBytes) break;
    out.append(p, len);
  }
  g_free(lower);
  return out;
}

std::optional<OpenRequest> ParseURL(std::string_view raw) {
  const std::string text = core::Trim(raw);
  if (text.empty()) return std::nullopt;
  const std::string prefix = std::string(kScheme) + "://";
  // Other schemes are passed over silently, since ParseArgs tries every argument; warnings are for
  // texts that do carry this scheme, in upper or lower case.
  if (!core::Lower(std::string_view(text).substr(0, prefix.size())).starts_with(prefix)) return std::nullopt;
  if (text.size() > kMaxLinkBytes) {
    launcherlog::Warnf("protocol", "protocol URL ignored because it is too long length={} limit={}", text.size(),
                       kMaxLinkBytes);
    return std::nullopt;
  }
  auto parts = SplitLink(text);
  if (!parts) {
    launcherlog::Warnf("protocol", "protocol URL parse failed url={} error={}", launcherlog::SafeURL(text),
                       parts.error());
    return std::nullopt;
  }
  OpenRequest r;
  r.url = text;
  r.target = normalizeToken(QueryValue(parts->query, "target"));
  if (r.target.empty()) r.target = normalizeToken(parts->host);
  r.server_code = normalizeToken(QueryValue(parts->query, "server"));
  if (r.server_code.empty()) r.server_code = normalizeToken(QueryValue(parts->query, "server_code"));
  launcherlog::Write(launcherlog::Level::kInfo, "protocol", "protocol URL parsed",
                     {{"url", launcherlog::SafeURL(text)}, {"target", r.target}, {"server_code", r.server_code}});
  return r;
}

std::optional<OpenRequest> ParseArgs(const std::vector<std::string>& args) {
  // The first link wins even if Valid would refuse it; later arguments are then not read.
  for (const auto& a : args) {
    if (auto r = ParseURL(a)) return r;
  }
  return std::nullopt;
}

bool Valid(const OpenRequest& r) {
  // The comparison is case-sensitive and relies on normalizeToken having lower-cased the target.
  return core::Trim(r.target) == kTargetServerList && !core::Trim(r.server_code).empty();
}

}  // namespace protocol
