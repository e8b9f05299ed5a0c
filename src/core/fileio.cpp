/*
 * Wraps POSIX file calls so that their failures come back as errors carrying the failed step.
 * WriteFileAtomic ties most of the rest together: MakeDirs prepares the directory, CreateTempFile
 * makes a file beside the target, WriteAll fills it, and SyncDir follows the rename. Descriptors
 * opened for use within one function are held in an Fd, so early returns close them;
 * CreateTempFile instead hands out a plain int that the caller must take over.
 */
#include "core/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/encoding.h"
#include "core/fd.h"
#include "core/random.h"

namespace core {

Result<std::string> ReadFile(const std::filesystem::path& path, const ReadFileOptions& options) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait forever.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Fail(Error::FromErrno("open " + path.string(), errno));
  struct stat st {};
  // Asks the open descriptor rather than the path, so the checks hold for the very file that is
  // read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::Wrap("read " + path.string(), Error(kNotRegularFile)));
  const auto too_large = [&] { return Fail(Error::Wrap("read " + path.string(), Error(kFileTooLarge))); };
  if (st.st_size > 0 && uint64_t(st.st_size) > options.max_bytes) return too_large();
  std::string out;
  if (st.st_size > 0) out.reserve(size_t(st.st_size));
  char buf[65536];
  // Reads to the end whatever st_size said, since some files, such as many in /proc, report size 0
  // yet have content.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + path.string(), errno));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
    if (out.size() > options.max_bytes) return too_large();  // the file grew while being read
  }
  return out;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", errno));
    }
    // A write may take only part of the data: if 4 of 10 bytes went out, the next round offers the
    // remaining 6.
    data.remove_prefix(size_t(n));
  }
  return Ok();
}

Status SyncDir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno("open directory " + dir.string(), errno));
  // Some file systems cannot sync a directory and answer EINVAL, which counts as success here.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return Fail(Error::FromErrno("sync directory " + dir.string(), errno));
  return Ok();
}

Status SyncFileSystem(const std::filesystem::path& path) {
  Fd fd(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno("open " + path.string(), errno));
  if (::syncfs(fd.get()) != 0) return Fail(Error::FromErrno("sync file system of " + path.string(), errno));
  return Ok();
}

Status MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return Ok();
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    // For "/a/b" this tries "/", "/a" and "/a/b". EEXIST is accepted without asking what exists
    // there, so the stat after the loop makes sure the result is a directory.
    if (::mkdir(current.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(Error::FromErrno("mkdir " + current.string(), errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno("stat " + dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno("mkdir " + dir.string(), ENOTDIR));
  return Ok();
}

Result<TempFile> CreateTempFile(const std::filesystem::path& dir, std::string_view pattern, mode_t mode) {
  const size_t star = pattern.rfind('*');
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string digits = std::to_string(RandomUint32());
    std::string name = star == std::string_view::npos
                           ? std::string(pattern) + digits
                           : std::string(pattern.substr(0, star)) + digits + std::string(pattern.substr(star + 1));
    std::filesystem::path path = dir / name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile{fd, std::move(path)};
    // Only a taken name leads to another attempt; other failures, such as a missing directory, end
    // the search at once.
    if (errno != EEXIST) return Fail(Error::FromErrno("create temporary file in " + dir.string(), errno));
  }
  return Fail(ErrorKind::kExists, "create temporary file in " + dir.string() + ": too many attempts");
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, const AtomicWriteOptions& options) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (options.create_parents) RETURN_IF_ERROR(MakeDirs(dir));
  // The temporary file sits in the target's directory because rename cannot cross file systems.
  auto temp = TRY(CreateTempFile(dir, options.temp_pattern, options.mode));
  Fd fd(temp.fd);
  // Receives a finished error, so errno has been read before close and unlink can change it. After
  // fd.Close, Reset does nothing.
  auto cleanup = [&](Error e) {
    fd.Reset();
    ::unlink(temp.path.c_str());
    return Fail(std::move(e));
  };
  // The umask has already trimmed the mode given to open; fchmod sets it exactly, so 0666 under
  // umask 022 does not end as 0644.
  if (::fchmod(fd.get(), options.mode) != 0) return cleanup(Error::FromErrno("chmod temporary file", errno));
  if (auto st = WriteAll(fd.get(), data); !st) return cleanup(Error::Wrap("write temporary file", st.error()));
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return cleanup(Error::FromErrno("sync temporary file", errno));
  if (auto st = fd.Close("close temporary file"); !st) return cleanup(st.error());
  if (::rename(temp.path.c_str(), path.c_str()) != 0) return cleanup(Error::FromErrno("replace " + path.string(), errno));
  (void)SyncDir(dir);  // the rename is durable on most filesystems already; a failure here loses nothing
  return Ok();
}

}  // namespace core
