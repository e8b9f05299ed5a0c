// File helpers on POSIX calls with errors as values: whole-file reads, the atomic write
// (temporary file in the target's directory, write, fsync, close, rename, directory fsync),
// and directory and file-system syncing.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

// Reading a local file that may have been put there by someone else: only regular files are read
// (a FIFO, device or directory is refused without blocking on its open) and never more than
// max_bytes. A missing file keeps its errno (ENOENT).
inline constexpr Sentinel kFileTooLarge{"file is larger than the limit", ErrorKind::kInvalidArgument};
inline constexpr Sentinel kNotRegularFile{"not a regular file", ErrorKind::kInvalidArgument};
inline constexpr size_t kReadFileDefaultMax = 64u << 20;
struct ReadFileOptions {
  size_t max_bytes = kReadFileDefaultMax;
};
Result<std::string> ReadFile(const std::filesystem::path& path, const ReadFileOptions& options = {});

struct AtomicWriteOptions {
  // Name of the temporary file in the target's directory; the last "*" is replaced by random
  // digits (as in "launcher-settings-*.tmp"). Without "*" the digits are appended.
  std::string temp_pattern = ".tmp-*";
  mode_t mode = 0644;
  bool create_parents = true;
};

// Writes data to path so that readers see either the old or the new content, never a mix.
// On any failure the temporary file is removed and the target is left untouched.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       const AtomicWriteOptions& options = {});

// Creates a uniquely named file from the pattern in dir (O_EXCL, mode). Returns fd and path.
struct TempFile {
  int fd = -1;
  std::filesystem::path path;
};
Result<TempFile> CreateTempFile(const std::filesystem::path& dir, std::string_view pattern, mode_t mode = 0600);

Status WriteAll(int fd, std::string_view data);
Status SyncDir(const std::filesystem::path& dir);
// Writes to disk everything still cached for the file system that holds path (syncfs): one call
// makes a whole batch of written files durable.
Status SyncFileSystem(const std::filesystem::path& path);
Status MakeDirs(const std::filesystem::path& dir, mode_t mode = 0755);

}  // namespace core
