// Launcher-wide preferences (launcherdata/settings.json), one client record per game server
// (launcherdata/client-settings/<server>.json) and the bounds of the game's memory slider, worked
// out once per process from the machine's physical memory. Every read normalises what it finds and
// every write is atomic. The application object owns one Service for the data root:
//
//   settings::Service service(root, platform::PhysicalMemoryBytes);
//   auto client = service.LoadClientSettings("Survival");   // file client-settings/survival.json
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/result.h"

namespace settings {

// A default-constructed record holds the defaults.
struct LauncherSettings {
  std::string theme = "dark";
  std::string language = "ru";
  bool developer_mode = false;
  std::string game_launch_behavior = "default";  // "default", "tray" or "close"

  bool operator==(const LauncherSettings&) const = default;
};

struct ClientSettings {
  std::string server_code{};
  int64_t memory_mb = 0;  // mebibytes; a new record gets MemoryLimits::recommended_memory_mb
  bool fullscreen = false;
  bool auto_connect = true;

  bool operator==(const ClientSettings&) const = default;
};

// Computed from physical memory, never stored; all values in mebibytes.
struct MemoryLimits {
  int64_t total_memory_mb = 0;
  int64_t recommended_memory_mb = 0;
  int64_t minimum_memory_mb = 0;
  int64_t maximum_memory_mb = 0;
  int64_t slider_step_mb = 0;

  bool operator==(const MemoryLimits&) const = default;
};

// The three records with the JSON keys of the files; the front end receives the same keys.
core::Json ToJson(const LauncherSettings& s);
core::Json ToJson(const ClientSettings& s);
core::Json ToJson(const MemoryLimits& m);

// Reads the members present in `json` over `record`: missing members (and null values) keep what
// the record holds, unknown members are ignored, a member of the wrong type fails.
core::Status DecodeInto(const core::Json& json, LauncherSettings& record);
core::Status DecodeInto(const core::Json& json, ClientSettings& record);

// Trimmed and lower-cased; unknown values fall back to the defaults.
LauncherSettings NormalizeLauncherSettings(const LauncherSettings& s);

inline constexpr core::Sentinel kInvalidServerCode{"invalid server code", core::ErrorKind::kInvalidArgument};

// Trimmed and lower-cased; non-empty and only letters, digits, "_" and "-", else kInvalidServerCode.
core::Result<std::string> NormalizeServerCode(std::string_view code);

// The slider bounds for a machine with `total_mb` of physical memory (at least 1024).
settings::MemoryLimits ComputeMemoryLimits(int64_t total_mb);

// Installed physical memory in bytes. The error's text names the system call that failed
// (for example "sysinfo: <system error>").
using PhysicalMemoryFunc = std::function<core::Result<uint64_t>()>;

class Service {
 public:
  Service(std::filesystem::path root, PhysicalMemoryFunc physical_memory);

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::filesystem::path LauncherSettingsPath() const;  // <root>/launcherdata/settings.json
  std::filesystem::path ClientSettingsDir() const;     // <root>/launcherdata/client-settings

  // A missing file gives the defaults (the file is not created). An unreadable or malformed file
  // fails with "read launcher settings: <cause>"; callers that want to go on use the defaults
  // (LauncherSettings{}). Switches the log's debug level to developer mode.
  core::Result<LauncherSettings> LoadLauncherSettings() const;
  // Returns the normalised record as written.
  core::Result<LauncherSettings> SaveLauncherSettings(const LauncherSettings& s) const;
  // Overwrites the file with the defaults and returns them.
  core::Result<LauncherSettings> ResetLauncherSettings() const;

  // Computed on the first call; every later call returns the same limits or the same error.
  core::Result<settings::MemoryLimits> MemoryLimits() const;

  // A missing file is created with the defaults; a stored memory value outside the limits or a
  // stored server code that differs from the file's is corrected on disk.
  core::Result<ClientSettings> LoadClientSettings(std::string_view server_code) const;
  // The server code that counts is the argument; s.server_code is ignored. Memory is clamped.
  core::Result<ClientSettings> SaveClientSettings(std::string_view server_code, const ClientSettings& s) const;

 private:
  std::filesystem::path ClientSettingsPath(const std::string& code) const;

  const std::filesystem::path root_;
  const PhysicalMemoryFunc physical_memory_;
  mutable std::once_flag memory_once_;
  mutable std::optional<core::Result<settings::MemoryLimits>> memory_;
};

}  // namespace settings
