// The control interface of the development network a suite started (its ready file is in
// TAVROLIN_DEVNET_READY): faults, recorded requests, releases.
#pragma once

#include <string>

#include "core/json.h"
#include "http/http.h"

namespace testsupport {

// Calls the control interface named by the network's ready file; null when the call fails or its
// answer is not JSON.
inline core::Json DevnetControl(const core::Json& ready, const std::string& method, const std::string& path,
                                const core::Json& body = nullptr) {
  http::Request req{.method = method, .url = ready["control_url"].get<std::string>() + "/control" + path};
  req.headers.Set("Authorization", "Bearer " + ready["control_token"].get<std::string>());
  if (!body.is_null()) {
    req.headers.Set("Content-Type", "application/json");
    req.body = core::DumpCompact(body);
  }
  auto resp = http::Client().Do(req);
  if (!resp) return nullptr;
  return core::ParseJson(resp->body).value_or(nullptr);
}

}  // namespace testsupport
