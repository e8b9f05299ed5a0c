// Inside the http module: puts the process's trust on a libcurl handle.
#pragma once

#include <curl/curl.h>

namespace http::detail {

// TLS 1.2 at least, peer and host verified against the system's store and, when the process trusts
// one, the development authority.
void ApplyTrust(CURL* handle);

}  // namespace http::detail
