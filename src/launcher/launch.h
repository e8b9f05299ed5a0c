// Starting the game: the per-launch options, the launch context a signed-in launch supplies, the
// command line built from the manifest, the game's options file, and the stage and progress events
// of the launch workflow (Service::LaunchWithEvents).
//
//   launcher::LaunchOptions opts{.memory_mb = 4096, .auto_connect = true, .prepare_process = prepare,
//                                .emit = [&](auto event, auto payload) { shell.Emit(event, payload); }};
//   auto st = svc.LaunchWithEvents(stop, "main", "player", opts);   // returns once the game runs
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "gameconsole/gameconsole.h"
#include "launcher/launcher.h"
#include "platform/filewatch.h"

namespace launcher {

// What the game process needs from a game launch session, and the callbacks of its lifetime.
struct ProcessLaunchContext {
  std::map<std::string, std::string> environment;
  std::string access_token;
  std::string minecraft_uuid;
  std::string auth_mode;
  std::string auth_host;  // carried, not used by the command
  std::string session_host;
  std::string services_host;
  std::string profiles_host;
  std::function<void(int pid)> on_started;
  // The process's final error, or none for a clean exit; called exactly once per context.
  std::function<void(const std::optional<core::Error>&)> on_exit;
};

using PrepareProcessFn =
    std::function<core::Result<std::shared_ptr<ProcessLaunchContext>>(const Manifest& manifest)>;
// Sends a named event with its JSON payload to the front end.
using EmitFn = std::function<void(std::string_view event, const core::Json& payload)>;

struct LaunchOptions {
  int memory_mb = 0;  // maximum heap; 0 or less means 2048
  bool fullscreen = false;
  bool auto_connect = false;
  PrepareProcessFn prepare_process;  // called only for "tavrolin_online" manifests
  EmitFn emit;                       // "launch:stage" and "launch:progress"
  // Takes the game's output (the game log is opened in it); null: a console of the launch's own
  // that only writes the game log.
  std::shared_ptr<gameconsole::Console> console;
};

// Game logs kept in launcherdata/game-logs (the newest by modification time).
inline constexpr int kGameLogsKept = 20;

inline constexpr std::string_view kRequiredSessionEnv[] = {
    "TAVROLIN_LAUNCH_PRIVATE_KEY", "TAVROLIN_LAUNCH_SESSION_ID", "TAVROLIN_LAUNCH_SERVER_CODE",
    "TAVROLIN_LAUNCH_USERNAME", "TAVROLIN_LAUNCH_CLIENT_IP"};

// --- command construction ---

// The manifest's "launch"."auth"."mode", trimmed and lower-cased ("" without a manifest).
std::string ManifestLaunchAuthMode(const Manifest* manifest);
bool ValidLaunchUUID(std::string_view text);
core::Status ValidateProcessEnvironment(const std::map<std::string, std::string>& env);
// The endpoint without trailing "/", or why it may not be given to the game.
core::Result<std::string> NormalizeAuthenticationEndpoint(std::string_view label, std::string_view value,
                                                          std::span<const std::string_view> denied_domains);
core::Status ValidateLaunchAuthentication(const Manifest* manifest, const ProcessLaunchContext* ctx,
                                          std::span<const std::string_view> denied_domains);

std::vector<std::string> FilterManagedGameArgs(const std::vector<std::string>& args);
std::vector<std::string> FilterExternalAuthenticationArgs(const std::vector<std::string>& args);
std::vector<std::string> ApplyManifestAuthenticationJVMArgs(const std::vector<std::string>& args,
                                                            std::string_view mode, const ProcessLaunchContext* ctx,
                                                            std::span<const std::string_view> denied_domains);

struct ServerEndpoint {
  std::string host;
  int port = 0;
};
int ParseServerPort(std::string_view text);
ServerEndpoint SplitServerEndpoint(std::string_view text, int port);
ServerEndpoint ResolveGameArgsEndpoint(const std::vector<std::string>& args);
ServerEndpoint ResolveAutoConnectEndpoint(const Manifest& manifest);
std::string FormatAutoConnectEndpoint(const ServerEndpoint& endpoint);

// Java arguments, "-cp", the class path, the main class and the game arguments. Every value is one
// argv element; nothing passes through a shell.
core::Result<std::vector<std::string>> BuildLaunchArgs(const Manifest* manifest, const std::filesystem::path& game_dir,
                                                       std::string_view classpath, std::string_view username,
                                                       const ProcessLaunchContext* ctx, const LaunchOptions& options,
                                                       std::span<const std::string_view> denied_domains);

// Class path entries of a "classpath.txt" text (";"-separated, relative ones under the game root):
// the usable ones and how many were skipped.
struct ClasspathEntries {
  std::vector<std::string> entries;
  int skipped = 0;
};
ClasspathEntries ResolveClasspathFileEntries(const std::filesystem::path& game_root, std::string_view text);
// The separator of Java class path entries on this system. A path holding it cannot be given to
// Java as a class path entry or in java.library.path.
inline constexpr char kClasspathSeparator = ':';

// --- the argument file ---
//
// The game gets its arguments through a file the Java launcher reads itself (java @file): a
// command line is readable by every local user in /proc, and the arguments hold the launch token
// and the authentication endpoints.

// The arguments as an argument file: each one in double quotes on its own line, with backslash,
// double quote and the line-breaking characters written as the Java launcher's escapes. A NUL
// cannot be passed and is refused.
core::Result<std::string> ArgFileText(const std::vector<std::string>& args);
// <data root>/launcherdata/game-args: created 0700; the files in it are 0600.
std::filesystem::path ArgFileDir(const std::filesystem::path& data_root);
// Removes the argument files left there by a launcher that ended between writing one and removing
// it; returns how many.
int RemoveLeftoverArgFiles(const std::filesystem::path& data_root);

// One game start's argument file, removed when the object goes (on every way out of the start)
// or once the game has read it.
class ArgFile {
 public:
  static core::Result<ArgFile> Create(const std::filesystem::path& data_root, const std::vector<std::string>& args);
  ArgFile(ArgFile&& other) noexcept
      : path_(std::exchange(other.path_, std::filesystem::path())), watch_(std::move(other.watch_)) {}
  ArgFile& operator=(ArgFile&&) = delete;
  ~ArgFile();

  const std::filesystem::path& path() const { return path_; }
  // What the Java launcher is given on its command line.
  std::string Argument() const { return "@" + path_.string(); }
  // Waits until process `pid` has read the file (or has ended, or `limit` has passed) and removes it.
  void RemoveOnceRead(pid_t pid, std::chrono::milliseconds limit);
  void Remove();

 private:
  ArgFile() = default;
  std::filesystem::path path_;
  std::unique_ptr<platform::FileReadWatch> watch_;
};

// --- the game's options file ---

// Sets key:value in the options file, keeping every other byte (other lines, their order, the
// line-ending style, a byte-order mark, the final line break).
core::Status SetMinecraftOption(const std::filesystem::path& path, std::string_view key, std::string_view value);
// Writes the launcher's full-screen choice into options.txt of the game directory.
core::Status ApplyMinecraftOptions(const std::filesystem::path& game_dir, const LaunchOptions& options);

}  // namespace launcher
