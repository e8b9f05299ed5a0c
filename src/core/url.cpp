/*
 * Splits URL text into its parts and decides whether a URL is acceptable as a service endpoint.
 * ParseURL rejects bad characters over the whole text first, then cuts from the outside in:
 * fragment, query, scheme, authority, and finally user, host and port. It keeps only flags for
 * user, query and fragment, which CheckEndpoint uses to refuse them. CheckEndpoint then combines
 * the parse with the loopback and domain tests and reports the first rule that fails.
 */
#include "core/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/strings.h"

namespace core {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Status CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and fail the test
    // below; as unsigned values they pass.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f) return Fail(ErrorKind::kInvalidArgument, "invalid character in URL");
    if (c == '%') {
      // Both digits must lie inside the text, so a trailing "%4" is refused as well as "%zz".
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(ErrorKind::kInvalidArgument, "invalid URL escape");
      }
    }
  }
  return Ok();
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string URL::HostPort() const {
  // A colon in the host can only be written unambiguously inside brackets, since the port is also
  // set off by a colon: "::1" with port "80" gives "[::1]:80".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

std::string URL::String() const {
  if (!opaque.empty()) return scheme + ":" + opaque;
  return scheme + "://" + HostPort() + path;
}

Result<URL> ParseURL(std::string_view text) {
  RETURN_IF_ERROR(CheckEscapes(text));
  URL u;
  std::string_view rest = text;
  // The fragment is cut before the query is looked for, because a "?" after "#" belongs to the
  // fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  // A scheme ends at the first ":" that comes before any "/".
  if (auto colon = rest.find(':'); colon != std::string_view::npos && rest.substr(0, colon).find('/') == std::string_view::npos) {
    const std::string_view scheme = rest.substr(0, colon);
    // An empty scheme fails here too, so text such as ":80/x" is an error and not a relative
    // reference.
    if (!ValidScheme(scheme)) return Fail(ErrorKind::kInvalidArgument, "missing protocol scheme");
    u.scheme = std::string(scheme);
    rest = rest.substr(colon + 1);
    // Without a slash after the colon there is no authority to parse: "localhost:80" yields scheme
    // "localhost" and opaque "80", which CheckEndpoint reports as not absolute.
    if (!rest.starts_with("/")) {
      u.opaque = std::string(rest);
      return u;
    }
  }
  if (!rest.starts_with("//")) {
    u.path = std::string(rest);
    return u;
  }
  rest = rest.substr(2);
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  // The last "@" ends the user part, so "a@b@c" has host "c"; a search from the front would take
  // "b@c" as the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_user = true;
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  // Brackets are handled before the search for a port, because the colons inside an IPv6 literal
  // do not separate one.
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(ErrorKind::kInvalidArgument, "missing ']' in host");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(ErrorKind::kInvalidArgument, "invalid port after host");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    u.host = std::string(authority.substr(0, colon));
    port = authority.substr(colon + 1);
  } else {
    u.host = std::string(authority);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(ErrorKind::kInvalidArgument, "invalid port");
  }
  if (port.size() > 5) return Fail(ErrorKind::kInvalidArgument, "invalid port");
  u.port = std::string(port);
  // Refusing "%" keeps escaped host names and IPv6 zone suffixes out, so later comparisons see the
  // host in plain form.
  for (char c : u.host) {
    if (c == '/' || c == '\\' || c == '%' || c == '[' || c == ']') {
      return Fail(ErrorKind::kInvalidArgument, "invalid character in host name");
    }
  }
  return u;
}

bool IsPathPiece(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = Lower(Trim(host));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kLoop6, 16) == 0) return true;
    return std::memcmp(buf, kMapped, 12) == 0 && buf[12] == 127;  // ::ffff:127.x.y.z
  }
  return false;
}

bool HostInDomains(std::string_view host, std::span<const std::string_view> domains) {
  std::string h = Lower(Trim(host));
  while (h.ends_with(".")) h.pop_back();  // "mojang.com." names the same host
  for (std::string_view d : domains) {
    const std::string dom = Lower(d);
    if (dom.empty()) continue;
    // The character before the suffix must be a dot: for domain "foo.test", "api.foo.test" has one
    // at index 12-8-1=3 and matches, while "myfoo.test" has "y" at index 1 and does not.
    if (h == dom || (h.size() > dom.size() && h.ends_with(dom) && h[h.size() - dom.size() - 1] == '.')) return true;
  }
  return false;
}

// The caller trims the text first, since a blank at either end makes the parse fail. out is
// written only for kOk and parse_error only for kInvalid; either may be null.
EndpointCheck CheckEndpoint(std::string_view trimmed, std::span<const std::string_view> denied_domains, URL* out,
                            Error* parse_error) {
  auto u = ParseURL(trimmed);
  if (!u) {
    if (parse_error) *parse_error = u.error();
    return EndpointCheck::kInvalid;
  }
  if (u->scheme.empty() || u->host.empty() || !u->opaque.empty()) return EndpointCheck::kNotAbsolute;
  if (u->has_user || u->has_query || u->has_fragment) return EndpointCheck::kUnsupportedComponents;
  const std::string scheme = Lower(u->scheme);
  // Plain http is tolerated only when the traffic stays on this machine. The scheme is lowered for
  // the comparison because ParseURL keeps it as written.
  if (scheme != "https" && !(scheme == "http" && IsLoopbackHost(u->host))) return EndpointCheck::kInsecure;
  if (HostInDomains(u->host, denied_domains)) return EndpointCheck::kDenied;
  if (out) *out = std::move(*u);
  return EndpointCheck::kOk;
}

}  // namespace core
