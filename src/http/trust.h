// Which certificate authorities the launcher's HTTPS connections trust. Always the system's
// certificate store. A development build may also trust the development network's own authority,
// named by the explicit setting TAVROLIN_DEV_CA_FILE; a release build refuses that setting and
// trusts the system's store and nothing else. Peer and host-name verification are never turned off,
// and no connection accepts a protocol older than TLS 1.2.
//
//   const http::Trust& trust = http::ProcessTrust();   // decided once per process
//   if (!trust.refused.empty()) log(trust.refused);
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace http {

inline constexpr std::string_view kDevelopmentCAVariable = "TAVROLIN_DEV_CA_FILE";

struct Trust {
  // The development authority's certificates (PEM), trusted besides the system's store; empty in
  // release builds and when the setting is unset.
  std::string development_ca_pem;
  std::string development_ca_file;
  // Why a given setting was not taken (a release build, an unreadable or empty file); "" otherwise.
  std::string refused;
};

// The trust for a build of `channel` ("dev" or "release") given the setting's value ("" when unset);
// `read` returns a file's text.
Trust TrustFor(std::string_view channel, std::string_view ca_file,
               const std::function<core::Result<std::string>(const std::string& path)>& read);
// This process's trust: the build's channel and the environment, decided at the first call.
const Trust& ProcessTrust();

// The certificate (PEM) an HTTPS origin presents, fetched over a connection verified with the
// process's trust; for handing a development authority's host certificate to the web view, which
// cannot be given the authority itself.
core::Result<std::string> PeerCertificate(std::string_view origin, std::chrono::milliseconds timeout);

}  // namespace http
