// Stand-in for the settings module until it reaches this branch: the same records, functions and
// Service methods (settings/settings.h), implemented in brief. app.h selects it through the
// settings_api alias; delete this file and point the alias at ::settings once the module is here.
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

namespace app::interim {

// The initial values are the defaults: they apply when the file or a key is missing, and
// ResetLauncherSettings writes them out.
struct LauncherSettings {
  std::string theme = "dark";
  std::string language = "ru";
  bool developer_mode = false;
  std::string game_launch_behavior = "default";
  bool operator==(const LauncherSettings&) const = default;
};

// The zero memory_mb is no usable default; the Service puts in the recommended size before it
// decodes a file.
struct ClientSettings {
  std::string server_code{};
  int64_t memory_mb = 0;
  bool fullscreen = false;
  bool auto_connect = true;
  bool operator==(const ClientSettings&) const = default;
};

// All sizes are in MB. ComputeMemoryLimits keeps minimum <= recommended <= maximum.
struct MemoryLimits {
  int64_t total_memory_mb = 0;
  int64_t recommended_memory_mb = 0;
  int64_t minimum_memory_mb = 0;
  int64_t maximum_memory_mb = 0;
  int64_t slider_step_mb = 0;
  bool operator==(const MemoryLimits&) const = default;
};

core::Json ToJson(const LauncherSettings& s);
core::Json ToJson(const ClientSettings& s);
core::Json ToJson(const MemoryLimits& m);
// Overlays the JSON on `record`: keys that are absent or null keep the value already there, and
// unknown keys are ignored.
core::Status DecodeInto(const core::Json& json, LauncherSettings& record);
core::Status DecodeInto(const core::Json& json, ClientSettings& record);
LauncherSettings NormalizeLauncherSettings(const LauncherSettings& s);

inline constexpr core::Sentinel kInvalidServerCode{"invalid server code", core::ErrorKind::kInvalidArgument};
core::Result<std::string> NormalizeServerCode(std::string_view code);
// Expects at least 1024, which Service::MemoryLimits checks before calling.
MemoryLimits ComputeMemoryLimits(int64_t total_mb);

using PhysicalMemoryFunc = std::function<core::Result<uint64_t>()>;

// Holds no cached settings: each load reads the file again. Only the memory limits are remembered.
class Service {
 public:
  Service(std::filesystem::path root, PhysicalMemoryFunc physical_memory);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::filesystem::path LauncherSettingsPath() const;
  std::filesystem::path ClientSettingsDir() const;
  core::Result<LauncherSettings> LoadLauncherSettings() const;
  core::Result<LauncherSettings> SaveLauncherSettings(const LauncherSettings& s) const;
  core::Result<LauncherSettings> ResetLauncherSettings() const;
  // The method hides the struct of the same name inside the class, hence the interim:: qualifier.
  core::Result<interim::MemoryLimits> MemoryLimits() const;
  core::Result<ClientSettings> LoadClientSettings(std::string_view server_code) const;
  core::Result<ClientSettings> SaveClientSettings(std::string_view server_code, const ClientSettings& s) const;

 private:
  const std::filesystem::path root_;
  const PhysicalMemoryFunc physical_memory_;
  // Mutable because the const method MemoryLimits fills them on its first call; memory_ is empty
  // until then and may hold an error afterwards.
  mutable std::once_flag memory_once_;
  mutable std::optional<core::Result<interim::MemoryLimits>> memory_;
};

}  // namespace app::interim
