// Checking a server's installed game client and its Java runtime against the current manifest and
// the runtime's installation record, and repairing both. Both run under the application's
// maintenance lock; neither uses the bootstrap archive. A damaged runtime counts as one missing file
// (its archive) in the figures.
//
//   auto v = TRY(svc.VerifyClient(stop, "main"));              // changes no client file
//   auto r = svc.RepairClient(stop, "main", on_progress);     // r.result may come with r.status failed
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "launcher/launcher.h"

namespace launcher {

struct ClientVerification {
  std::string server_code;
  std::string release_id;
  uint64_t sequence = 0;
  std::string manifest_sha256;
  int total_files = 0;
  int missing_files = 0;
  int64_t missing_bytes = 0;
  int extra_files = 0;
  // The server's Java runtime matches the record of its installation (or the manifest names none).
  bool runtime_healthy = false;
  bool healthy = false;
};

struct ClientRepairResult : ClientVerification {
  int downloaded_files = 0;
  int64_t downloaded_bytes = 0;
};

// An incomplete repair has both a result and a failed status.
struct RepairOutcome {
  std::optional<ClientRepairResult> result;
  core::Status status;
};

// Trimmed and lower-cased; letters, digits, "_" and "-" only, else "invalid server code".
core::Result<std::string> NormalizeMaintenanceServerCode(std::string_view code);

core::Json ToJson(const ClientVerification& v);
core::Json ToJson(const ClientRepairResult& r);

}  // namespace launcher
