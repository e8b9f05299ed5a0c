// A strict parser for absolute URLs of the form scheme://[user@]host[:port]/path?query#fragment, and
// the host tests used to vet service endpoints handed to the game (loopback hosts, registered-domain
// membership). Nothing here resolves names or touches the network.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

struct URL {
  std::string scheme;    // as written
  std::string opaque;    // "mailto:x" style text after the scheme without "//"
  bool has_user = false;
  std::string host;      // without brackets for IPv6 literals
  std::string port;      // digits, may be empty
  std::string path;      // escaped form, as written
  bool has_query = false;
  bool has_fragment = false;

  // host[:port], IPv6 literals bracketed again.
  std::string HostPort() const;
  // The URL written out again (scheme://[host]:port/path; user, query and fragment are not kept).
  std::string String() const;
};

// Parses text as a URL. Fails on control characters, blanks, bad percent escapes, a malformed
// scheme, an unterminated IPv6 literal or a non-numeric port. A relative reference parses with an
// empty scheme and host.
Result<URL> ParseURL(std::string_view text);

// "localhost", a name ending in ".localhost", or an address in 127.0.0.0/8 or ::1 (host as given,
// compared in lower case, without port or brackets).
bool IsLoopbackHost(std::string_view host);

// Whether host (lower-cased, no port) equals one of the domains or ends with "." plus one of them.
bool HostInDomains(std::string_view host, std::span<const std::string_view> domains);

// Whether text may stand as one segment of a request path as it is: 1 to 128 characters of
// A-Z, a-z, 0-9, "_" and "-". Identifiers a service hands out are checked with it before they
// become part of a path, so that none can add segments, a query or an escape.
bool IsPathPiece(std::string_view text);

// The checks on an endpoint URL handed to the game, first failing rule wins: it parses; it is
// absolute (scheme and host, no opaque part); no user information, query or fragment; "https", or
// "http" to a loopback host; the host is not in the denied domains.
enum class EndpointCheck { kOk, kInvalid, kNotAbsolute, kUnsupportedComponents, kInsecure, kDenied };
EndpointCheck CheckEndpoint(std::string_view trimmed, std::span<const std::string_view> denied_domains, URL* out,
                            Error* parse_error = nullptr);

}  // namespace core
