// The launcher's one process-wide log. Every module writes through it under a short component
// name; the module owns the rotating file under launcherdata/logs, the per-run session id and the
// redaction that keeps tokens, passwords, cookies, machine ids and e-mail addresses out of it.
// It works before Init (records go to standard output) and after Close.
//
//   launcherlog::Infof("launch", "launch requested server={}", code);
//   launcherlog::Write(Level::kWarn, "http", "request failed", {{"error", err}, {"status", 502}});
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace launcherlog {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kPanic = 4 };
std::string_view LevelTag(Level level);

inline constexpr int64_t kMaxBytes = 5242880;
inline constexpr int kMaxFiles = 5;

class Value;
using Fields = std::map<std::string, Value>;  // keys render in ascending byte order

// A field value: string, integer, boolean, floating-point number, error, nested map or list.
// An absent value (nullptr, an empty optional error) is left out of the record.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const std::filesystem::path& p) : v_(p.string()) {}
  Value(bool b) : v_(b) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(core::Error e) : v_(std::move(e)) {}
  Value(const std::optional<core::Error>& e) {
    if (e) v_ = *e;
  }
  Value(Fields m);
  Value(std::vector<std::string> list);

  bool IsAbsent() const { return std::holds_alternative<std::monostate>(v_); }
  // The default textual form, before quoting and redaction.
  std::string Text() const;

 private:
  std::variant<std::monostate, std::string, int64_t, bool, double, core::Error, std::shared_ptr<const Fields>,
               std::vector<std::string>>
      v_;
};

core::Status Init(const std::filesystem::path& data_root);
void Close();
void SetDebug(bool enabled);
std::string SessionID();
std::string NewID(std::string_view prefix);

void Write(Level level, std::string_view component, std::string_view message, const Fields& fields = {});

template <typename... A>
void Debugf(std::string_view component, fmt::format_string<A...> f, A&&... args) {
  Write(Level::kDebug, component, fmt::format(f, std::forward<A>(args)...));
}
template <typename... A>
void Infof(std::string_view component, fmt::format_string<A...> f, A&&... args) {
  Write(Level::kInfo, component, fmt::format(f, std::forward<A>(args)...));
}
template <typename... A>
void Warnf(std::string_view component, fmt::format_string<A...> f, A&&... args) {
  Write(Level::kWarn, component, fmt::format(f, std::forward<A>(args)...));
}
template <typename... A>
void Errorf(std::string_view component, fmt::format_string<A...> f, A&&... args) {
  Write(Level::kError, component, fmt::format(f, std::forward<A>(args)...));
}

// The failure guard of a task: runs body; an exception escaping it is logged at PANIC as
// "unhandled panic: <what>" with a `stack` field, and the task ends normally.
void Recover(std::string_view component, const std::function<void()>& body);

std::string Sanitize(std::string_view text);
// SafeURL's result is cut to this many bytes (never inside a character) and marked with "…".
inline constexpr size_t kMaxSafeURLBytes = 2048;
std::string SafeURL(std::string_view text);
std::string SafeArgs(const std::vector<std::string>& args);
// Coarse class of an error for the `error_kind` field; empty for no error.
std::string ErrorKind(const core::Error* error);
inline std::string ErrorKind(const core::Error& error) { return ErrorKind(&error); }

// Field-value quoting used by records and SafeArgs: double quotes with backslash escapes,
// printable non-ASCII text kept as is.
std::string Quote(std::string_view text);

}  // namespace launcherlog
