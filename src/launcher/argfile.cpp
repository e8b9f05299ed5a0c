// The game's arguments in a file the Java launcher reads itself ("java @file"), so that the launch
// token and the authentication endpoints never appear on a command line, which every local user
// can read in /proc. The file lives in a directory only the user may enter and is removed as soon
// as the game has read it.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/fd.h"
#include "core/fileio.h"
#include "launcher/launch.h"
#include "launcherlog/launcherlog.h"
#include "platform/filewatch.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "args-";
constexpr std::string_view kSuffix = ".txt";

// The directory, created 0700 when absent; one that is not a private directory of this user is
// refused rather than written into.
core::Status PrivateDir(const fs::path& dir) {
  TRY_STATUS(core::MakeDirs(dir, 0700), "create game argument directory");
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return core::Fail(core::Error::FromErrno("stat " + dir.string(), errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return core::Fail(core::ErrorKind::kPermission,
                      fmt::format("game argument directory {} is not a private directory", dir.string()));
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return core::Fail(core::Error::FromErrno("chmod " + dir.string(), errno));
  }
  return core::Ok();
}

}  // namespace

core::Result<std::string> ArgFileText(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) {
      return core::Fail(core::ErrorKind::kInvalidArgument, "a game argument holds a NUL character");
    }
    // Inside double quotes the Java launcher keeps blanks and "#", and reads a backslash as an
    // escape; a real line break would end the argument, so breaks are written as escapes.
    out += '"';
    for (char c : arg) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\f': out += "\\f"; break;
        default: out += c;
      }
    }
    out += "\"\n";
  }
  return out;
}

fs::path ArgFileDir(const fs::path& data_root) { return data_root / "launcherdata" / "game-args"; }

int RemoveLeftoverArgFiles(const fs::path& data_root) {
  const fs::path dir = ArgFileDir(data_root);
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    if (::unlink(it->path().c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      launcherlog::Warnf("minecraft", "remove leftover game argument file failed path={} error={}", it->path().string(),
                         core::ErrnoText(errno));
    }
  }
  if (removed > 0) launcherlog::Infof("minecraft", "leftover game argument files removed count={}", removed);
  return removed;
}

core::Result<ArgFile> ArgFile::Create(const fs::path& data_root, const std::vector<std::string>& args) {
  const std::string text = TRY(ArgFileText(args));
  const fs::path dir = ArgFileDir(data_root);
  RETURN_IF_ERROR(PrivateDir(dir));
  // One game starts at a time: anything still here was left by a start that did not finish.
  RemoveLeftoverArgFiles(data_root);
  auto file = TRY_WRAP(core::CreateTempFile(dir, std::string(kPrefix) + "*" + std::string(kSuffix), 0600),
                       "create game argument file");
  ArgFile out;
  out.path_ = file.path;
  core::Fd fd(file.fd);
  if (auto st = core::WriteAll(fd.get(), text); !st) return core::Fail(core::Error::Wrap("write game arguments", st.error()));
  if (auto st = fd.Close("close game argument file"); !st) return core::Fail(st.error());
  // Watched from before the game starts, so that its read cannot be missed.
  if (auto watch = platform::FileReadWatch::Start(out.path_); watch) {
    out.watch_ = std::move(*watch);
  } else {
    launcherlog::Warnf("minecraft", "game argument file cannot be watched; it is removed after a fixed wait: {}",
                       watch.error());
  }
  return out;
}

ArgFile::~ArgFile() { Remove(); }

void ArgFile::Remove() {
  if (path_.empty()) return;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    launcherlog::Warnf("minecraft", "remove game argument file failed path={} error={}", path_.string(),
                       core::ErrnoText(errno));
  }
  path_.clear();
  watch_.reset();
}

void ArgFile::RemoveOnceRead(pid_t pid, std::chrono::milliseconds limit) {
  using Outcome = platform::FileReadWatch::Outcome;
  const auto started = std::chrono::steady_clock::now();
  Outcome outcome = Outcome::kTimedOut;
  if (watch_) {
    outcome = watch_->Wait(pid, limit);
  } else {
    // Without a watch the file stays for a short while: time enough for a Java launcher to read it.
    std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(std::chrono::seconds(3))));
  }
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  const std::string_view how = outcome == Outcome::kRead ? "read" : outcome == Outcome::kExited ? "exited" : "waited";
  launcherlog::Debugf("minecraft", "game argument file removed after={} waited_ms={}", how, waited);
  if (outcome == Outcome::kTimedOut && watch_) {
    launcherlog::Warnf("minecraft", "the game did not read its argument file within {} ms; removed", limit.count());
  }
  Remove();
}

}  // namespace launcher
