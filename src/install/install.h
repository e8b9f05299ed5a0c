// Installing the launcher for the current user. The executable the player downloaded is an
// installer: it reports what an installation would do (State), copies itself to the canonical
// place root/Tavrolin (Complete), registers the tavrolin:// link scheme, creates desktop entries
// and records the chosen root. Start-up hands a start over to the installed copy with
// EnsureCanonicalLauncherWithArgs, and registers the scheme again at every canonical start.
//
// On Linux the shortcuts are freedesktop desktop entries "Tavrolin.desktop" (next to the
// downloaded file, on the desktop, in the applications folder) showing the icon the launcher puts
// into the hicolor theme under $XDG_DATA_HOME/icons; the scheme handler is the entry
// "tavrolin-launcher.desktop", made the default for x-scheme-handler/tavrolin in mimeapps.list.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "install/canonical.h"
#include "platform/platform.h"

namespace install {

inline constexpr std::string_view kShortcutName = "Tavrolin.desktop";
inline constexpr std::string_view kSchemeEntryName = "tavrolin-launcher.desktop";
inline constexpr std::string_view kIconName = "tavrolin-launcher";
inline constexpr std::string_view kWriteProbeName = ".tavrolin_write_test";

struct State {
  bool needs_setup = false;
  std::string install_directory;
  bool already_installed = false;
  std::string current_exe;
  std::string target_exe;
  std::string launch_dir;
  std::string source_shortcut_path;
  std::string desktop_shortcut_path;
  std::string start_menu_shortcut_path;
  bool can_create_source_shortcut = false;
};
core::Json ToJson(const State& state);

struct Options {
  std::string install_directory;  // empty: the service's root
  bool create_dir_shortcut = false;
  bool create_desktop_shortcut = false;
  bool create_start_menu_shortcut = false;
};

struct InstallResult {
  std::string target_exe;
  std::string current_exe;
};

// What the service asks of the system; each left empty gets the real one.
struct System {
  std::function<core::Result<std::filesystem::path>()> current_executable;                    // currentExecutablePath
  std::function<core::Result<std::filesystem::path>(platform::KnownFolder)> known_folder;     // platform::KnownFolderPath
  std::function<core::Result<std::filesystem::path>()> data_home;                             // $XDG_DATA_HOME or ~/.local/share
  std::function<core::Result<std::filesystem::path>()> config_home;                           // platform::UserConfigDir
  // Runs a desktop tool (xdg-mime, update-desktop-database) and waits; an error kNotFound when
  // the tool is not installed.
  std::function<core::Status(const std::vector<std::string>& argv)> run_tool;
  std::function<core::Status(const std::filesystem::path&, const std::vector<std::string>&)> start;  // StartLauncherWithArgs
};

class Service {
 public:
  explicit Service(std::filesystem::path root, System system = {});

  core::Result<bool> IsCanonicalLauncher() const;
  core::Result<bool> EnsureCanonicalLauncher() const { return EnsureCanonicalLauncherWithArgs({}); }
  // Starts the canonical copy with the arguments (copying this program there first when it is
  // missing; an existing one is never overwritten) and answers true; false when this program is
  // the canonical copy.
  core::Result<bool> EnsureCanonicalLauncherWithArgs(const std::vector<std::string>& args) const;
  core::Status RegisterProtocol() const;
  core::Result<std::filesystem::path> TargetExePath() const { return targetExecutablePath(root_); }
  core::Result<State> GetState() const { return stateForRoot(root_); }
  core::Result<State> stateForRoot(const std::filesystem::path& root) const;
  core::Result<InstallResult> Complete(const Options& options) const;

  const std::filesystem::path& Root() const { return root_; }

 private:
  core::Status registerProtocolHandler(std::string_view scheme, const std::filesystem::path& exe) const;
  core::Status InstallIcon() const;
  core::Result<std::filesystem::path> ShortcutPath(platform::KnownFolder folder) const;

  std::filesystem::path root_;
  System sys_;
};

// Starts the executable detached, in its own directory, with the arguments as argv. The child is
// told its data root (TAVROLIN_DATA_ROOT = the executable's directory) so that it does not inherit
// the root of the process that started it.
core::Status StartLauncherWithArgs(const std::filesystem::path& exe, const std::vector<std::string>& args);

// Copies the file through destination.tmp (mode 0755, synced) renamed over the destination.
core::Status copyFile(const std::filesystem::path& source, const std::filesystem::path& destination);

// A desktop entry launching exe (args: extra Exec field codes such as "%u").
struct DesktopEntry {
  std::string name = "Tavrolin";
  std::string comment;
  std::filesystem::path exe;
  std::string exec_args;
  std::string mime_type;  // "x-scheme-handler/tavrolin;" or empty
  bool no_display = false;
};
std::string DesktopEntryText(const DesktopEntry& entry);
// One argument of an Exec key, quoted by the desktop entry rules and escaped as a string value.
std::string QuoteExecArgument(std::string_view arg);
// Writes the entry (mode 0755, atomic replace), creating its directory.
core::Status createShortcut(const std::filesystem::path& path, const std::filesystem::path& exe);

// Sets the default handler of a MIME type in a mimeapps.list text: the [Default Applications]
// group gets `type=entry`, replacing an earlier line for the type; other lines stay.
std::string SetDefaultApplication(std::string_view mimeapps, std::string_view mime_type, std::string_view entry);

// Windows command-line quoting of one argument, kept for the Windows build.
std::string quoteWindowsCommandLineArg(std::string_view arg);

}  // namespace install
