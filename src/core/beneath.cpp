/*
 * Decides whether a path stays inside its tree before the caller creates or deletes anything
 * there. CheckBeneath first compares the paths as text, then lets the kernel resolve the parent
 * directories in one openat2 call, and turns to WalkBeneath when that call is unavailable or its
 * error leaves the question open. LinkTargetStaysInside works on text alone and never touches the
 * file system.
 */
#include "core/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd.h"

namespace core {
namespace {

namespace fs = std::filesystem;

Error LeavesRoot(const fs::path& root, const fs::path& through) {
  return Error(ErrorKind::kPermission,
               "path leaves " + root.string() + " through a symbolic link: " + through.string());
}

// The same check one component at a time, for kernels without openat2.
Status WalkBeneath(const fs::path& root, const fs::path& parent_rel) {
  fs::path current = root;
  for (const auto& part : parent_rel) {
    current /= part;
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Ok();
      return Fail(Error::FromErrno("lstat " + current.string(), errno));
    }
    if (S_ISLNK(st.st_mode)) return Fail(LeavesRoot(root, current));
    if (!S_ISDIR(st.st_mode)) return Ok();  // the caller's own create fails on it
  }
  return Ok();
}

}  // namespace

Status CheckBeneath(const fs::path& root, const fs::path& path) {
  // Normalising first exposes a hidden "..": with root /r, the path /r/a/../../x becomes "../x"
  // and is refused. The result is empty when one path is absolute and the other relative.
  const fs::path rel = path.lexically_normal().lexically_relative(root.lexically_normal());
  if (rel.empty() || rel == "." || *rel.begin() == "..") {
    return Fail(ErrorKind::kPermission, "path is not below " + root.string() + ": " + path.string());
  }
  // For "a/b/f" only "a/b" is checked. A path directly below the root has no parent to check and
  // succeeds at once.
  const fs::path parent = rel.parent_path();
  if (parent.empty()) return Ok();
  // O_PATH gives a handle to resolve from without needing read permission on the directory. The
  // root itself may be a symbolic link; only what lies below it is restricted.
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::FromErrno("open " + root.string(), errno));
  }
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir.get(), parent.c_str(), &how, sizeof how);
  if (fd >= 0) {
    ::close(int(fd));
    return Ok();
  }
  switch (errno) {
    case ENOENT:
    case ENOTDIR:
      // Either not there yet or not a directory: a link would have been met first (ELOOP). The
      // walk tells the two apart where it matters.
      return WalkBeneath(root, parent);
    case ELOOP:
    case EXDEV:
      return Fail(LeavesRoot(root, root / parent));
    // These say that the call was refused or not understood, not that the path is bad, so the
    // slower walk decides.
    case ENOSYS:
    case EPERM:  // a sandbox that filters the call
    case E2BIG:
    case EINVAL:
      return WalkBeneath(root, parent);
    default:
      return Fail(Error::FromErrno("open " + (root / parent).string(), errno));
  }
}

// Tracks the depth below the tree's root. From "a/b" the target "../../c" goes 2, 1, 0, 1 and
// stays inside, while "../../../c" reaches -1 and fails.
bool LinkTargetStaysInside(const fs::path& link_dir, const fs::path& target) {
  if (target.empty() || target.is_absolute()) return false;
  long depth = 0;
  for (const auto& part : link_dir.lexically_normal()) {
    if (part == "." || part.empty()) continue;
    if (part == "..") return false;
    ++depth;
  }
  for (const auto& part : target) {
    if (part == "." || part.empty()) continue;
    if (part == "..") {
      // Tested at each step, not at the end, so a target that leaves the tree and comes back in is
      // refused too.
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

}  // namespace core
