/*
 * Turns settings files into records that always satisfy the rules below, and turns records back
 * into files. A read passes through ReadRecord and DecodeInto, which overlay the file on a record
 * already holding defaults; the result is then normalised or clamped before a caller sees it. A
 * write normalises or clamps first, then goes through ToJson and WriteJSONAtomic. Client records
 * also depend on the memory limits, so a client load or save fails when those cannot be worked
 * out. The limits are the only state kept between calls; settings themselves are read from disk on
 * each load.
 */
#include "settings/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/fileio.h"
#include "launcherlog/launcherlog.h"

namespace settings {
namespace {

constexpr std::string_view kComponent = "settings";
// ComputeMemoryLimits rounds the slider's maximum down to a multiple of this, and the same value
// is handed to the front end as the step.
constexpr int64_t kSliderStepMB = 256;

using launcherlog::Fields;
using launcherlog::Level;

// Lowers ASCII letters only, independent of locale; bytes of other alphabets pass through
// unchanged and are left for the callers' checks to reject. Blank input gives an empty string.
std::string TrimLower(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  std::string out(s.substr(b, e - b + 1));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[a-z0-9][a-z0-9_-]{0,63}$
bool IsThemeSlug(std::string_view s) {
  // The first character is checked apart from the rest because "_" and "-" are allowed only after
  // it: "a-1" passes, "-a1" does not. The empty test must come before s[0] is read.
  if (s.empty() || s.size() > 64 || !IsLowerAlnum(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsLowerAlnum(c) || c == '_' || c == '-'; });
}

using core::JsonKind;
using core::ReadBool;
using core::ReadInt64;
using core::ReadString;

// Null passes as well as an object. Both DecodeInto overloads then return early on null, so a file
// holding just "null" leaves the record's defaults in place instead of failing.
core::Status CheckObject(const core::Json& json) {
  if (json.is_object() || json.is_null()) return core::Ok();
  return core::Fail(core::ErrorKind::kInvalidArgument,
                    fmt::format("json: cannot unmarshal {} into a settings object", JsonKind(json)));
}

// Reads and decodes a settings file over `record`. A missing file keeps its errno (ENOENT).
template <typename Record>
core::Status ReadRecord(const std::filesystem::path& path, Record& record) {
  // The same 1 MiB bound goes to the reader and to the parser, so an oversized file ends in an
  // error, not in a large allocation.
  constexpr size_t kMaxSettingsBytes = 1u << 20;
  auto text = TRY(core::ReadFile(path, {.max_bytes = kMaxSettingsBytes}));
  auto json = TRY(core::ParseJson(text, {.max_bytes = kMaxSettingsBytes}));
  // The overload is picked by Record's type. Callers fill the record with defaults beforehand,
  // since members absent from the file are left as they were.
  return DecodeInto(json, record);
}

// Directory with parents (0755), then a temporary ".settings-*.tmp" (0600) renamed over the target.
// On POSIX the rename replaces an existing target in one step, so no delete-and-retry is needed.
core::Status WriteJSONAtomic(const std::filesystem::path& path, const core::Json& json) {
  // The directory has to exist before the write, because WriteFileAtomic is told not to create
  // parents. This is what makes the first save under a new root work.
  RETURN_IF_ERROR(core::MakeDirs(path.parent_path(), 0755));
  const std::string data = core::DumpIndented(json) + "\n";
  return core::WriteFileAtomic(path, data, {.temp_pattern = ".settings-*.tmp", .mode = 0600, .create_parents = false});
}

Fields LauncherFields(const std::filesystem::path& path, const LauncherSettings& s) {
  return {{"path", path},
          {"theme", s.theme},
          {"language", s.language},
          {"developer_mode", s.developer_mode},
          {"game_launch_behavior", s.game_launch_behavior}};
}

Fields ClientFields(const ClientSettings& s) {
  return {{"server", s.server_code},
          {"memory_mb", s.memory_mb},
          {"fullscreen", s.fullscreen},
          {"auto_connect", s.auto_connect}};
}

// Needs minimum <= maximum, which ComputeMemoryLimits ensures. The value is not aligned to the
// slider step: with limits 2048 to 11776, 3000 stays 3000 while 500 becomes 2048.
int64_t ClampMemory(int64_t value, const MemoryLimits& limits) {
  if (value < limits.minimum_memory_mb) return limits.minimum_memory_mb;
  if (value > limits.maximum_memory_mb) return limits.maximum_memory_mb;
  return value;
}

// Logs the raw text, which the error itself does not carry, and passes the result on unchanged, so
// callers can still match kInvalidServerCode.
core::Result<std::string> NormalizeLogged(std::string_view raw) {
  auto code = NormalizeServerCode(raw);
  if (!code) launcherlog::Warnf(kComponent, "invalid client settings server code value={}", raw);
  return code;
}

}  // namespace

// The keys here must stay identical to those in the matching DecodeInto. Since unknown members are
// ignored on reading, a key renamed on one side would silently bring back the default at the next
// load.
core::Json ToJson(const LauncherSettings& s) {
  core::Json j = core::Json::object();
  j["theme"] = s.theme;
  j["language"] = s.language;
  j["developerMode"] = s.developer_mode;
  j["gameLaunchBehavior"] = s.game_launch_behavior;
  return j;
}

core::Json ToJson(const ClientSettings& s) {
  core::Json j = core::Json::object();
  j["serverCode"] = s.server_code;
  j["memoryMb"] = s.memory_mb;
  j["fullscreen"] = s.fullscreen;
  j["autoConnect"] = s.auto_connect;
  return j;
}

core::Json ToJson(const MemoryLimits& m) {
  core::Json j = core::Json::object();
  j["totalMemoryMb"] = m.total_memory_mb;
  j["recommendedMemoryMb"] = m.recommended_memory_mb;
  j["minimumMemoryMb"] = m.minimum_memory_mb;
  j["maximumMemoryMb"] = m.maximum_memory_mb;
  j["sliderStepMb"] = m.slider_step_mb;
  return j;
}

core::Status DecodeInto(const core::Json& json, LauncherSettings& record) {
  RETURN_IF_ERROR(CheckObject(json));
  if (json.is_null()) return core::Ok();
  // Members are read into a copy that replaces the record only after all of them succeed. A wrong
  // type in a later member therefore leaves the caller's record untouched instead of half updated.
  LauncherSettings out = record;
  RETURN_IF_ERROR(ReadString(json, "theme", out.theme));
  RETURN_IF_ERROR(ReadString(json, "language", out.language));
  RETURN_IF_ERROR(ReadBool(json, "developerMode", out.developer_mode));
  RETURN_IF_ERROR(ReadString(json, "gameLaunchBehavior", out.game_launch_behavior));
  record = std::move(out);
  return core::Ok();
}

core::Status DecodeInto(const core::Json& json, ClientSettings& record) {
  RETURN_IF_ERROR(CheckObject(json));
  if (json.is_null()) return core::Ok();
  ClientSettings out = record;
  RETURN_IF_ERROR(ReadString(json, "serverCode", out.server_code));
  RETURN_IF_ERROR(ReadInt64(json, "memoryMb", out.memory_mb));
  RETURN_IF_ERROR(ReadBool(json, "fullscreen", out.fullscreen));
  RETURN_IF_ERROR(ReadBool(json, "autoConnect", out.auto_connect));
  record = std::move(out);
  return core::Ok();
}

// Each text field is judged on its own, so one bad value does not reset the others. " EN " becomes
// "en", "de" becomes "ru", and the theme "my theme" becomes "dark" because of the space. Applying
// it twice changes nothing more, which lets callers detect a correction by comparing input with
// output.
LauncherSettings NormalizeLauncherSettings(const LauncherSettings& s) {
  LauncherSettings out;
  out.theme = TrimLower(s.theme);
  // Only the form of the name is checked; a well-formed theme name is kept even if no such theme
  // exists.
  if (!IsThemeSlug(out.theme)) out.theme = "dark";
  out.language = TrimLower(s.language);
  if (out.language != "en" && out.language != "ru") out.language = "ru";
  out.game_launch_behavior = TrimLower(s.game_launch_behavior);
  if (out.game_launch_behavior != "tray" && out.game_launch_behavior != "close") out.game_launch_behavior = "default";
  out.developer_mode = s.developer_mode;
  return out;
}

// The result becomes a file name in ClientSettingsPath. Since dots and slashes are refused, "../x"
// fails and a code cannot lead out of the client settings directory. Unlike a theme name, it may
// start with "-" or "_" and has no length limit here.
core::Result<std::string> NormalizeServerCode(std::string_view code) {
  std::string out = TrimLower(code);
  const bool valid = !out.empty() && std::all_of(out.begin(), out.end(), [](char c) {
    return IsLowerAlnum(c) || c == '_' || c == '-';
  });
  if (!valid) return core::Fail(kInvalidServerCode);
  return out;
}

MemoryLimits ComputeMemoryLimits(int64_t total) {
  int64_t reserve;
  // The reserve is the memory left to the system and other programs. In the last branch a quarter
  // of the total exceeds the 6144 floor only above 24576 MB: 20480 reserves 6144, 32768 reserves
  // 8192.
  if (total <= 4096) {
    reserve = 2048;
  } else if (total <= 8192) {
    reserve = 3072;
  } else if (total <= 16384) {
    reserve = 4096;
  } else {
    reserve = std::max<int64_t>(total / 4, 6144);
  }
  // The lower bound matters on small machines, where the difference can be negative: 1024 - 2048
  // is raised to 1024. The upper bound caps large ones: 32768 - 8192 = 24576 is cut to 16384.
  int64_t maximum = std::clamp<int64_t>(total - reserve, 1024, 16384);
  // Rounds down so that the top of the slider falls on a step: 16000 - 4096 = 11904 becomes 11776.
  // Both clamp bounds are multiples of 256, so the result cannot drop below 1024.
  maximum -= maximum % kSliderStepMB;
  // Normally 2048, but never above the maximum: with 1024 MB in total, minimum, recommended and
  // maximum all come out as 1024.
  const int64_t minimum = std::min<int64_t>(maximum, 2048);
  const int64_t target = total < 8192 ? 2048 : total < 16384 ? 4096 : 8192;
  // Keeps the tiered target inside the bounds. For 16000 MB the target 4096 fits between 2048 and
  // 11776 and is used as it is.
  const int64_t recommended = std::min(std::max(target, minimum), maximum);
  return {.total_memory_mb = total,
          .recommended_memory_mb = recommended,
          .minimum_memory_mb = minimum,
          .maximum_memory_mb = maximum,
          .slider_step_mb = kSliderStepMB};
}

// Memory is not queried here but on the first MemoryLimits call, so a failing or empty
// physical_memory does not stop launcher settings from working.
Service::Service(std::filesystem::path root, PhysicalMemoryFunc physical_memory)
    : root_(std::move(root)), physical_memory_(std::move(physical_memory)) {}

std::filesystem::path Service::LauncherSettingsPath() const { return root_ / "launcherdata" / "settings.json"; }

std::filesystem::path Service::ClientSettingsDir() const { return root_ / "launcherdata" / "client-settings"; }

// Expects a code already returned by NormalizeServerCode; nothing is checked here.
std::filesystem::path Service::ClientSettingsPath(const std::string& code) const {
  return ClientSettingsDir() / (code + ".json");
}

core::Result<LauncherSettings> Service::LoadLauncherSettings() const {
  const auto path = LauncherSettingsPath();
  LauncherSettings raw;
  if (auto st = ReadRecord(path, raw); !st) {
    // Only a missing file counts as a first start. Other failures, such as denied access or
    // malformed JSON, are reported so that an existing file is not mistaken for an absent one.
    if (st.error().IsErrno(ENOENT)) {
      const LauncherSettings defaults;
      launcherlog::Write(Level::kInfo, kComponent, "launcher settings file is missing; defaults applied",
                         LauncherFields(path, defaults));
      launcherlog::SetDebug(defaults.developer_mode);
      return defaults;
    }
    launcherlog::Errorf(kComponent, "read launcher settings failed path={} error={}", path.string(), st.error());
    return core::FailWrap("read launcher settings", std::move(st).error());
  }
  const LauncherSettings s = NormalizeLauncherSettings(raw);
  // The correction stays in memory. Unlike client settings, the file is not rewritten, so this
  // warning returns on each load until the settings are saved or reset.
  if (s != raw) {
    launcherlog::Write(Level::kWarn, kComponent, "launcher settings normalized",
                       {{"path", path},
                        {"theme_before", raw.theme},
                        {"theme_after", s.theme},
                        {"language_before", raw.language},
                        {"language_after", s.language},
                        {"game_launch_behavior_before", raw.game_launch_behavior},
                        {"game_launch_behavior_after", s.game_launch_behavior}});
  }
  launcherlog::SetDebug(s.developer_mode);
  launcherlog::Write(Level::kInfo, kComponent, "launcher settings loaded", LauncherFields(path, s));
  return s;
}

core::Result<LauncherSettings> Service::SaveLauncherSettings(const LauncherSettings& requested) const {
  const auto path = LauncherSettingsPath();
  const LauncherSettings s = NormalizeLauncherSettings(requested);
  if (s != requested) launcherlog::Warnf(kComponent, "launcher settings normalized before save path={}", path.string());
  if (auto st = WriteJSONAtomic(path, ToJson(s)); !st) {
    launcherlog::Errorf(kComponent, "write launcher settings failed path={} error={}", path.string(), st.error());
    return core::FailWrap("write launcher settings", std::move(st).error());
  }
  // Reached only after a successful write, so a failed save leaves the log level matching the
  // settings still on disk.
  launcherlog::SetDebug(s.developer_mode);
  launcherlog::Write(Level::kInfo, kComponent, "launcher settings saved", LauncherFields(path, s));
  return s;
}

// Does not read the existing file first, so it also recovers from one that LoadLauncherSettings
// rejects.
core::Result<LauncherSettings> Service::ResetLauncherSettings() const {
  const auto path = LauncherSettingsPath();
  const LauncherSettings defaults;
  if (auto st = WriteJSONAtomic(path, ToJson(defaults)); !st) {
    launcherlog::Errorf(kComponent, "reset launcher settings failed path={} error={}", path.string(), st.error());
    return core::FailWrap("reset launcher settings", std::move(st).error());
  }
  launcherlog::SetDebug(defaults.developer_mode);
  launcherlog::Infof(kComponent, "launcher settings reset path={}", path.string());
  return defaults;
}

core::Result<MemoryLimits> Service::MemoryLimits() const {
  // Concurrent first callers wait here until one of them has filled memory_, which is not changed
  // afterwards and can be read without a lock. Each path through the lambda assigns it, failures
  // included, so the dereference below is valid and a failed query is not retried.
  std::call_once(memory_once_, [this] {
    auto bytes = physical_memory_ ? physical_memory_()
                                  : core::Result<uint64_t>(core::Fail("physical memory source is not configured"));
    if (!bytes) {
      launcherlog::Errorf(kComponent, "read physical memory failed: {}", bytes.error());
      memory_ = core::Fail(std::move(bytes).error());
      return;
    }
    // Dividing before the cast keeps the value within int64_t. The division rounds down:
    // 1073741824 bytes give 1024 and are accepted, one byte less gives 1023 and is refused below.
    const int64_t total = int64_t(*bytes / 1048576);
    if (total < 1024) {
      core::Error err(core::ErrorKind::kUnavailable, fmt::format("invalid physical memory size: {} MB", total));
      launcherlog::Errorf(kComponent, "{}", err);
      memory_ = core::Fail(std::move(err));
      return;
    }
    const auto limits = ComputeMemoryLimits(total);
    launcherlog::Write(Level::kInfo, kComponent, "memory limits calculated",
                       {{"total_mb", limits.total_memory_mb},
                        {"minimum_mb", limits.minimum_memory_mb},
                        {"recommended_mb", limits.recommended_memory_mb},
                        {"maximum_mb", limits.maximum_memory_mb},
                        {"step_mb", limits.slider_step_mb}});
    memory_ = limits;
  });
  return *memory_;
}

core::Result<ClientSettings> Service::LoadClientSettings(std::string_view server_code) const {
  // The code is settled before anything else because the path, the defaults and the log fields are
  // all built from it.
  const std::string code = TRY(NormalizeLogged(server_code));
  const auto limits = TRY_WRAP(MemoryLimits(), "read memory limits");
  const auto path = ClientSettingsPath(code);
  const ClientSettings defaults{.server_code = code, .memory_mb = limits.recommended_memory_mb};
  // Starting from the defaults means a file without "memoryMb" yields the recommended value, not
  // the struct's 0.
  ClientSettings stored = defaults;
  if (auto st = ReadRecord(path, stored); !st) {
    if (st.error().IsErrno(ENOENT)) {
      // Creating the file is part of the load: if it cannot be written, the caller gets an error
      // instead of the defaults.
      if (auto w = WriteJSONAtomic(path, ToJson(defaults)); !w) {
        launcherlog::Errorf(kComponent, "create default client settings failed server={} path={} error={}", code,
                            path.string(), w.error());
        return core::FailWrap("create client settings", std::move(w).error());
      }
      launcherlog::Write(Level::kInfo, kComponent, "default client settings created",
                         {{"server", code},
                          {"path", path},
                          {"memory_mb", defaults.memory_mb},
                          {"fullscreen", defaults.fullscreen},
                          {"auto_connect", defaults.auto_connect}});
      return defaults;
    }
    launcherlog::Errorf(kComponent, "read client settings failed server={} path={} error={}", code, path.string(),
                        st.error());
    return core::FailWrap("read client settings", std::move(st).error());
  }
  ClientSettings s = stored;
  s.server_code = code;
  s.memory_mb = ClampMemory(stored.memory_mb, limits);
  // True when memory was out of range or the file names another server, for example after being
  // copied from that server's file. In the second case the two logged memory values may be equal.
  // A member merely absent from the file is no difference, as the defaults filled it in before the
  // comparison.
  if (s != stored) {
    launcherlog::Write(Level::kWarn, kComponent, "client settings normalized",
                       {{"server", code}, {"memory_before_mb", stored.memory_mb}, {"memory_after_mb", s.memory_mb}});
    // The file is rebuilt from the record, so members this code does not know are dropped from it.
    if (auto w = WriteJSONAtomic(path, ToJson(s)); !w) {
      launcherlog::Errorf(kComponent, "repair client settings failed server={} path={} error={}", code, path.string(),
                          w.error());
      return core::FailWrap("repair client settings", std::move(w).error());
    }
  }
  launcherlog::Write(Level::kInfo, kComponent, "client settings loaded", ClientFields(s));
  return s;
}

core::Result<ClientSettings> Service::SaveClientSettings(std::string_view server_code,
                                                         const ClientSettings& requested) const {
  const std::string code = TRY(NormalizeLogged(server_code));
  const auto limits = TRY_WRAP(MemoryLimits(), "read memory limits");
  const auto path = ClientSettingsPath(code);
  // The whole record comes from the request and the stored file is not consulted. A memory value
  // of 0 is raised to the minimum, not to the recommended amount.
  const ClientSettings s{.server_code = code,
                         .memory_mb = ClampMemory(requested.memory_mb, limits),
                         .fullscreen = requested.fullscreen,
                         .auto_connect = requested.auto_connect};
  if (s.memory_mb != requested.memory_mb) {
    launcherlog::Write(Level::kWarn, kComponent, "client memory value clamped",
                       {{"server", code},
                        {"requested_mb", requested.memory_mb},
                        {"saved_mb", s.memory_mb},
                        {"minimum_mb", limits.minimum_memory_mb},
                        {"maximum_mb", limits.maximum_memory_mb}});
  }
  if (auto w = WriteJSONAtomic(path, ToJson(s)); !w) {
    launcherlog::Errorf(kComponent, "write client settings failed server={} path={} error={}", code, path.string(),
                        w.error());
    return core::FailWrap("write client settings", std::move(w).error());
  }
  launcherlog::Write(Level::kInfo, kComponent, "client settings saved", ClientFields(s));
  return s;
}

}  // namespace settings
