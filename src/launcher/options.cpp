// The game's own options file (options.txt, "key:value" lines): the launcher changes one key and
// leaves every other byte as it was.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/fileio.h"
#include "launcher/detail/internal.h"
#include "launcher/detail/strings.h"
#include "launcher/launch.h"
#include "launcherlog/launcherlog.h"

namespace launcher {

using detail::Lower;
using detail::Trim;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// The search resumes after the inserted text, so replacements are not scanned again. from must not
// be empty: it would match at every position and the loop would never end.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

}  // namespace

// The key is matched without regard to case, but written trimmed and in the caller's spelling.
core::Status SetMinecraftOption(const fs::path& path, std::string_view key_in, std::string_view value) {
  const std::string key = Trim(key_in);
  if (key.empty()) return core::Fail(core::ErrorKind::kInvalidArgument, "minecraft option key is empty");
  if (auto st = core::MakeDirs(path.parent_path()); !st) return core::FailWrap("create minecraft options directory", st.error());

  std::string data;
  bool absent = false;
  if (auto read = core::ReadFile(path); read) {
    data = std::move(*read);
  } else if (read.error().IsErrno(ENOENT)) {
    absent = true;
  } else {
    return core::FailWrap("read minecraft options", read.error());
  }

  // A single CRLF anywhere selects CRLF for all the joins below.
  const std::string sep = data.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  const bool ended_with_break = !data.empty() && (data.back() == '\n' || data.back() == '\r');
  const bool bom = data.starts_with(kBOM);
  // The byte order mark is set aside so that it does not become part of the first line's key; it
  // is put back before writing.
  std::string text = bom ? data.substr(kBOM.size()) : data;
  // CRLF must be replaced first, or each pair would turn into two line breaks.
  text = ReplaceAll(ReplaceAll(std::move(text), "\r\n", "\n"), "\r", "\n");
  // Dropping the final break keeps the split from yielding an extra empty line: "a:1\n" gives one
  // line, not two. It is added again after joining.
  if (ended_with_break && text.ends_with("\n")) text.pop_back();

  std::vector<std::string> lines;
  if (!text.empty()) {
    size_t pos = 0;
    while (true) {
      const size_t nl = text.find('\n', pos);
      lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  }

  const std::string new_line = key + ":" + std::string(value);
  const std::string lower_key = Lower(key);
  std::vector<std::string> out;
  bool found = false;
  for (auto& line : lines) {
    const size_t colon = line.find(':');
    // Only the first colon separates key and value, so "a:b:c" has the key "a". Lines without a
    // colon are kept as they are.
    if (colon != std::string::npos && Lower(Trim(std::string_view(line).substr(0, colon))) == lower_key) {
      // The first match is replaced in place, and later lines with the same key are dropped.
      if (!found) out.push_back(new_line);
      found = true;
      continue;
    }
    out.push_back(std::move(line));
  }
  if (!found) out.push_back(new_line);

  std::string result;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) result += sep;
    result += out[i];
  }
  if (ended_with_break || absent || data.empty()) result += sep;
  if (bom) result = std::string(kBOM) + result;

  if (!absent && result == data) return core::Ok();  // already set: nothing to write

  mode_t mode = 0600;
  struct stat st {};
  // An existing file keeps its permission bits, with the mask removing the file type; a new one
  // gets 0600.
  if (!absent && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto w = detail::WriteFileAtomic(path, result, mode); !w) return core::FailWrap("write minecraft options", w.error());
  return core::Ok();
}

// Writes fullscreen in both cases, so false also overrides a true left in the file.
core::Status ApplyMinecraftOptions(const fs::path& game_dir, const LaunchOptions& options) {
  const fs::path path = game_dir / "options.txt";
  const std::string value = options.fullscreen ? "true" : "false";
  launcherlog::Infof("options", "applying Minecraft option path={} key={} value={}", path.string(), "fullscreen", value);
  if (auto st = SetMinecraftOption(path, "fullscreen", value); !st) {
    launcherlog::Errorf("options", "apply Minecraft option failed path={} key={} error={}", path.string(), "fullscreen",
                        st.error());
    return st;
  }
  return core::Ok();
}

}  // namespace launcher
