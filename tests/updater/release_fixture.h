// Signed release documents for the updater tests: a payload as the release process writes it,
// signed with a key made for the test, and the response document that carries it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "api/api.h"
#include "core/encoding.h"
#include "core/json.h"
#include "trust/test_key.h"
#include "updater/updater.h"

namespace testsupport {

inline core::Json ReleasePayload(const std::string& version, uint64_t sequence, const std::string& url,
                                 const std::string& sha256, int64_t size, const std::string& channel = "stable") {
  core::Json p = core::Json::object();
  p["schemaVersion"] = 1;
  p["kind"] = "tavrolin.launcher.release";
  p["channel"] = channel;
  p["version"] = version;
  p["sequence"] = sequence;
  p["publishedAt"] = "2026-12-01T10:00:00Z";
  p["url"] = url;
  p["sha256"] = sha256;
  p["size"] = size;
  return p;
}

// The response document; `mutate` may change it after signing (repeated fields, extra keys).
inline core::Json SignedRelease(const Ed25519TestKey& key, const core::Json& payload) {
  const std::string bytes = core::DumpCompact(payload);
  core::Json d = core::Json::object();
  d["version"] = payload["version"];
  d["url"] = payload["url"];
  d["sha256"] = payload["sha256"];
  d["size"] = payload["size"];
  d["channel"] = payload["channel"];
  d["sequence"] = payload["sequence"];
  d["published_at"] = payload["publishedAt"];
  d["signed_payload"] = core::Base64Encode(bytes, core::Base64::kURLRaw);
  d["signature"] = core::Base64Encode(key.Sign(bytes), core::Base64::kURLRaw);
  d["signature_algorithm"] = "Ed25519";
  return d;
}

// One loopback server for API and content: the capability document naming "/launcher/latest",
// the release document and the artifact at kArtifactPath, both read at every request.
inline constexpr const char* kArtifactPath = "/launcher/releases/stable/1.0.32/Tavrolin";
inline void ServeLauncherRelease(httplib::Server& http, const std::string* release_doc, const std::string* artifact) {
  http.Get("/api/v1/meta/capabilities", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"launcher": {"version_url": "/launcher/latest", "channel": "stable"}})", "application/json");
  });
  http.Get("/api/v1/launcher/latest", [release_doc](const httplib::Request&, httplib::Response& res) {
    res.set_content(*release_doc, "application/json");
  });
  http.Get(kArtifactPath, [artifact](const httplib::Request&, httplib::Response& res) {
    res.set_content(*artifact, "application/octet-stream");
  });
}

// Updater settings for a launcher 1.0.31 installed in `root`, talking to a loopback fake at `base`
// (service API under /api/v1, content at the base) and trusting `key`.
inline updater::Options TestUpdaterOptions(const std::filesystem::path& root, const Ed25519TestKey& key,
                                           const std::string& base) {
  updater::Options o;
  o.target_exe = root / "Tavrolin";
  o.state_dir = root / "launcherdata" / "misc";
  o.release_public_key = key.PublicRaw();
  o.version = "1.0.31";
  o.content_base = base;
  o.allow_plain_content_origin = true;
  o.api_base = base + "/api/v1";
  o.api = api::Client(std::make_shared<api::HTTPTransport>(), std::chrono::seconds(15));
  return o;
}

}  // namespace testsupport
