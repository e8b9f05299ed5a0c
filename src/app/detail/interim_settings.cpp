/*
 * Keeps launcher-wide settings and per-server client settings as JSON files under launcherdata,
 * and works out how much memory a game may be given. Loading starts from a record of defaults,
 * lays the file's fields over it and then forces the values into range; saving forces them into
 * range first and writes after. Client settings depend on the memory limits, which are measured
 * once per Service and kept, so a failed measurement fails client loads and saves too. Loading
 * client settings can also write: it creates a missing file and repairs one that is out of range.
 */
#include "app/detail/interim_settings.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "core/fileio.h"
#include "launcherlog/launcherlog.h"

namespace app::interim {
namespace fs = std::filesystem;
namespace {

// Trims ASCII whitespace and lowercases, so " Dark\n" becomes "dark"; blank input gives an empty
// string. The lambda takes unsigned char because std::tolower is undefined for negative values,
// which the bytes of non-ASCII text can be.
std::string Clean(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  std::string out(s.substr(b, e - b + 1));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Mode 0600 leaves the file readable and writable by its owner alone.
core::Status WriteJson(const fs::path& path, const core::Json& value) {
  return core::WriteFileAtomic(path, core::DumpIndented(value) + "\n", {.temp_pattern = ".settings-*.tmp", .mode = 0600});
}

// An absent or null key leaves `out` as it was, which is how defaults survive a partial file. A
// value of the wrong type becomes an error that names the key instead of an exception.
template <typename T>
core::Status GetIf(const core::Json& json, const char* key, T& out) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return core::Ok();
  try {
    it->get_to(out);
  } catch (const std::exception& e) {
    return core::Fail(core::ErrorKind::kInvalidArgument, fmt::format("json: field {}: {}", key, e.what()));
  }
  return core::Ok();
}

}  // namespace

core::Json ToJson(const LauncherSettings& s) {
  return {{"theme", s.theme}, {"language", s.language}, {"developerMode", s.developer_mode},
          {"gameLaunchBehavior", s.game_launch_behavior}};
}
core::Json ToJson(const ClientSettings& s) {
  return {{"serverCode", s.server_code}, {"memoryMb", s.memory_mb}, {"fullscreen", s.fullscreen},
          {"autoConnect", s.auto_connect}};
}
core::Json ToJson(const MemoryLimits& m) {
  return {{"totalMemoryMb", m.total_memory_mb}, {"recommendedMemoryMb", m.recommended_memory_mb},
          {"minimumMemoryMb", m.minimum_memory_mb}, {"maximumMemoryMb", m.maximum_memory_mb},
          {"sliderStepMb", m.slider_step_mb}};
}

// Fields are assigned one by one, so a failure can leave the record half updated; the loader drops
// the record in that case.
core::Status DecodeInto(const core::Json& json, LauncherSettings& r) {
  if (!json.is_object()) return core::Fail(core::ErrorKind::kInvalidArgument, "json: launcher settings must be an object");
  RETURN_IF_ERROR(GetIf(json, "theme", r.theme));
  RETURN_IF_ERROR(GetIf(json, "language", r.language));
  RETURN_IF_ERROR(GetIf(json, "developerMode", r.developer_mode));
  return GetIf(json, "gameLaunchBehavior", r.game_launch_behavior);
}

core::Status DecodeInto(const core::Json& json, ClientSettings& r) {
  if (!json.is_object()) return core::Fail(core::ErrorKind::kInvalidArgument, "json: client settings must be an object");
  RETURN_IF_ERROR(GetIf(json, "serverCode", r.server_code));
  RETURN_IF_ERROR(GetIf(json, "memoryMb", r.memory_mb));
  RETURN_IF_ERROR(GetIf(json, "fullscreen", r.fullscreen));
  return GetIf(json, "autoConnect", r.auto_connect);
}

// Never fails: a value outside the accepted set falls back to its default. A theme has 1 to 64
// characters and starts with a letter or digit, so "my theme" turns into "dark", while "My-Theme"
// is kept as "my-theme".
LauncherSettings NormalizeLauncherSettings(const LauncherSettings& s) {
  static const std::regex kTheme("^[a-z0-9][a-z0-9_-]{0,63}$");
  LauncherSettings out = s;
  out.theme = Clean(s.theme);
  if (!std::regex_match(out.theme, kTheme)) out.theme = "dark";
  out.language = Clean(s.language);
  if (out.language != "en" && out.language != "ru") out.language = "ru";
  out.game_launch_behavior = Clean(s.game_launch_behavior);
  if (out.game_launch_behavior != "tray" && out.game_launch_behavior != "close") out.game_launch_behavior = "default";
  return out;
}

// The result becomes a file name in ClientSettingsDir, so only letters, digits, '_' and '-' pass;
// a dot or slash is refused. " Alpha " and "alpha" give the same code and so share one file.
core::Result<std::string> NormalizeServerCode(std::string_view code) {
  std::string c = Clean(code);
  if (c.empty() || !std::all_of(c.begin(), c.end(), [](unsigned char ch) {
        return std::isalnum(ch) || ch == '_' || ch == '-';
      })) {
    return core::Fail(kInvalidServerCode);
  }
  return c;
}

// Sizes are in MB. With 8192 in total the reserve is 3072, the maximum 5120 and the recommendation
// 4096. With 1024 the subtraction goes negative, the clamp lifts it to 1024, and the other two
// limits follow it down to 1024.
MemoryLimits ComputeMemoryLimits(int64_t total) {
  int64_t reserve = total <= 4096 ? 2048 : total <= 8192 ? 3072 : total <= 16384 ? 4096 : std::max<int64_t>(total / 4, 6144);
  // Dividing and multiplying by 256 rounds down to a slider step: a total of 6000 leaves 2928,
  // which becomes 2816.
  int64_t maximum = std::clamp<int64_t>(total - reserve, 1024, 16384) / 256 * 256;
  // Keeps minimum <= maximum on small machines, which std::clamp below requires.
  int64_t minimum = std::min<int64_t>(maximum, 2048);
  int64_t target = total < 8192 ? 2048 : total < 16384 ? 4096 : 8192;
  return {total, std::clamp(target, minimum, maximum), minimum, maximum, 256};
}

Service::Service(fs::path root, PhysicalMemoryFunc physical_memory)
    : root_(std::move(root)), physical_memory_(std::move(physical_memory)) {}

fs::path Service::LauncherSettingsPath() const { return root_ / "launcherdata" / "settings.json"; }
fs::path Service::ClientSettingsDir() const { return root_ / "launcherdata" / "client-settings"; }

core::Result<LauncherSettings> Service::LoadLauncherSettings() const {
  const fs::path path = LauncherSettingsPath();
  LauncherSettings s;
  auto text = core::ReadFile(path);
  // A missing file is a normal first start: defaults are returned and nothing is written. Any
  // other read error is reported as a failure.
  if (!text && text.error().Is(core::ErrorKind::kNotFound)) {
    launcherlog::SetDebug(false);
    launcherlog::Infof("settings", "launcher settings file is missing; defaults applied path={}", path.string());
    return s;
  }
  core::Status decoded = text ? core::Status() : core::Status(core::Fail(text.error()));
  if (decoded) {
    auto json = core::ParseJson(*text);
    decoded = json ? DecodeInto(*json, s) : core::Status(core::Fail(json.error()));
  }
  if (!decoded) {
    launcherlog::Errorf("settings", "read launcher settings failed path={} error={}", path.string(), decoded.error());
    return core::FailWrap("read launcher settings", decoded.error());
  }
  // Corrected values live only in the returned record; the file keeps what it had until the next
  // save.
  s = NormalizeLauncherSettings(s);
  launcherlog::SetDebug(s.developer_mode);
  launcherlog::Infof("settings", "launcher settings loaded path={}", path.string());
  return s;
}

core::Result<LauncherSettings> Service::SaveLauncherSettings(const LauncherSettings& in) const {
  const fs::path path = LauncherSettingsPath();
  // The normalized record is both written and returned, so the caller sees what was really stored.
  LauncherSettings s = NormalizeLauncherSettings(in);
  if (auto st = WriteJson(path, ToJson(s)); !st) {
    launcherlog::Errorf("settings", "write launcher settings failed path={} error={}", path.string(), st.error());
    return core::FailWrap("write launcher settings", st.error());
  }
  // The debug level changes only after the write succeeded, so a failed save leaves logging as it
  // was.
  launcherlog::SetDebug(s.developer_mode);
  launcherlog::Infof("settings", "launcher settings saved path={}", path.string());
  return s;
}

core::Result<LauncherSettings> Service::ResetLauncherSettings() const {
  const fs::path path = LauncherSettingsPath();
  LauncherSettings s;
  if (auto st = WriteJson(path, ToJson(s)); !st) {
    launcherlog::Errorf("settings", "reset launcher settings failed path={} error={}", path.string(), st.error());
    return core::FailWrap("reset launcher settings", st.error());
  }
  launcherlog::SetDebug(false);
  launcherlog::Infof("settings", "launcher settings reset path={}", path.string());
  return s;
}

core::Result<MemoryLimits> Service::MemoryLimits() const {
  // Each branch sets memory_, so the dereference after call_once holds. A failure is kept as well:
  // later calls return the same error without measuring again.
  std::call_once(memory_once_, [&] {
    auto bytes = physical_memory_();
    if (!bytes) {
      launcherlog::Errorf("settings", "read physical memory failed: {}", bytes.error());
      memory_ = core::Fail(bytes.error());
      return;
    }
    const int64_t total = static_cast<int64_t>(*bytes / 1048576);
    if (total < 1024) {
      auto err = core::Error(fmt::format("invalid physical memory size: {} MB", total));
      launcherlog::Errorf("settings", "{}", err);
      memory_ = core::Fail(err);
      return;
    }
    memory_ = ComputeMemoryLimits(total);
  });
  return *memory_;
}

core::Result<ClientSettings> Service::LoadClientSettings(std::string_view server_code) const {
  const std::string code = TRY(NormalizeServerCode(server_code));
  const auto limits = TRY_WRAP(MemoryLimits(), "read memory limits");
  const fs::path path = ClientSettingsDir() / (code + ".json");
  // Defaults for a new server: the recommended memory, windowed, and connecting automatically.
  ClientSettings s{code, limits.recommended_memory_mb, false, true};
  auto text = core::ReadFile(path);
  if (!text && text.error().Is(core::ErrorKind::kNotFound)) {
    TRY_STATUS(WriteJson(path, ToJson(s)), "create client settings");
    return s;
  }
  if (!text) return core::FailWrap("read client settings", text.error());
  auto json = TRY_WRAP(core::ParseJson(*text), "read client settings");
  TRY_STATUS(DecodeInto(json, s), "read client settings");
  // Limits belong to the machine, so a file made elsewhere may exceed them: a stored 16384 on an
  // 8192 MB machine becomes 5120. The file is rewritten only if the memory or the server code had
  // to change.
  const int64_t clamped = std::clamp(s.memory_mb, limits.minimum_memory_mb, limits.maximum_memory_mb);
  if (s.server_code != code || clamped != s.memory_mb) {
    s.server_code = code;
    s.memory_mb = clamped;
    TRY_STATUS(WriteJson(path, ToJson(s)), "repair client settings");
  }
  return s;
}

core::Result<ClientSettings> Service::SaveClientSettings(std::string_view server_code, const ClientSettings& in) const {
  const std::string code = TRY(NormalizeServerCode(server_code));
  const auto limits = TRY_WRAP(MemoryLimits(), "read memory limits");
  // The code comes from the argument; in.server_code is ignored, so a record cannot be stored
  // under another server's name.
  ClientSettings s{code, std::clamp(in.memory_mb, limits.minimum_memory_mb, limits.maximum_memory_mb), in.fullscreen,
                   in.auto_connect};
  TRY_STATUS(WriteJson(ClientSettingsDir() / (code + ".json"), ToJson(s)), "write client settings");
  return s;
}

}  // namespace app::interim
