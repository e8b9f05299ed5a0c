// Diagnostics export: packs the launcher's logs, settings and state files into one ZIP archive
// under launcherdata/diagnostics that the player can hand to support. Every text is passed through
// the log's redaction rules and has the data root and the home directory replaced by
// "<launcher-root>" and "<home>" first; the archive is built under a temporary name and published
// only when complete. The application object creates one Service and calls Export on request:
//
//   diagnostics::Service service({.root = root, .version = std::string(buildconfig::kLauncherVersion),
//                                 .home = platform::HomeDir().value_or("")});
//   auto result = service.Export();   // result->path, result->file_count, result->total_bytes
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace diagnostics {

struct Options {
  std::filesystem::path root{};   // the launcher data root
  std::string version{};          // the launcher version
  std::filesystem::path home{};   // the user's home directory; empty when it cannot be determined
  // The clock for the archive's name and creation time; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now{};
  // The log session identifier for the metadata; launcherlog::SessionID when empty.
  std::function<std::string()> session_id{};
};

struct Result {
  std::filesystem::path path{};  // the published archive
  int64_t file_count = 0;      // included files plus the metadata entry
  int64_t total_bytes = 0;     // uncompressed size of all entries, metadata included

  bool operator==(const Result&) const = default;
};

// {"path", "fileCount", "totalBytes"}: the record the front end receives.
core::Json ToJson(const Result& result);

// Size limits of the archive's contents.
inline constexpr int64_t kMaxFileBytes = 5242880;    // a larger source file is skipped
inline constexpr int64_t kMaxTotalBytes = 25165824;  // sanitised contents of all included files

class Service {
 public:
  explicit Service(Options options);

  // Writes launcherdata/diagnostics/tavrolin-diagnostics-YYYYMMDD-HHMMSS.zip (UTC), replacing an
  // archive of the same second. Unreadable, oversized or over-limit sources are listed in the
  // metadata's "skipped" and never fail the export; on failure no partial archive is left behind.
  core::Result<Result> Export() const;

 private:
  std::filesystem::path root_;
  std::string version_;
  std::filesystem::path home_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::function<std::string()> session_id_;
};

}  // namespace diagnostics
