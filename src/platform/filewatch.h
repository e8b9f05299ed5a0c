// Waiting for another process to read a file: the launcher hands the game a file it must not leave
// lying around, and removes it once the game has read it. On Linux this is inotify (a close after
// reading) together with a pidfd for the reader's end.
//
//   auto watch = TRY(platform::FileReadWatch::Start(path));   // before the reader starts
//   pid_t pid = TRY(platform::Spawn(argv, options));
//   watch->Wait(pid, std::chrono::seconds(30));                // then remove the file
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "core/result.h"

namespace platform {

class FileReadWatch {
 public:
  enum class Outcome {
    kRead,      // a process opened the file and closed it without writing
    kExited,    // the process ended (or was gone) first
    kTimedOut,  // neither within the limit
  };

  // Watches the file from now on. Fails when the system cannot watch it (no inotify, too many
  // watches); the caller then decides on a plain wait.
  static core::Result<std::unique_ptr<FileReadWatch>> Start(const std::filesystem::path& file);

  virtual ~FileReadWatch() = default;
  // Waits for a read of the file, the end of process `pid` (never reaped here), or the limit.
  virtual Outcome Wait(pid_t pid, std::chrono::milliseconds limit) = 0;
};

}  // namespace platform
