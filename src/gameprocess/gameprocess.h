// The game-process lease: at most one game started by a launcher runs at a time, across launcher
// instances and restarts. The lease is an flock()ed lock file whose descriptor the game inherits;
// the launcher lets go of its own copy right after the start, so the lock is held exactly as long
// as the game runs, and any launcher instance sees it through IsRunning.
//
//   auto lease = TRY(gameprocess::Acquire(dir));        // kClientAlreadyRunning while a game runs
//   TRY_STATUS(lease->ConfigureCommand(spawn_options), "configure");
//   auto pid = platform::Spawn(argv, spawn_options);
//   lease->Release();
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "core/fd.h"
#include "core/result.h"
#include "platform/platform.h"

namespace gameprocess {

inline constexpr core::Sentinel kClientAlreadyRunning{"Minecraft client is already running", core::ErrorKind::kExists,
                                                     "client_running"};
inline constexpr std::string_view kLockFileName = "tavrolin-minecraft-client.lock";

// $XDG_RUNTIME_DIR, else /tmp/tavrolin-<uid> (created 0700).
std::filesystem::path DefaultLockDir();

class Lease {
 public:
  explicit Lease(core::Fd fd) : fd_(std::move(fd)) {}
  // Lets the started process inherit the lock.
  core::Status ConfigureCommand(platform::SpawnOptions* command);
  // Closes this process's copy of the lock; releasing twice does nothing.
  core::Status Release();

 private:
  std::mutex mu_;
  core::Fd fd_;
};

// Takes the lock in dir (empty: DefaultLockDir()).
core::Result<std::unique_ptr<Lease>> Acquire(const std::filesystem::path& dir = {});
// Whether a game started by any launcher instance still holds the lock.
bool IsRunning(const std::filesystem::path& dir = {});

}  // namespace gameprocess
