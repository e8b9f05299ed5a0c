// LogFrontend: records the front end writes into the launcher log.
#include <algorithm>
#include <cctype>

#include "app/app.h"
#include "launcherlog/launcherlog.h"

namespace app {
namespace {

// Both limits count bytes, not characters, so Cyrillic text in UTF-8 reaches them after half as
// many letters.
constexpr std::size_t kMaxMessage = 8000;
constexpr std::size_t kMaxStack = 16000;

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// The first `limit` bytes followed by "…"; the cut never splits a UTF-8 sequence.
std::string Cut(std::string s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // s[n] is the first byte to be dropped. While it is a continuation byte the cut moves back, so a
  // two-byte letter at bytes 7999 and 8000 with a limit of 8000 is dropped whole and 7999 bytes
  // stay.
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  // The mark comes on top of the limit, so a cut text can be slightly longer than it.
  return s + "…";
}

// Case and surrounding blanks do not matter: " WARNING " is a warning. An empty or unknown level
// counts as info, so the record is still written.
launcherlog::Level LevelOf(std::string_view text) {
  std::string l = Trim(text);
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  if (l == "debug") return launcherlog::Level::kDebug;
  if (l == "warn" || l == "warning") return launcherlog::Level::kWarn;
  if (l == "error") return launcherlog::Level::kError;
  if (l == "fatal" || l == "panic") return launcherlog::Level::kPanic;
  return launcherlog::Level::kInfo;
}

// Converts JSON to a log value, calling itself for nested objects so that their fields keep their
// structure.
launcherlog::Value ToValue(const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::string:
      return launcherlog::Value(v.get<std::string>());
    case core::Json::value_t::boolean:
      return launcherlog::Value(v.get<bool>());
    case core::Json::value_t::number_integer:
      return launcherlog::Value(v.get<int64_t>());
    case core::Json::value_t::number_unsigned:
      // The JSON parser stores non-negative integers as unsigned, so ordinary numbers arrive here
      // too. One above the int64_t range, such as 9223372036854775808, is logged as decimal text
      // rather than wrapping to a negative number.
      if (const auto i = core::IntegerAs<int64_t>(v)) return launcherlog::Value(*i);
      return launcherlog::Value(std::to_string(v.get<uint64_t>()));
    case core::Json::value_t::number_float:
      return launcherlog::Value(v.get<double>());
    case core::Json::value_t::object: {
      launcherlog::Fields nested;
      for (const auto& [k, item] : v.items()) nested[k] = ToValue(item);
      return launcherlog::Value(std::move(nested));
    }
    default:
      // Arrays and null are logged as compact JSON text. The replace handler matters because dump
      // throws on invalid UTF-8 by default.
      return launcherlog::Value(v.dump(-1, ' ', false, core::Json::error_handler_t::replace));
  }
}

// Absent and null both leave `out` untouched; a value of another type is refused, not converted.
core::Status Text(const core::Json& json, const char* key, std::string& out) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return core::Ok();
  if (!it->is_string()) {
    return core::Fail(core::ErrorKind::kInvalidArgument, fmt::format("frontend log entry: {} must be a string", key));
  }
  out = it->get<std::string>();
  return core::Ok();
}

}  // namespace

// Every field is optional, so an empty object decodes to an entry with empty texts. One field of
// the wrong type rejects the whole entry.
core::Result<FrontendLogEntry> DecodeFrontendLogEntry(const core::Json& json) {
  if (!json.is_object()) return core::Fail(core::ErrorKind::kInvalidArgument, "frontend log entry must be an object");
  FrontendLogEntry e;
  RETURN_IF_ERROR(Text(json, "level", e.level));
  RETURN_IF_ERROR(Text(json, "component", e.component));
  RETURN_IF_ERROR(Text(json, "message", e.message));
  RETURN_IF_ERROR(Text(json, "stack", e.stack));
  if (auto it = json.find("context"); it != json.end() && !it->is_null()) {
    if (!it->is_object()) {
      return core::Fail(core::ErrorKind::kInvalidArgument, "frontend log entry: context must be an object");
    }
    e.context = *it;
  }
  return e;
}

void App::LogFrontend(const FrontendLogEntry& entry) {
  const std::string component_name = Trim(entry.component);
  // The prefix keeps page records apart from the launcher's own: " ui " is logged as
  // "frontend/ui".
  const std::string component = component_name.empty() ? "frontend" : "frontend/" + component_name;
  // Trimming comes first so that leading blanks do not use up the limit.
  const std::string message = Cut(Trim(entry.message), kMaxMessage);
  const std::string stack = Cut(Trim(entry.stack), kMaxStack);
  launcherlog::Fields fields;
  if (!stack.empty()) fields["stack"] = stack;
  if (entry.context.is_object() && !entry.context.empty()) fields["context"] = ToValue(entry.context);
  launcherlog::Write(LevelOf(entry.level), component, message, fields);
}

}  // namespace app
