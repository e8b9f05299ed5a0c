// What the launcher asks of the operating system, behind plain functions and small interfaces so
// that the logic above stays testable. This file declares the facilities; linux.cpp implements
// them with the real Linux services (XDG folders, sysinfo, posix_spawn, /proc).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.h"
#include "core/result.h"

namespace platform {

// The per-user folders the launcher uses. On Linux: Roaming → $HOME, Local → $XDG_CONFIG_HOME
// or ~/.config, Desktop → `xdg-user-dir DESKTOP` or ~/Desktop, Programs → $XDG_DATA_HOME/applications
// or ~/.local/share/applications.
// The platform this launcher was built for, in the spelling of records and request headers.
#if defined(__linux__)
inline constexpr std::string_view kOS = "linux";
#elif defined(_WIN32)
inline constexpr std::string_view kOS = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kOS = "darwin";
#else
inline constexpr std::string_view kOS = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kArch = "386";
#else
inline constexpr std::string_view kArch = "unknown";
#endif

enum class KnownFolder { kRoamingAppData, kLocalAppData, kDesktop, kPrograms };

core::Result<std::filesystem::path> KnownFolderPath(KnownFolder folder);
// $HOME, else the password database entry of the current user.
core::Result<std::filesystem::path> HomeDir();
// The user configuration directory: $XDG_CONFIG_HOME, else ~/.config.
core::Result<std::filesystem::path> UserConfigDir();

// Total physical memory in bytes.
core::Result<uint64_t> PhysicalMemoryBytes();

// The running executable (/proc/self/exe).
core::Result<std::filesystem::path> ExecutablePath();

struct SpawnOptions {
  std::filesystem::path working_dir;  // empty: inherit
  // Full environment as NAME=VALUE entries; empty means inherit the launcher's environment.
  std::vector<std::string> env;
  bool inherit_env = true;
  // Start in a new session, standard streams on /dev/null, not waited for.
  bool detached = false;
  // Descriptors the child keeps besides its standard streams, under the same numbers. Every other
  // descriptor is closed in the child, whether or not the library that opened it asked for
  // close-on-exec.
  std::vector<int> inherit_fds;
  // Standard output and error appended to this file (created 0600), standard input on /dev/null;
  // empty: the streams are inherited (or /dev/null when detached).
  std::filesystem::path output;
  // Start in a new session while staying this process's child (waited for with WaitChild).
  bool new_session = false;
};

// Starts argv[0] (looked up in PATH when it has no slash) with the arguments as given; no shell
// is involved, so no quoting is needed. The program is found here and started with execve on its
// absolute path: a file the kernel cannot execute fails ("exec format error") and is never handed
// to /bin/sh instead. Returns the child's pid.
core::Result<pid_t> Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// How a child ended: its exit code, or the signal that ended it (code -1).
struct ExitStatus {
  int code = -1;
  int signal = 0;
};
// Waits for a child started by Spawn (not detached) to end, with pidfd_open and poll, and reaps it.
// A stop request ends the wait with the cancellation error and leaves the child running.
core::Result<ExitStatus> WaitChild(pid_t pid, std::stop_token stop = {});

// A child whose standard output and error come back to this process through two pipes (the
// read ends, close-on-exec and non-blocking).
struct OutputChild {
  pid_t pid = 0;
  core::Fd out;
  core::Fd err;
};
// Spawn with standard input on /dev/null and standard output and error into pipes; the options'
// `output` and `detached` are not used.
core::Result<OutputChild> SpawnWithOutput(const std::vector<std::string>& argv, const SpawnOptions& options = {});

enum class OutputStream { kOut, kErr };
// Reads a child's output as it arrives, handing each chunk to on_output (on this thread), until the
// child ends; what it wrote before it ended is still read, and the child is reaped. A stop request
// ends the watch with the cancellation error and leaves the child running. Output that other
// processes keep writing into the pipes after the child has ended is not waited for.
core::Result<ExitStatus> WatchChild(pid_t pid, core::Fd out, core::Fd err, std::stop_token stop,
                                    const std::function<void(OutputStream, std::string_view)>& on_output);

// The signal's short name without "SIG" ("KILL", "SEGV"), or its number as text.
std::string SignalName(int signal);

// Whether the file is a program this machine runs natively: an ELF executable (or position-
// independent executable) of this build's word size, byte order and instruction set. The error
// names the file and what it is instead ("…: not an ELF executable").
core::Status CheckNativeExecutable(const std::filesystem::path& path);

// Opens a file or URL with the desktop's default handler (xdg-open), detached.
core::Status OpenWithDesktop(const std::string& target);

}  // namespace platform
