#include "gameprocess/gameprocess.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/fileio.h"
#include "core/strings.h"

namespace gameprocess {
namespace fs = std::filesystem;

namespace {

core::Result<core::Fd> OpenLock(const fs::path& dir_in) {
  const fs::path dir = dir_in.empty() ? DefaultLockDir() : dir_in;
  if (auto st = core::MakeDirs(dir, 0700); !st) return core::FailWrap("create Minecraft process lock directory", st.error());
  // Whoever can write into the directory can take or fake the lease (the fallback under /tmp is a
  // name anyone can create first): it must be a directory of this user's, closed to others.
  core::Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      return core::Fail(core::ErrorKind::kPermission,
                        "Minecraft process lock directory " + dir.string() + " is not a directory");
    }
    return core::Fail(core::Error::FromErrno("open Minecraft process lock directory " + dir.string(), err));
  }
  struct stat st {};
  if (::fstat(dir_fd.get(), &st) != 0) {
    return core::Fail(core::Error::FromErrno("stat Minecraft process lock directory " + dir.string(), errno));
  }
  if (st.st_uid != ::geteuid()) {
    return core::Fail(core::ErrorKind::kPermission,
                      "Minecraft process lock directory " + dir.string() + " is not owned by this user");
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(dir_fd.get(), 0700) != 0) {
    return core::Fail(core::Error::FromErrno("restrict Minecraft process lock directory " + dir.string(), errno));
  }
  const fs::path path = dir / kLockFileName;
  const int fd =
      ::openat(dir_fd.get(), std::string(kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::Fail(core::Error::FromErrno("create Minecraft process lock " + path.string(), errno));
  return core::Fd(fd);
}

}  // namespace

fs::path DefaultLockDir() {
  const std::string runtime = core::Env("XDG_RUNTIME_DIR");
  if (!runtime.empty() && fs::path(runtime).is_absolute()) return runtime;
  return fs::path("/tmp") / ("tavrolin-" + std::to_string(::getuid()));
}

core::Result<std::unique_ptr<Lease>> Acquire(const fs::path& dir) {
  core::Fd fd = TRY(OpenLock(dir));
  // A probe of another launcher holds the lock for a moment (never longer): one more try after a
  // pause tells that from a running game.
  for (int attempt = 0;; ++attempt) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK) return core::Fail(core::Error::FromErrno("lock Minecraft process lease", errno));
    if (attempt == 1) return core::Fail(core::Error(kClientAlreadyRunning));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::make_unique<Lease>(std::move(fd));
}

bool IsRunning(const fs::path& dir) {
  auto fd = OpenLock(dir);
  if (!fd) return false;
  // Shared: probes never stand in each other's way, only a holder of the lease does.
  if (::flock(fd->get(), LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  ::flock(fd->get(), LOCK_UN);
  return false;
}

core::Status Lease::ConfigureCommand(platform::SpawnOptions* command) {
  std::lock_guard lock(mu_);
  if (command == nullptr) return core::Fail(core::ErrorKind::kInvalidArgument, "Minecraft command is nil");
  if (!fd_) return core::Fail(core::ErrorKind::kClosed, "Minecraft process lease is closed");
  command->inherit_fds.push_back(fd_.get());
  return core::Ok();
}

core::Status Lease::Release() {
  std::lock_guard lock(mu_);
  if (!fd_) return core::Ok();
  return fd_.Close("close Minecraft process lock");
}

}  // namespace gameprocess
