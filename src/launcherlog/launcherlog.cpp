#include "launcherlog/launcherlog.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/strings.h"
#include "core/encoding.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "core/random.h"
#include "core/timefmt.h"
#include "launcherlog/detail/redact.h"

namespace launcherlog {
namespace {

using core::Trim;
using core::Lower;

struct State {
  std::mutex mu;
  Level min_level = Level::kInfo;
  core::Fd file;
  std::filesystem::path path;
  std::string session_id;
  // The last write to the file ended inside a line (a full disk, a size limit): the next record
  // first ends that line, so it cannot merge into the torn one.
  bool torn = false;
};

State& S() {
  static State* state = new State();  // never destroyed: records may arrive during static teardown
  return *state;
}

std::string FormatFloat(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", d);
  std::string_view sci(buf, size_t(end - buf));
  if (sci == "inf") return "+Inf";
  if (sci == "-inf") return "-Inf";
  if (sci.find("nan") != std::string_view::npos) return "NaN";
  const auto epos = sci.find('e');
  const int exp = std::stoi(std::string(sci.substr(epos + 1)));
  if (exp < -4 || exp >= 21) return std::string(sci);  // 1e+21, 1e-05
  auto [end2, ec2] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  (void)ec2;
  return std::string(buf, size_t(end2 - buf));
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool NeedsQuote(std::string_view s) {
  return s.find_first_of(" \t\r\n\"") != std::string_view::npos ||
         std::any_of(s.begin(), s.end(), [](char c) { return IsControl(static_cast<unsigned char>(c)); });
}

// Control characters of free text written as escapes, so that no message can end its line and
// forge a record of its own; a backslash is doubled only where it would read as such an escape.
std::string EscapeControls(std::string_view text) {
  if (std::none_of(text.begin(), text.end(), [](char c) { return IsControl(static_cast<unsigned char>(c)); })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (IsControl(c)) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

std::string RenderFields(const Fields& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (value.IsAbsent()) continue;
    const std::string key_text = Sanitize(Trim(key));
    std::string value_text = detail::IsSensitiveKey(key_text) ? "<redacted>" : Sanitize(value.Text());
    if (NeedsQuote(value_text)) value_text = Quote(value_text);
    if (!out.empty()) out.push_back(' ');
    out += key_text;
    out.push_back('=');
    out += value_text;
  }
  return out;
}

std::string RotatedName(const std::filesystem::path& live, int n) {
  const std::string s = live.string();
  const auto slash = s.rfind('/');
  const auto dot = s.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    return fmt::format("{}.{}{}", s.substr(0, dot), n, s.substr(dot));
  }
  return fmt::format("{}.{}", s, n);
}

core::Status RotateFiles(const std::filesystem::path& live) {
  ::unlink(RotatedName(live, kMaxFiles - 1).c_str());
  for (int n = kMaxFiles - 2; n >= 1; --n) {
    const std::string from = RotatedName(live, n);
    const std::string to = RotatedName(live, n + 1);
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return core::Fail(core::Error::FromErrno(fmt::format("stat rotated log {}", from), errno));
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return core::Fail(core::Error::FromErrno(fmt::format("rotate {} to {}", from, to), errno));
    }
  }
  struct stat st {};
  if (::stat(live.c_str(), &st) != 0) {
    if (errno == ENOENT) return core::Ok();
    return core::Fail(core::Error::FromErrno("stat current log", errno));
  }
  if (::rename(live.c_str(), RotatedName(live, 1).c_str()) != 0) {
    return core::Fail(core::Error::FromErrno("rotate current log", errno));
  }
  return core::Ok();
}

core::Status OpenFile(State& s) {
  const int fd = ::open(s.path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(core::Error::FromErrno("open log file", errno));
  s.file = core::Fd(fd);
  // A line left unfinished by an earlier writer (killed, or out of disk space) is ended first.
  struct stat st {};
  char last = '\n';
  s.torn = ::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
  return core::Ok();
}

// Rotation looks at the file now at the log's path, not at the open descriptor: another launcher
// process writing the same log may have rotated it, and then this descriptor points at
// launcher.1.log. Such a descriptor is reopened on the live file before anything is decided.
core::Status RotateIfNeeded(State& s, int64_t incoming) {
  if (!s.file || s.path.empty()) return core::Ok();
  struct stat live {};
  struct stat mine {};
  if (::fstat(s.file.get(), &mine) != 0) return core::Fail(core::Error::FromErrno("stat log file", errno));
  if (::stat(s.path.c_str(), &live) != 0 || live.st_ino != mine.st_ino || live.st_dev != mine.st_dev) {
    if (auto c = s.file.Close("close log file"); !c) return c;
    RETURN_IF_ERROR(OpenFile(s));
    if (::fstat(s.file.get(), &live) != 0) return core::Fail(core::Error::FromErrno("stat log file", errno));
  }
  if (int64_t(live.st_size) + incoming < kMaxBytes) return core::Ok();
  ::fsync(s.file.get());
  if (auto c = s.file.Close("close log file"); !c) return c;
  auto rotated = RotateFiles(s.path);
  auto opened = OpenFile(s);
  if (!rotated) return rotated;
  return opened;
}

std::string FileTimestamp(std::chrono::system_clock::time_point now) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t secs = std::time_t(us / 1000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, us % 1000000);
}

// Writes one record; the caller holds the mutex.
void WriteLocked(State& s, Level level, std::string_view component, std::string_view message, const Fields& fields) {
  if (int(level) < int(s.min_level)) return;
  std::string comp = EscapeControls(Trim(component));
  if (comp.empty()) comp = "app";
  std::string msg = EscapeControls(Trim(Sanitize(message)));
  if (msg.empty()) msg = "event";
  std::string body = fmt::format("[{}] [session={}] [{}] {}", LevelTag(level), s.session_id, comp, msg);
  const std::string rendered = RenderFields(fields);
  if (!rendered.empty()) {
    body.push_back(' ');
    body += rendered;
  }
  const auto now = std::chrono::system_clock::now();
  if (s.file) {
    if (auto r = RotateIfNeeded(s, int64_t(body.size()) + 64); !r) {
      const std::string line =
          fmt::format("{} [ERROR] [logger] rotation failed: {}\n", core::FormatRFC3339NanoLocal(now), r.error());
      (void)!::write(STDERR_FILENO, line.data(), line.size());
    }
  }
  if (s.file) {
    const std::string line = (s.torn ? "\n" : "") + FileTimestamp(now) + " " + body + "\n";
    size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(s.file.get(), line.data() + written, line.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += size_t(n);
    }
    if (written == line.size()) {
      s.torn = false;
      return;
    }
    // Part of the line may be in the file: the next record starts by ending it.
    if (written > 0) s.torn = true;
  }
  const std::string line = core::FormatRFC3339NanoLocal(now) + " " + body + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : name;
  std::free(d);
  return out;
}

std::string StackText() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out.push_back('\n');
    out += symbols ? symbols[i] : fmt::format("{}", frames[i]);
  }
  std::free(symbols);
  return out;
}

}  // namespace

std::string_view LevelTag(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kPanic: return "PANIC";
  }
  return "INFO";
}

Value::Value(Fields m) : v_(std::make_shared<const Fields>(std::move(m))) {}
Value::Value(std::vector<std::string> list) : v_(std::move(list)) {}

std::string Value::Text() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const { return FormatFloat(d); }
    std::string operator()(const core::Error& e) const { return e.Message(); }
    std::string operator()(const std::shared_ptr<const Fields>& m) const {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : *m) {
        if (!first) out.push_back(' ');
        first = false;
        out += k + ":" + (v.IsAbsent() ? "<nil>" : v.Text());
      }
      return out + "]";
    }
    std::string operator()(const std::vector<std::string>& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out.push_back(' ');
        out += l[i];
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, v_);
}

core::Status Init(const std::filesystem::path& data_root) {
  const auto dir = data_root / "launcherdata" / "logs";
  if (auto r = core::MakeDirs(dir, 0700); !r) return core::FailWrap("create log directory", r.error());
  State& s = S();
  std::lock_guard lock(s.mu);
  s.file.Reset();
  s.path = dir / "launcher.log";
  s.session_id = NewID("");
  struct stat st {};
  if (::stat(s.path.c_str(), &st) == 0) {
    if (int64_t(st.st_size) >= kMaxBytes) {
      if (auto r = RotateFiles(s.path); !r) return r;
    }
  } else if (errno != ENOENT) {
    return core::Fail(core::Error::FromErrno("stat log file", errno));
  }
  if (auto r = OpenFile(s); !r) return r;
  WriteLocked(s, Level::kInfo, "logger", "logger initialized",
              {{"path", s.path.string()}, {"max_bytes", kMaxBytes}, {"max_files", kMaxFiles}, {"session_id", s.session_id}});
  return core::Ok();
}

void Close() {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (!s.file) return;
  WriteLocked(s, Level::kInfo, "logger", "logger closed", {});
  ::fsync(s.file.get());
  (void)s.file.Close();
}

void SetDebug(bool enabled) {
  State& s = S();
  std::lock_guard lock(s.mu);
  const Level level = enabled ? Level::kDebug : Level::kInfo;
  if (level == s.min_level) return;
  s.min_level = level;
  if (s.file) WriteLocked(s, Level::kInfo, "logger", "log level changed", {{"level", std::string(LevelTag(level))}});
}

std::string SessionID() {
  State& s = S();
  std::lock_guard lock(s.mu);
  return s.session_id;
}

std::string NewID(std::string_view prefix) {
  std::string digits;
  if (auto hex = core::RandomHex(6)) {
    digits = *hex;
  } else {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    digits = fmt::format("{:x}", ns);
  }
  if (prefix.empty()) return digits;
  return std::string(prefix) + "-" + digits;
}

void Write(Level level, std::string_view component, std::string_view message, const Fields& fields) {
  State& s = S();
  std::lock_guard lock(s.mu);
  WriteLocked(s, level, component, message, fields);
}

void Recover(std::string_view component, const std::function<void()>& body) {
  std::string what;
  try {
    body();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    what = t ? "exception of type " + Demangle(t->name()) : "unknown exception";
  }
  Write(Level::kPanic, component, fmt::format("unhandled panic: {}", what), {{"stack", StackText()}});
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(char(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string Sanitize(std::string_view text) { return detail::Redact(text); }

namespace {

// Cut to max bytes at a character boundary, "…" marking the cut.
std::string Bounded(std::string s, size_t max) {
  if (s.size() <= max) return s;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) --cut;  // not inside a character
  s.resize(cut);
  return s + "\u2026";
}

}  // namespace

std::string SafeURL(std::string_view text) {
  const std::string trimmed = Trim(text);
  if (trimmed.empty()) return "";
  std::string_view u = trimmed;
  // Anything with control characters or spaces is not a URL we can rewrite.
  if (std::any_of(u.begin(), u.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return Bounded(Sanitize(trimmed), kMaxSafeURLBytes);
  }
  std::string out;
  if (const auto hash = u.find('#'); hash != std::string_view::npos) u = u.substr(0, hash);
  const auto colon = u.find(':');
  const bool has_scheme = colon != std::string_view::npos && colon > 0 &&
                          std::isalpha(static_cast<unsigned char>(u[0])) &&
                          std::all_of(u.begin(), u.begin() + long(colon), [](char c) {
                            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                          });
  std::string_view rest = u;
  if (has_scheme) {
    out = Lower(u.substr(0, colon + 1));
    rest = u.substr(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    out += "//";
    out += authority;
  }
  out += rest;
  return Bounded(Sanitize(out), kMaxSafeURLBytes);
}

std::string SafeArgs(const std::vector<std::string>& args) {
  if (args.empty()) return "[]";
  static constexpr std::string_view kFlags[] = {"--accesstoken", "--clienttoken", "--authsession", "--token",
                                                "--password",    "--mfaticket",   "--recoverycode", "--telegramcode"};
  std::vector<std::string> copy = args;
  for (size_t i = 0; i < copy.size(); ++i) {
    const std::string lower = Lower(Trim(copy[i]));
    if (lower == "-cp" || lower == "-classpath") {
      if (i + 1 < copy.size()) {
        copy[i + 1] = fmt::format("<classpath:{} chars>", copy[i + 1].size());
        ++i;
      }
      continue;
    }
    if (std::find(std::begin(kFlags), std::end(kFlags), lower) != std::end(kFlags)) {
      if (i + 1 < copy.size()) {
        copy[i + 1] = "<redacted>";
        ++i;
      }
      continue;
    }
    bool done = false;
    for (std::string_view flag : kFlags) {
      if (lower.starts_with(std::string(flag) + "=")) {
        // Keep the element's own spelling up to and including its first "=".
        const auto eq = copy[i].find('=');
        copy[i] = copy[i].substr(0, eq + 1) + "<redacted>";
        done = true;
        break;
      }
    }
    if (!done && lower.find("://") != std::string::npos) copy[i] = SafeURL(Trim(copy[i]));
  }
  std::string out = "[";
  for (size_t i = 0; i < copy.size(); ++i) {
    if (i) out.push_back(' ');
    out += Quote(copy[i]);
  }
  out += "]";
  if (out.size() > 32000) {
    out.resize(32000);
    out += "\u2026";
  }
  return out;
}

std::string ErrorKind(const core::Error* error) {
  if (error == nullptr) return "";
  using K = core::ErrorKind;
  if (error->Is(K::kNotFound)) return "not_found";
  if (error->Is(K::kPermission)) return "permission";
  if (error->Is(K::kClosed)) return "closed";
  if (error->Is(K::kTimeout)) return "timeout";
  if (error->Is(K::kTemporaryNetwork)) return "temporary_network";
  const std::string m = Lower(error->Message());
  auto has = [&](std::string_view needle) { return m.find(needle) != std::string::npos; };
  if (error->Is(K::kCancelled) || has("context canceled")) return "cancelled";
  if (has("no such host") || has("dns")) return "dns";
  if (has("tls") || has("certificate")) return "tls";
  if (has("connection refused")) return "connection_refused";
  if (has("connection reset")) return "connection_reset";
  if (has("sha256 mismatch") || has("hash mismatch")) return "integrity";
  return "other";
}

}  // namespace launcherlog
