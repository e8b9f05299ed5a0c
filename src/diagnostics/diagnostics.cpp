/*
 * Collects logs, settings, state files, the last game log and the newest crash report into one
 * sanitised ZIP under the data root. Export lists the candidates, then reads, sanitises and
 * size-checks each before adding it to an archive in memory. A source that cannot be read or does
 * not fit is noted as skipped and the export goes on, while a failure of the archive itself ends
 * it. The metadata goes in last because it reports what was included and skipped. The bytes reach
 * a temporary file that is synced, closed and renamed into place.
 */
#include "diagnostics/diagnostics.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <vector>

#include "core/strings.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "core/timefmt.h"
#include "diagnostics/detail/sanitize.h"
#include "diagnostics/detail/zip_writer.h"
#include "launcherlog/launcherlog.h"
#include "platform/platform.h"

namespace diagnostics {
namespace {

using core::Lower;

namespace fs = std::filesystem;

#if defined(__clang__)
constexpr std::string_view kCompiler = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr std::string_view kCompiler = "gcc " __VERSION__;
#else
constexpr std::string_view kCompiler = "unknown";
#endif

// A file to collect and its name in the archive, which is also the sort key and the label in the
// included and skipped lists.
struct SourceFile {
  fs::path path;
  std::string archive_path;
};

// Follows links, so a link to a directory counts as one. A path that cannot be examined, such as a
// dangling link, does not.
bool IsDirectory(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names of the entries of dir that are not directories. A missing directory lists nothing.
core::Result<std::vector<std::string>> ListFiles(const fs::path& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return core::Fail(core::Error::FromErrno("open directory " + dir.string(), errno));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return core::Fail(core::Error::FromErrno("read directory " + dir.string(), errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type == DT_DIR) continue;
    // Some filesystems do not report a type, and a link's type says nothing about its target; both
    // need a stat.
    if ((e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) && IsDirectory(dir / name)) continue;
    names.emplace_back(name);
  }
  return names;
}

using NameTest = bool (*)(std::string_view lower_name);

// Takes rotated logs too: "launcher.log" and "launcher.log.1" pass, "catalog.txt" does not. The
// tests expect lower-cased names.
bool IsLogName(std::string_view n) { return n.ends_with(".log") || n.find(".log.") != std::string_view::npos; }
bool IsJsonName(std::string_view n) { return n.ends_with(".json"); }
bool IsStateName(std::string_view n) {
  return n.ends_with(".json") && (n.starts_with("client_manifest_") || n.starts_with("launcher_update_"));
}

// The newest regular file in dir (by modification time) whose lower-cased name passes take.
std::optional<fs::path> Newest(const fs::path& dir, NameTest take) {
  auto names = ListFiles(dir);
  if (!names) return std::nullopt;
  std::optional<fs::path> found;
  struct timespec newest {};
  for (const auto& name : *names) {
    if (!take(Lower(name))) continue;
    struct stat st {};
    // lstat does not follow links, so a link is passed over here even when it leads to a regular
    // file.
    if (::lstat((dir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto& t = st.st_mtim;
    // Nanoseconds decide only when the seconds are equal. On an exact tie the file listed first
    // stays.
    if (!found || t.tv_sec > newest.tv_sec || (t.tv_sec == newest.tv_sec && t.tv_nsec > newest.tv_nsec)) {
      found = dir / name;
      newest = t;
    }
  }
  return found;
}

bool AnyName(std::string_view) { return true; }

// The newest crash report of any game root (the directories of the data root other than
// launcherdata), and the root it is in.
std::optional<std::pair<std::string, fs::path>> NewestCrashReport(const fs::path& root) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(root.c_str()), ::closedir);
  if (!d) return std::nullopt;
  std::optional<std::pair<std::string, fs::path>> found;
  struct timespec newest {};
  int dirs = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    // The counter comes last in the condition, so hidden names, plain files and launcherdata do
    // not use it up. From the 257th candidate directory on, the rest are passed over.
    if (name.starts_with('.') || name == "launcherdata" || e->d_type != DT_DIR || ++dirs > 256) continue;
    // A crash-reports folder that is a link could lead anywhere (a mod may make one): only a real one.
    const fs::path reports = root / name / "crash-reports";
    struct stat dir {};
    if (::lstat(reports.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) continue;
    const auto report = Newest(reports, AnyName);
    struct stat st {};
    // The report is examined again for its time, since Newest returns only the path; it may have
    // vanished in between.
    if (!report || ::lstat(report->c_str(), &st) != 0) continue;
    const auto& t = st.st_mtim;
    if (!found || t.tv_sec > newest.tv_sec || (t.tv_sec == newest.tv_sec && t.tv_nsec > newest.tv_nsec)) {
      found = {std::string(name), *report};
      newest = t;
    }
  }
  return found;
}

// The last max bytes of a regular file, from the first line that starts in them, with a note when
// earlier lines were left out.
core::Result<std::string> ReadTail(const fs::path& path, int64_t max) {
  // O_NOFOLLOW refuses a link as the last path element, and O_NONBLOCK keeps the open from waiting
  // on a FIFO without a writer. The type check then uses the descriptor, so it covers the very
  // file that is read.
  const int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return core::Fail(core::Error::FromErrno("open " + path.string(), errno));
  core::Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::Fail(core::Error::FromErrno("stat " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) return core::Fail(core::Error(core::kNotRegularFile));
  // With max 300, a 1000-byte file is read from offset 700. If the first line feed is at index 19
  // of that piece, 20 bytes go, 280 remain and the note says 720.
  const int64_t from = st.st_size > max ? st.st_size - max : 0;
  std::string text(size_t(st.st_size - from), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got, off_t(from + int64_t(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::Error::FromErrno("read " + path.string(), errno));
    // The file may have shrunk since fstat; the resize below then cuts off the unread zero bytes.
    if (n == 0) break;
    got += size_t(n);
  }
  text.resize(got);
  if (from == 0) return text;
  const size_t nl = text.find('\n');
  // Drops the line that was probably cut in the middle. Without a line feed nothing is kept and
  // only the note is returned.
  text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  return fmt::format("[the first {} bytes of this log are left out]\n", st.st_size - int64_t(text.size())) + text;
}

// Uses UTC and whole seconds, so two exports within one second get the same name and the later
// replaces the earlier. tm_mon counts from 0 and tm_year from 1900, hence the additions.
std::string ArchiveName(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("tavrolin-diagnostics-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.zip", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Removes the temporary archive on every way out until it has been published.
class TempFileGuard {
 public:
  explicit TempFileGuard(fs::path path) : path_(std::move(path)) {}
  // An empty path_ means released, and nothing is deleted.
  ~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void Release() { path_.clear(); }

 private:
  fs::path path_;
};

}  // namespace

// totalBytes is the size of the sanitised texts before compression, metadata.json included, not
// the size of the ZIP file.
core::Json ToJson(const Result& result) {
  core::Json j = core::Json::object();
  j["path"] = result.path.string();
  j["fileCount"] = result.file_count;
  j["totalBytes"] = result.total_bytes;
  return j;
}

Service::Service(Options options)
    : root_(options.root.empty() ? fs::path() : fs::path(detail::CleanPath(options.root.native()))),
      version_(options.version),
      home_(std::move(options.home)),
      now_(std::move(options.now)),
      session_id_(std::move(options.session_id)) {
  const auto b = version_.find_first_not_of(" \t\r\n\v\f");
  // Trims both ends: for two spaces, "1.2" and a line feed, b is 2 and the last kept index 4, so 3
  // characters stay. A version of white space alone becomes empty.
  version_ = b == std::string::npos ? "" : version_.substr(b, version_.find_last_not_of(" \t\r\n\v\f") - b + 1);
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  if (!session_id_) session_id_ = launcherlog::SessionID;
}

core::Result<Result> Service::Export() const {
  // "." is refused as well, since it would put the archive below whatever the working directory
  // is.
  if (root_.empty() || root_ == ".") return core::Fail(core::ErrorKind::kInvalidArgument, "diagnostics root is required");
  // Read once, so that createdAt and the file name show the same moment.
  const auto now = now_();
  const fs::path data = root_ / "launcherdata";
  const fs::path dir = data / "diagnostics";
  TRY_STATUS(core::MakeDirs(dir, 0700), "create diagnostics directory");

  // Created in the target directory so that the later rename stays within one filesystem.
  auto temp = TRY_WRAP(core::CreateTempFile(dir, ".diagnostics-*.zip", 0600), "create diagnostics archive");
  // Declared before fd, so on an early return the descriptor is closed first and the file deleted
  // after it.
  TempFileGuard guard(temp.path);
  core::Fd fd(temp.fd);
  if (::fchmod(fd.get(), 0600) != 0) return core::Fail(core::Error::FromErrno("chmod " + temp.path.string(), errno));

  auto zip = TRY(detail::ZipWriter::Create());
  const detail::Sanitizer sanitize(root_, home_);
  std::vector<std::string> included;
  std::vector<std::string> skipped;
  auto skip = [&](std::string_view archive_path, std::string_view reason) {
    // Reasons are sanitised too, because error messages here can contain full paths.
    skipped.push_back(fmt::format("{}: {}", archive_path, sanitize(reason)));
  };

  // Sources, by archive path.
  std::vector<SourceFile> sources;
  const struct {
    fs::path dir;
    std::string_view prefix;
    NameTest take;
  } dirs[] = {
      {data / "logs", "logs", IsLogName},
      {data / "client-settings", "settings/client", IsJsonName},
      {data / "misc", "state", IsStateName},
  };
  for (const auto& d : dirs) {
    auto names = ListFiles(d.dir);
    // A missing directory is an empty list and leaves no trace; other failures are recorded once,
    // under the directory's prefix.
    if (!names) {
      skip(d.prefix, names.error().Message());
      continue;
    }
    for (const auto& name : *names) {
      if (d.take(Lower(name))) sources.push_back({d.dir / name, fmt::format("{}/{}", d.prefix, name)});
    }
  }
  if (const fs::path settings = data / "settings.json"; !IsDirectory(settings)) {
    struct stat st {};
    // An absent settings file is normal and goes unmentioned. One that fails for another reason is
    // still listed, so that the read below can record why.
    if (::stat(settings.c_str(), &st) == 0 || errno != ENOENT) sources.push_back({settings, "settings/settings.json"});
  }
  // Directory order is arbitrary. Sorting fixes which files get the space first when the total
  // limit is near: logs, then settings, then state.
  std::sort(sources.begin(), sources.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.archive_path < b.archive_path; });

  int64_t total = 0;
  for (const auto& source : sources) {
    // Regular files only: a FIFO or device named like a log is skipped, never waited on.
    auto read = core::ReadFile(source.path, {.max_bytes = size_t(kMaxFileBytes)});
    if (!read && read.error().Is(core::kFileTooLarge)) {
      skip(source.archive_path, "file is too large");
      continue;
    }
    if (!read) {
      skip(source.archive_path, read.error().Message());
      continue;
    }
    // Sanitising comes before the size check because placeholders change the length, and the limit
    // is on what is stored.
    std::string text = sanitize(*read);
    const auto size = int64_t(text.size());
    // Only this file is left out; with 90 of 100 used, a text of 15 is skipped but a following one
    // of 5 still goes in.
    if (total + size > kMaxTotalBytes) {
      skip(source.archive_path, "archive size limit reached");
      continue;
    }
    RETURN_IF_ERROR(zip.Add(source.archive_path, std::move(text)));
    // Recorded after Add has succeeded, so the metadata lists only stored entries.
    included.push_back(source.archive_path);
    total += size;
  }

  // The game: its last log (the end of it when it is long) and the newest crash report.
  const auto add_game_file = [&](const fs::path& path, const std::string& archive_path, bool tail) -> core::Result<bool> {
    auto read = tail ? ReadTail(path, kMaxFileBytes) : core::ReadFile(path, {.max_bytes = size_t(kMaxFileBytes)});
    if (!read) {
      skip(archive_path, read.error().Is(core::kFileTooLarge) ? "file is too large" : read.error().Message());
      return false;
    }
    std::string text = sanitize(*read);
    const auto size = int64_t(text.size());
    if (total + size > kMaxTotalBytes) {
      skip(archive_path, "archive size limit reached");
      return false;
    }
    RETURN_IF_ERROR(zip.Add(archive_path, std::move(text)));
    included.push_back(archive_path);
    total += size;
    return true;
  };
  std::string game_log, crash_report;
  if (const auto log = Newest(data / "game-logs", IsLogName)) {
    const std::string name = log->filename().string();
    if (TRY(add_game_file(*log, "game/" + name, true))) game_log = name;
  }
  if (const auto report = NewestCrashReport(root_)) {
    // Keeps the game root's name in the path, so the metadata shows which game the report belongs
    // to; the archive entry has "game/" in front.
    const std::string name = report->first + "/crash-reports/" + report->second.filename().string();
    if (TRY(add_game_file(report->second, "game/" + name, false))) crash_report = name;
  }
  // Sorted again because the game files were appended last, though "game/" sorts before "logs/".
  std::sort(included.begin(), included.end());
  std::sort(skipped.begin(), skipped.end());

  core::Json meta = core::Json::object();
  meta["schemaVersion"] = 1;
  meta["createdAt"] = core::FormatRFC3339(now);
  meta["launcherVersion"] = version_;
  if (const std::string session = session_id_(); !session.empty()) meta["sessionId"] = session;
  meta["os"] = platform::kOS;
  meta["architecture"] = platform::kArch;
  meta["compilerVersion"] = kCompiler;
  meta["included"] = included;
  if (!game_log.empty()) meta["gameLog"] = game_log;
  if (!crash_report.empty()) meta["crashReport"] = crash_report;
  if (!skipped.empty()) meta["skipped"] = skipped;
  std::string meta_text = core::DumpIndented(meta) + "\n";
  // Counted in the total, but not listed in included; the file count adds it separately.
  total += int64_t(meta_text.size());
  RETURN_IF_ERROR(zip.Add("metadata.json", std::move(meta_text)));

  const std::string bytes = TRY_WRAP(zip.Finish(), "close diagnostics zip");
  RETURN_IF_ERROR(core::WriteAll(fd.get(), bytes));
  // Synced before the rename, so that after a crash the final name does not stand for contents
  // that never reached the disk.
  if (::fsync(fd.get()) != 0) return core::Fail(core::Error::FromErrno("sync " + temp.path.string(), errno));
  // Closed explicitly so that an error from close stops the export before anything is published.
  RETURN_IF_ERROR(fd.Close("close " + temp.path.string()));

  // rename replaces an archive of the same name in one step, so the old one is never lost early.
  const fs::path final_path = dir / ArchiveName(now);
  if (::rename(temp.path.c_str(), final_path.c_str()) != 0) {
    return core::FailWrap("publish diagnostics archive",
                          core::Error::FromErrno("rename " + temp.path.string() + " " + final_path.string(), errno));
  }
  // The temporary name no longer exists, so the guard has nothing left to delete. The directory
  // sync that follows is best effort: the archive is already in place, and a failure there does
  // not fail the export.
  guard.Release();
  (void)core::SyncDir(dir);
  return Result{.path = final_path, .file_count = int64_t(included.size()) + 1, .total_bytes = total};
}

}  // namespace diagnostics
