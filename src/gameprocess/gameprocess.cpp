#include "gameprocess/gameprocess.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fileio.h"
#include "core/strings.h"

namespace gameprocess {
namespace fs = std::filesystem;

namespace {

core::Result<core::Fd> OpenLock(const fs::path& dir_in) {
  const fs::path dir = dir_in.empty() ? DefaultLockDir() : dir_in;
  if (auto st = core::MakeDirs(dir, 0700); !st) return core::FailWrap("create Minecraft process lock directory", st.error());
  const fs::path path = dir / kLockFileName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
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
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return core::Fail(core::Error(kClientAlreadyRunning));
    return core::Fail(core::Error::FromErrno("lock Minecraft process lease", errno));
  }
  return std::make_unique<Lease>(std::move(fd));
}

bool IsRunning(const fs::path& dir) {
  auto fd = OpenLock(dir);
  if (!fd) return false;
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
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
