/*
 * Puts the running launcher executable at its place below the data root and connects it to the
 * desktop: a link scheme handler, an icon, shortcuts and the recorded root. Service drives this in
 * two ways: Complete carries out an installation the player configured, while
 * EnsureCanonicalLauncherWithArgs copies what is missing and starts the copy. Both compare the
 * running path with the target path, use copyFile when no file is there, and go through
 * registerProtocolHandler. Calls to the desktop and to other processes go through the System
 * hooks, which the constructor fills in where they are empty. The text builders for desktop
 * entries and mimeapps.list work on strings alone, so the rules of those formats can be followed
 * apart from the file writes.
 */
#include "install/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/fd.h"
#include "core/fileio.h"
#include "core/strings.h"
#include "install/dataroot.h"
#include "launcherlog/launcherlog.h"
#include "pathidentity/pathidentity.h"
#include "shell/assets.h"

// POSIX leaves the declaration of environ to the program; StartLauncherWithArgs walks it to build
// the child's environment.
extern char** environ;

namespace install {
std::span<const shell::EmbeddedFile> IconFiles();  // the embedded icon (icon/)

namespace fs = std::filesystem;
namespace {

constexpr std::string_view kComponent = "install";
constexpr std::string_view kScheme = "tavrolin";

// A blank or relative XDG_DATA_HOME counts as unset, as the XDG base directory rules ask. A
// relative one would otherwise place the icon below whatever the working directory happens to be.
core::Result<fs::path> DefaultDataHome() {
  const std::string xdg = core::Env("XDG_DATA_HOME");
  if (!core::IsBlank(xdg) && fs::path(xdg).is_absolute()) return fs::path(xdg);
  auto home = TRY(platform::HomeDir());
  return home / ".local" / "share";
}

// Runs the tool and blocks until it exits. ENOENT from the spawn becomes kNotFound, and
// registerProtocolHandler depends on that kind to tell a missing tool, which it can do without,
// from a tool that ran and failed.
core::Status RunTool(const std::vector<std::string>& argv) {
  auto pid = platform::Spawn(argv, {});
  if (!pid) {
    if (pid.error().IsErrno(ENOENT)) return core::Fail(core::Error::Wrap(argv[0] + " is not installed", pid.error(), core::ErrorKind::kNotFound));
    return core::Fail(pid.error());
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended; giving up then would lose the exit
  // status and leave the child unreaped.
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return core::Fail(core::Error::FromErrno("wait " + argv[0], errno));
  }
  // A tool ended by a signal has no exit status, so the message shows -1 for it.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return core::Fail(core::ErrorKind::kOther, fmt::format("{} failed: exit status {}", argv[0],
                                                           WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return core::Ok();
}

// Fills just the empty hooks, so a caller can replace one and keep the real others. After this the
// Service methods call the hooks without checking them.
System WithDefaults(System s) {
  if (!s.current_executable) s.current_executable = currentExecutablePath;
  if (!s.known_folder) s.known_folder = platform::KnownFolderPath;
  if (!s.data_home) s.data_home = DefaultDataHome;
  if (!s.config_home) s.config_home = platform::UserConfigDir;
  if (!s.run_tool) s.run_tool = RunTool;
  if (!s.start) s.start = StartLauncherWithArgs;
  return s;
}

// stat follows links: a link to a file counts as existing, a dangling link does not. A path that
// cannot be examined also answers false, the same as a missing one.
bool ExistsNotDirectory(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Finds out by creating a file, since permission bits alone don't show a read-only mount or a full
// disk. O_EXCL keeps a file already at the probe name from being truncated or removed; the answer
// is then false.
bool CanWriteProbe(const fs::path& dir) {
  const fs::path probe = dir / std::string(kWriteProbeName);
  core::Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return false;
  // The close is part of the test because some file systems report a failed write only there.
  const bool ok = core::WriteAll(fd.get(), "ok").has_value() && fd.Close().has_value();
  ::unlink(probe.c_str());
  return ok;
}

// Makes the path absolute, because callers take its parent directory and show it to the player as
// well as comparing it.
core::Result<fs::path> CurrentExe(const System& sys) {
  auto exe = sys.current_executable();
  if (!exe) return core::Fail(exe.error());
  auto abs = pathidentity::Absolute(*exe);
  if (!abs) return core::FailWrap("abs current exe", abs.error());
  return *abs;
}

}  // namespace

// A shortcut path that could not be resolved appears as an empty string, not as a missing key.
core::Json ToJson(const State& s) {
  return core::Json{{"needs_setup", s.needs_setup},
                    {"install_directory", s.install_directory},
                    {"already_installed", s.already_installed},
                    {"current_exe", s.current_exe},
                    {"target_exe", s.target_exe},
                    {"launch_dir", s.launch_dir},
                    {"source_shortcut_path", s.source_shortcut_path},
                    {"desktop_shortcut_path", s.desktop_shortcut_path},
                    {"start_menu_shortcut_path", s.start_menu_shortcut_path},
                    {"can_create_source_shortcut", s.can_create_source_shortcut}};
}

// The root is kept as given; stateForRoot and Complete normalize it when they use it.
Service::Service(fs::path root, System system) : root_(std::move(root)), sys_(WithDefaults(std::move(system))) {}

// Compares with pathidentity::Same instead of comparing the path texts. An error means that one of
// the two paths could not be determined, which is different from the answer false.
core::Result<bool> Service::IsCanonicalLauncher() const {
  const fs::path target = TRY(targetExecutablePath(root_));
  const fs::path current = TRY(CurrentExe(sys_));
  const bool canonical = pathidentity::Same(current, target);
  launcherlog::Write(launcherlog::Level::kInfo, kComponent, "canonical path checked",
                     {{"canonical", canonical}, {"current_exe", current}, {"target_exe", target}});
  return canonical;
}

// Works in a fixed order: copy if needed, register the scheme, start. An error in one step ends
// the call, so a failed registration also means that nothing is started. Steps already done stay
// in place, and the next call finds the copied file and goes on from there.
core::Result<bool> Service::EnsureCanonicalLauncherWithArgs(const std::vector<std::string>& args) const {
  const auto started_at = std::chrono::steady_clock::now();
  const fs::path target = TRY(targetExecutablePath(root_));
  const fs::path current = TRY(CurrentExe(sys_));
  launcherlog::Write(launcherlog::Level::kInfo, kComponent, "canonical launcher preparation started",
                     {{"current_exe", current}, {"target_exe", target}, {"args", launcherlog::SafeArgs(args)}});
  if (pathidentity::Same(current, target)) {
    launcherlog::Infof(kComponent, "canonical launcher preparation skipped because current path is canonical");
    return false;
  }
  TRY_STATUS(core::MakeDirs(root_, 0755), "create launcher root");
  // A directory at the target counts as missing here. The copy is then attempted and fails at its
  // rename, because a file cannot replace a directory.
  if (ExistsNotDirectory(target)) {
    launcherlog::Infof(kComponent, "existing canonical launcher found target={}", target.string());
  } else {
    if (auto st = copyFile(current, target); !st) {
      launcherlog::Errorf(kComponent, "copy launcher to canonical path failed source={} target={} error={}",
                          current.string(), target.string(), st.error());
      return core::FailWrap("copy launcher exe to canonical path", st.error());
    }
    launcherlog::Infof(kComponent, "launcher copied to canonical path source={} target={}", current.string(),
                       target.string());
  }
  TRY_STATUS(registerProtocolHandler(kScheme, target), "register launcher protocol");
  // With the default hook, success means that the process was spawned; its later exit is not
  // observed.
  if (auto st = sys_.start(target, args); !st) {
    launcherlog::Errorf(kComponent, "start canonical launcher failed target={} error={}", target.string(), st.error());
    return core::FailWrap("start canonical launcher", st.error());
  }
  launcherlog::Write(launcherlog::Level::kInfo, kComponent, "canonical launcher started",
                     {{"target_exe", target},
                      {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started_at)
                                          .count()}});
  return true;
}

// Registers the path below root_, whichever executable is running, and does not check that a file
// exists there. Repeating it is harmless to the result: the entry is written anew with the same
// text.
core::Status Service::RegisterProtocol() const {
  const fs::path target = TRY(targetExecutablePath(root_));
  if (auto st = registerProtocolHandler(kScheme, target); !st) {
    launcherlog::Errorf("protocol", "register protocol handler failed scheme={} target={} error={}", kScheme,
                        target.string(), st.error());
    return st;
  }
  launcherlog::Infof("protocol", "protocol handler registered scheme={} target={}", kScheme, target.string());
  return core::Ok();
}

// An empty folder is turned into an error because joining it with the file name would give a
// relative path, and the shortcut would land in the working directory.
core::Result<fs::path> Service::ShortcutPath(platform::KnownFolder folder) const {
  auto dir = sys_.known_folder(folder);
  if (!dir) return core::Fail(dir.error());
  if (dir->empty()) return core::Fail(core::ErrorKind::kNotFound, "known folder path is empty");
  return *dir / std::string(kShortcutName);
}

// Describes an installation into this root without performing it, though the write probe briefly
// creates a file beside the running executable. For root /home/ada/.tavrolin and a program run
// from /home/ada/Downloads, needs_setup is true, launch_dir is /home/ada/Downloads and the source
// shortcut would be /home/ada/Downloads/Tavrolin.desktop.
core::Result<State> Service::stateForRoot(const fs::path& root) const {
  const fs::path normalized = TRY(normalizeRoot(root));
  const fs::path target = TRY(targetExecutablePath(normalized));
  const fs::path current = TRY(CurrentExe(sys_));
  State s;
  s.needs_setup = !pathidentity::Same(current, target);
  s.install_directory = normalized.string();
  // True only while another copy is running: the installed copy itself reports false here,
  // together with needs_setup false.
  s.already_installed = s.needs_setup && ExistsNotDirectory(target);
  s.current_exe = current.string();
  s.target_exe = target.string();
  s.launch_dir = current.parent_path().string();
  s.source_shortcut_path = (current.parent_path() / std::string(kShortcutName)).string();
  // A folder that cannot be resolved leaves its path empty instead of failing the query. Complete
  // resolves the folder again and reports the error if that shortcut was asked for.
  if (auto p = ShortcutPath(platform::KnownFolder::kDesktop)) s.desktop_shortcut_path = p->string();
  if (auto p = ShortcutPath(platform::KnownFolder::kPrograms)) s.start_menu_shortcut_path = p->string();
  s.can_create_source_shortcut = CanWriteProbe(current.parent_path());
  launcherlog::Write(launcherlog::Level::kInfo, kComponent, "launcher install state resolved",
                     {{"needs_setup", s.needs_setup},
                      {"already_installed", s.already_installed},
                      {"current_exe", s.current_exe},
                      {"target_exe", s.target_exe},
                      {"install_directory", s.install_directory},
                      {"can_create_source_shortcut", s.can_create_source_shortcut}});
  return s;
}

// Settles and checks the root first, then copies, registers, creates shortcuts and records the
// root. There is no rollback: after a failure the finished steps remain, and a second attempt
// skips the copy because the target file exists.
core::Result<InstallResult> Service::Complete(const Options& o) const {
  fs::path requested = core::IsBlank(o.install_directory) ? root_ : fs::path(core::Trim(o.install_directory));
  requested = TRY(normalizeRoot(requested));
  // Checked before anything is created, so a refused root leaves no directory behind.
  RETURN_IF_ERROR(refusePercentInRoot(requested));
  // Looks at the last path component alone and ignores case: /games/.Tavrolin is taken as the root
  // itself, while /games is a picked folder that still has to be turned into a root.
  if (core::Lower(requested.filename().string()) != kRootDirName) {
    requested = TRY(SuggestedRootForSelectedDirectory(requested));
  }
  const fs::path root = TRY(ValidateLauncherRoot(requested));
  launcherlog::Write(launcherlog::Level::kInfo, kComponent, "launcher installation started",
                     {{"install_directory", root},
                      {"source_shortcut", o.create_dir_shortcut},
                      {"desktop_shortcut", o.create_desktop_shortcut},
                      {"start_menu_shortcut", o.create_start_menu_shortcut}});
  // Uses the chosen root, which may differ from root_, so GetState would describe the wrong target
  // here.
  const State state = TRY(stateForRoot(root));
  const fs::path target = state.target_exe;
  if (state.needs_setup) {
    TRY_STATUS(core::MakeDirs(root, 0755), "create launcher root");
    if (!state.already_installed) {
      TRY_STATUS(copyFile(state.current_exe, target), "copy launcher exe");
      launcherlog::Infof(kComponent, "launcher executable installed source={} target={}", state.current_exe,
                         target.string());
    }
    TRY_STATUS(registerProtocolHandler(kScheme, target), "register launcher protocol");
    // An unwritable download directory skips this shortcut silently, whereas a desktop or start
    // menu shortcut that was asked for and fails ends the installation with an error.
    if (o.create_dir_shortcut && state.can_create_source_shortcut) {
      if (auto st = createShortcut(state.source_shortcut_path, target); !st) {
        launcherlog::Errorf(kComponent, "create source shortcut failed path={} error={}", state.source_shortcut_path,
                            st.error());
        return core::FailWrap("create source shortcut", st.error());
      }
      launcherlog::Infof(kComponent, "source shortcut created path={}", state.source_shortcut_path);
    }
    struct Wanted {
      bool wanted;
      platform::KnownFolder folder;
      std::string_view what;
    } const others[] = {{o.create_desktop_shortcut, platform::KnownFolder::kDesktop, "desktop"},
                        {o.create_start_menu_shortcut, platform::KnownFolder::kPrograms, "start menu"}};
    for (const auto& w : others) {
      if (!w.wanted) continue;
      auto path = ShortcutPath(w.folder);
      if (!path) return core::FailWrap(fmt::format("resolve {} shortcut path", w.what), path.error());
      if (auto st = createShortcut(*path, target); !st) {
        launcherlog::Errorf(kComponent, "create {} shortcut failed path={} error={}", w.what, path->string(),
                            st.error());
        return core::FailWrap(fmt::format("create {} shortcut", w.what), st.error());
      }
      launcherlog::Infof(kComponent, "{} shortcut created path={}", w.what, path->string());
    }
    // Recorded last, so the location config names this root only once the executable, the
    // registration and the requested shortcuts are done.
    RETURN_IF_ERROR(SaveLauncherRoot(root));
    launcherlog::Infof(kComponent, "launcher installation completed target={} data_root={}", target.string(),
                       root.string());
  } else {
    // The installed copy is already the one running, so nothing is copied and the shortcut options
    // are not consulted; the root and the link scheme are refreshed.
    RETURN_IF_ERROR(SaveLauncherRoot(root));
    TRY_STATUS(registerProtocolHandler(kScheme, target), "register launcher protocol");
    launcherlog::Infof(kComponent, "launcher installation skipped because setup is already complete");
  }
  return InstallResult{.target_exe = target.string(), .current_exe = state.current_exe};
}

// --- the link scheme ---

core::Status Service::InstallIcon() const {
  const fs::path data_home = TRY(sys_.data_home());
  const shell::EmbeddedFile* icon = nullptr;
  for (const auto& f : IconFiles()) {
    if (f.path == "icon.png") icon = &f;
  }
  if (icon == nullptr) return core::Fail(core::ErrorKind::kNotFound, "install icon: no icon in the build");
  // Desktop entries name the icon without directory or extension, so the file name must be
  // kIconName plus ".png" for the theme lookup to find it.
  const fs::path path = data_home / "icons" / "hicolor" / "128x128" / "apps" / (std::string(kIconName) + ".png");
  // An identical icon is left alone, which spares a write at each registration. An unreadable or
  // missing one simply goes on to the write.
  if (auto old = core::ReadFile(path); old && *old == icon->data) return core::Ok();
  TRY_STATUS(core::WriteFileAtomic(path, icon->data, {.temp_pattern = ".icon-*.tmp", .mode = 0644}), "install icon");
  return core::Ok();
}

// Writes the handler entry, makes it the default for the scheme and refreshes the desktop's cache.
// The scheme is trimmed and lowercased first, so " Tavrolin " gives the MIME type
// x-scheme-handler/tavrolin.
core::Status Service::registerProtocolHandler(std::string_view raw_scheme, const fs::path& exe) const {
  const std::string scheme = core::Lower(core::Trim(raw_scheme));
  if (scheme.empty()) return core::Fail(core::ErrorKind::kInvalidArgument, "protocol scheme is empty");
  if (exe.empty()) return core::Fail(core::ErrorKind::kInvalidArgument, "target exe is empty");
  const std::string mime = "x-scheme-handler/" + scheme;
  // The icon is a nicety: a failure to place it never stops the registration.
  if (auto st = InstallIcon(); !st) launcherlog::Warnf("protocol", "launcher icon not installed: {}", st.error());
  auto apps = sys_.known_folder(platform::KnownFolder::kPrograms);
  if (!apps) return core::FailWrap("resolve applications folder", apps.error());
  const fs::path entry_path = *apps / std::string(kSchemeEntryName);
  // "%u" is where the desktop puts the clicked link. The MIME type gets a closing ";" because the
  // key holds a list, and no_display keeps this helper entry out of the menus.
  const std::string text = DesktopEntryText({.name = "Tavrolin Launcher Protocol",
                                             .comment = "Opens tavrolin:// links in the Tavrolin launcher",
                                             .exe = exe,
                                             .exec_args = "%u",
                                             .mime_type = mime + ";",
                                             .no_display = true});
  TRY_STATUS(core::MakeDirs(*apps, 0755), "create applications folder");
  TRY_STATUS(core::WriteFileAtomic(entry_path, text, {.temp_pattern = ".tavrolin-launcher-*.tmp", .mode = 0644}),
             "write protocol handler entry");
  // The default handler: xdg-mime when installed, else the user's mimeapps.list directly.
  auto st = sys_.run_tool({"xdg-mime", "default", std::string(kSchemeEntryName), mime});
  if (!st) {
    // Only a missing tool leads to editing the list by hand. A tool that ran and failed is
    // reported, and the list is not touched.
    if (!st.error().Is(core::ErrorKind::kNotFound)) return core::FailWrap("set default protocol handler", st.error());
    const fs::path config = TRY(sys_.config_home());
    const fs::path list = config / "mimeapps.list";
    auto old = core::ReadFile(list);
    // A list that doesn't exist yet is treated as empty text. Any other read error must stop here:
    // going on with empty text would replace the file and lose the player's other associations.
    if (!old && !old.error().IsErrno(ENOENT)) return core::FailWrap("read mimeapps.list", old.error());
    const std::string updated = SetDefaultApplication(old ? *old : "", mime, kSchemeEntryName);
    TRY_STATUS(core::WriteFileAtomic(list, updated, {.temp_pattern = ".mimeapps-*.tmp", .mode = 0644}),
               "write mimeapps.list");
  }
  // The desktop's cache of handlers; without the tool the desktop reads the entries itself.
  if (auto db = sys_.run_tool({"update-desktop-database", apps->string()}); !db && !db.error().Is(core::ErrorKind::kNotFound)) {
    launcherlog::Warnf("protocol", "update-desktop-database failed: {}", db.error());
  }
  return core::Ok();
}

// Copies the text line by line while tracking whether the current group is the defaults group,
// whether that group was seen, and whether the new line has been placed. If "[Default
// Applications]" holds only text/html=a.desktop and "[Added Associations]" follows, the new line
// goes directly before the second header.
std::string SetDefaultApplication(std::string_view mimeapps, std::string_view mime_type, std::string_view entry) {
  const std::string line = fmt::format("{}={}", mime_type, entry);
  std::vector<std::string> lines;
  size_t pos = 0;
  // A final newline does not produce an extra empty line: "a\nb" and "a\nb\n" both give two lines.
  while (pos < mimeapps.size()) {
    const size_t nl = mimeapps.find('\n', pos);
    lines.emplace_back(mimeapps.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? mimeapps.size() : nl + 1;
  }
  std::vector<std::string> out;
  bool in_defaults = false;
  bool seen_group = false;
  bool written = false;
  for (const auto& l : lines) {
    const std::string t = core::Trim(l);
    if (t.starts_with("[")) {
      // The defaults group ends here without an entry for the type. The line must go in before the
      // next header, or it would belong to that next group.
      if (in_defaults && !written) {
        out.push_back(line);
        written = true;
      }
      in_defaults = t == "[Default Applications]";
      seen_group = seen_group || in_defaults;
    } else if (in_defaults) {
      const size_t eq = t.find('=');
      if (eq != std::string::npos && core::Trim(std::string_view(t).substr(0, eq)) == mime_type) {
        // The first match is replaced where it stands and later ones are dropped, so one default
        // remains for the type, even if the group occurs twice.
        if (!written) out.push_back(line);
        written = true;
        continue;
      }
    }
    out.push_back(l);
  }
  // Either the defaults group ran to the end of the text, where the line can simply be appended,
  // or there was no such group and its header is added first.
  if (!written) {
    if (!seen_group) {
      if (!out.empty() && !core::IsBlank(out.back())) out.emplace_back("");
      out.emplace_back("[Default Applications]");
    }
    out.push_back(line);
  }
  std::string text;
  for (const auto& l : out) text += l + "\n";
  return text;
}

// --- desktop entries ---

namespace {
// A string value of a desktop entry: backslash and control characters escaped.
std::string EscapeValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    // A raw newline would end the value and make the rest read as another line of the entry, so
    // control characters become two-character escapes.
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}
}  // namespace

// The order of the two layers matters. A path with a space, /home/ada/My Games/Tavrolin, just
// gains surrounding quotes. For a$b the quoting gives "a\$b" and the value escaping then "a\\$b";
// a single backslash in the argument ends up as four.
std::string QuoteExecArgument(std::string_view arg) {
  // Exec rules: an argument with reserved characters is quoted, and inside the quotes ", `, $ and
  // \ take a backslash; "%" is doubled. Then the whole value is escaped as a string value, which
  // doubles every backslash once more.
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string exec;
  for (char c : arg) {
    // Undoubled, a "%" would be read as the start of a field code such as "%u". It is not a
    // reserved character, so 50% becomes 50%% without quotes.
    if (c == '%') exec += "%%";
    else exec += c;
  }
  // An empty argument becomes a pair of quotes; without them it would vanish from the command
  // line.
  if (exec.find_first_of(kReserved) != std::string::npos || exec.empty()) {
    std::string quoted = "\"";
    for (char c : exec) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
    exec = quoted;
  }
  return EscapeValue(exec);
}

// Optional keys are left out when their field is empty. Text fields are escaped here, but
// mime_type is written as it stands, so the caller supplies its closing ";".
std::string DesktopEntryText(const DesktopEntry& e) {
  const auto value = EscapeValue;
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + value(e.name) + "\n";
  if (!e.comment.empty()) text += "Comment=" + value(e.comment) + "\n";
  // exec_args bypasses the quoting on purpose of its meaning: QuoteExecArgument would turn "%u"
  // into "%%u", a literal text instead of the link.
  text += "Exec=" + QuoteExecArgument(e.exe.string()) + (e.exec_args.empty() ? "" : " " + e.exec_args) + "\n";
  text += "Path=" + value(e.exe.parent_path().string()) + "\n";
  text += "Icon=" + std::string(kIconName) + "\n";
  text += "Terminal=false\n";
  text += "Categories=Game;\n";
  if (!e.mime_type.empty()) text += "MimeType=" + e.mime_type + "\n";
  if (e.no_display) text += "NoDisplay=true\n";
  return text;
}

core::Status createShortcut(const fs::path& path, const fs::path& exe) {
  if (path.empty()) return core::Fail(core::ErrorKind::kInvalidArgument, "shortcut path is empty");
  if (exe.empty()) return core::Fail(core::ErrorKind::kInvalidArgument, "target exe path is empty");
  // The directory has to be made here because the write below is told not to create parents.
  RETURN_IF_ERROR(core::MakeDirs(path.parent_path(), 0755));
  // Desktops start only entries marked executable by their owner.
  return core::WriteFileAtomic(path, DesktopEntryText({.comment = "Tavrolin Launcher", .exe = exe}),
                               {.temp_pattern = ".tavrolin-shortcut-*.tmp", .mode = 0755, .create_parents = false});
}

// --- files and processes ---

core::Status copyFile(const fs::path& source, const fs::path& destination) {
  // The source is opened before the destination directory is made, so a missing source leaves
  // nothing behind. The temporary file sits beside the destination, which keeps the final rename
  // within one directory: a reader sees the earlier file or the complete new one, not a partial
  // copy.
  core::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return core::Fail(core::Error::FromErrno("open " + source.string(), errno));
  RETURN_IF_ERROR(core::MakeDirs(destination.parent_path(), 0755));
  // A fresh name, created exclusively: whatever lies at a name known in advance (a link to another
  // file, say) is never written through.
  auto temp = TRY(core::CreateTempFile(destination.parent_path(),
                                       "." + destination.filename().string() + "-*.tmp", 0755));
  const fs::path tmp = temp.path;
  core::Fd out(temp.fd);
  int64_t bytes = 0;
  // Gathers the steps that can fail while the temporary file is open, so that one place below
  // removes it whichever of them failed.
  auto write = [&]() -> core::Status {
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::Fail(core::Error::FromErrno("read " + source.string(), errno));
      }
      if (n == 0) break;
      RETURN_IF_ERROR(core::WriteAll(out.get(), std::string_view(buf, size_t(n))));
      bytes += n;
    }
    // Sets the mode explicitly because the umask can strip bits when a file is created, while
    // fchmod is not subject to it.
    if (::fchmod(out.get(), 0755) != 0) return core::Fail(core::Error::FromErrno("chmod " + tmp.string(), errno));
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete executable.
    if (::fsync(out.get()) != 0) return core::Fail(core::Error::FromErrno("sync " + tmp.string(), errno));
    return out.Close("close " + tmp.string());
  };
  if (auto st = write(); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), destination.c_str()) != 0) {
    // unlink may overwrite errno, so the reason for the failed rename is saved first.
    const int err = errno;
    ::unlink(tmp.c_str());
    return core::Fail(core::Error::FromErrno("rename " + tmp.string(), err));
  }
  (void)core::SyncDir(destination.parent_path());
  launcherlog::Debugf(kComponent, "file copied source={} target={} bytes={}", source.string(), destination.string(),
                      bytes);
  return core::Ok();
}

// Returns as soon as the spawn succeeds and does not wait for the child. For
// /home/ada/.tavrolin/Tavrolin the child works in /home/ada/.tavrolin and gets that directory as
// TAVROLIN_DATA_ROOT.
core::Status StartLauncherWithArgs(const fs::path& exe, const std::vector<std::string>& args) {
  if (exe.empty()) return core::Fail(core::ErrorKind::kInvalidArgument, "launcher path is empty");
  std::vector<std::string> argv{exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Inheritance is off because the environment is assembled by hand below; the child gets just
  // what is put into options.env.
  platform::SpawnOptions options{.working_dir = exe.parent_path(), .inherit_env = false, .detached = true};
  for (char** e = environ; e && *e; ++e) {
    // The old value is dropped before the new one is added, since with two entries of one name it
    // would depend on the child's lookup which one counts. The "=" in the prefix keeps variables
    // whose names merely begin alike.
    if (!std::string_view(*e).starts_with("TAVROLIN_DATA_ROOT=")) options.env.emplace_back(*e);
  }
  options.env.push_back("TAVROLIN_DATA_ROOT=" + exe.parent_path().string());
  auto pid = platform::Spawn(argv, options);
  if (!pid) return core::Fail(pid.error());
  return core::Ok();
}

std::string quoteWindowsCommandLineArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // The pending backslashes are doubled so they stay literal, and one more escapes the quote
      // itself: one backslash before a quote becomes three.
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(backslashes, '\\');
      out += c;
    }
    backslashes = 0;
  }
  // Trailing backslashes stand before the closing quote, so they are doubled; otherwise the last
  // one would escape it and the argument would run on.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace install
