/*
 * Checks that installing the launcher puts an executable at a data root, registers the tavrolin
 * link scheme and writes the desktop entries asked for. The fixture builds a temporary home and
 * points the environment into it. Its tests pass a root and an install::System, whose callbacks
 * lead back to the fixture, to an install::Service. Those callbacks read current_ when called, so
 * a test can switch the "running" copy after the Service exists. The plain tests below cover only
 * the quoting and list-editing text functions, and the last test runs the real desktop tools on
 * the same private home.
 */
#include "install/install.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "core/fileio.h"
#include "core/strings.h"
#include "install/dataroot.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Keeps just the nine permission bits and follows links. A path that cannot be examined gives 0,
// so comparing with 0755 also fails for a missing file.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A player's home: the downloaded file, the desktop and applications folders, the XDG config.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must run before any Service call, because the installation writes icons, entries and
    // mimeapps.list below these paths. The unset names keep values from the shell that runs the
    // tests out of the results.
    env_.Set("HOME", home().string())
        .Set("XDG_CONFIG_HOME", (home() / ".config").string())
        .Set("XDG_DATA_HOME", (home() / ".local/share").string())
        .Unset("TAVROLIN_DATA_ROOT")
        .Unset("TAVROLIN_LOCATION_CONFIG")
        .Unset("XDG_DATA_DIRS")
        .Unset("APPDATA");
    // Only Downloads is made here. Desktop and the applications folder stay absent, so the
    // installation has to create them itself.
    fs::create_directories(downloads());
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // test copies it. No execute bit is set, which means the 0755 later found on the installed
    // copy comes from the installation.
    std::ofstream(downloads() / "Tavrolin") << "#!/bin/sh\necho new build\n";
    current_ = downloads() / "Tavrolin";
  }
  fs::path home() const { return dir_.path(); }
  fs::path downloads() const { return home() / "Downloads"; }
  fs::path desktop() const { return home() / "Desktop"; }
  fs::path apps() const { return home() / ".local/share/applications"; }
  fs::path root() const { return home() / ".tavrolin"; }

  // Fake desktop tools: xdg-mime missing (the list is edited directly) unless real_tools.
  install::System Sys(bool real_tools = false) {
    install::System s;
    s.current_executable = [this]() -> core::Result<fs::path> { return current_; };
    s.known_folder = [this](platform::KnownFolder f) -> core::Result<fs::path> {
      // Desktop and menu entries land in the temporary home; other folders go on to the platform's
      // own lookup.
      if (f == platform::KnownFolder::kDesktop) return desktop();
      if (f == platform::KnownFolder::kPrograms) return apps();
      return platform::KnownFolderPath(f);
    };
    // With real_tools the member keeps whatever a default System holds.
    if (!real_tools) {
      s.run_tool = [this](const std::vector<std::string>& argv) -> core::Status {
        tools_.push_back(argv[0]);
        return core::Fail(core::ErrorKind::kNotFound, argv[0] + " is not installed");
      };
    }
    // Replaced even with real_tools, so no test launches an installed copy. The call is flattened
    // into one list, the program first and then its arguments.
    s.start = [this](const fs::path& exe, const std::vector<std::string>& args) -> core::Status {
      started_.push_back(exe.string());
      for (const auto& a : args) started_.push_back(a);
      return core::Ok();
    };
    return s;
  }

  // Members are destroyed in reverse order, so env_ goes while the directory its variables name is
  // still there.
  testsupport::TempDir dir_;
  testsupport::ScopedEnv env_;
  fs::path current_;
  std::vector<std::string> tools_;
  std::vector<std::string> started_;
};

// One Service is asked again after the disk and current_ change, so the state has to be worked out
// afresh on each call.
TEST_F(InstallTest, StateOfADownloadedCopy) {
  install::Service svc(root(), Sys());
  auto s = svc.GetState();
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_TRUE(s->needs_setup);
  EXPECT_FALSE(s->already_installed);
  EXPECT_EQ(s->install_directory, root().string());
  EXPECT_EQ(s->target_exe, (root() / "Tavrolin").string());
  EXPECT_EQ(s->current_exe, current_.string());
  EXPECT_EQ(s->launch_dir, downloads().string());
  EXPECT_EQ(s->source_shortcut_path, (downloads() / "Tavrolin.desktop").string());
  EXPECT_EQ(s->desktop_shortcut_path, (desktop() / "Tavrolin.desktop").string());
  EXPECT_EQ(s->start_menu_shortcut_path, (apps() / "Tavrolin.desktop").string());
  EXPECT_TRUE(s->can_create_source_shortcut);
  // Finding out whether the launch folder is writable must leave no probe file behind.
  EXPECT_FALSE(fs::exists(downloads() / ".tavrolin_write_test"));
  // Only the presence of the keys is checked here; the values were compared on the struct above.
  const auto json = install::ToJson(*s);
  for (const char* key : {"needs_setup", "install_directory", "already_installed", "current_exe", "target_exe",
                          "launch_dir", "source_shortcut_path", "desktop_shortcut_path", "start_menu_shortcut_path",
                          "can_create_source_shortcut"}) {
    EXPECT_TRUE(json.contains(key)) << key;
  }

  // An installed launcher in the root: already installed. The canonical copy itself: no setup.
  fs::create_directories(root());
  fs::copy_file(current_, root() / "Tavrolin");
  EXPECT_TRUE(svc.GetState()->already_installed);
  // The file at target_exe still exists, yet already_installed turns false again: it reports an
  // installed copy other than the one running.
  current_ = root() / "Tavrolin";
  EXPECT_FALSE(svc.GetState()->needs_setup);
  EXPECT_FALSE(svc.GetState()->already_installed);
  EXPECT_TRUE(svc.IsCanonicalLauncher().value());
}

// The shortcuts live outside want_root, so the second and third rounds meet entries that name the
// previous executable. The Exec checks pass only if Complete rewrites them.
TEST_F(InstallTest, CompleteInstallsCopiesRegistersAndRecords) {
  install::Service svc(root(), Sys());
  struct Case {
    std::string name;
    std::string directory;  // as typed on the install page
    fs::path want_root;
  } cases[] = {
      {"picked folder gets .tavrolin", (home() / "Games").string(), home() / "Games/.tavrolin"},
      {"a .tavrolin folder is used as is, any case", (home() / "Other/.Tavrolin/").string(), home() / "Other/.Tavrolin"},
      {"empty means the service's root", "  ", root()},
  };
  // A link at the name a copy might write through first leads to a file of the player's.
  std::ofstream(home() / "victim") << "keep";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.want_root);
    fs::create_symlink(home() / "victim", c.want_root / "Tavrolin.tmp");
    auto r = svc.Complete({.install_directory = c.directory,
                           .create_dir_shortcut = true,
                           .create_desktop_shortcut = true,
                           .create_start_menu_shortcut = true});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    const fs::path exe = c.want_root / "Tavrolin";
    EXPECT_EQ(r->target_exe, exe.string());
    EXPECT_EQ(core::ReadFile(exe).value(), core::ReadFile(current_).value());
    EXPECT_EQ(Mode(exe), 0755u);
    EXPECT_EQ(core::ReadFile(home() / "victim").value(), "keep");
    // The planted link may stay, but a regular .tmp file is a leftover of the copy. symlink_status
    // looks at the link itself; following it would reach the victim file and count the link as a
    // leftover.
    for (const auto& e : fs::directory_iterator(c.want_root)) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp") && !fs::is_symlink(e.symlink_status())) << e.path();
    }
    // The first two folders were given to Complete alone, so they are found here only if it
    // recorded them. The third round shows that the answer moves on from Other/.Tavrolin to the
    // service's root.
    EXPECT_EQ(install::ResolveLauncherRoot(false).value(), c.want_root);
    for (const fs::path& entry : {downloads() / "Tavrolin.desktop", desktop() / "Tavrolin.desktop", apps() / "Tavrolin.desktop"}) {
      auto text = core::ReadFile(entry);
      ASSERT_TRUE(text.has_value()) << entry;
      // The line break right after the path proves that a shortcut passes no arguments, unlike the
      // handler below.
      EXPECT_NE(text->find("Exec=" + exe.string() + "\n"), std::string::npos) << *text;
      EXPECT_EQ(Mode(entry), 0755u) << entry;
    }
    auto handler = core::ReadFile(apps() / "tavrolin-launcher.desktop").value();
    // The desktop puts the clicked link in place of %u, which is how it reaches the launcher.
    EXPECT_NE(handler.find("Exec=" + exe.string() + " %u\n"), std::string::npos) << handler;
    EXPECT_NE(handler.find("MimeType=x-scheme-handler/tavrolin;\n"), std::string::npos);
    EXPECT_NE(core::ReadFile(home() / ".config/mimeapps.list")
                  .value()
                  .find("x-scheme-handler/tavrolin=tavrolin-launcher.desktop"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(home() / ".local/share/icons/hicolor/128x128/apps/tavrolin-launcher.png"));
  }
  EXPECT_TRUE(started_.empty());  // starting the installed copy is the application's step
}

// Desktops look the program of an entry up by its Exec text before expanding "%%" there, so a
// launcher below a directory with "%" in its name could never be started from a menu or a link.
TEST_F(InstallTest, ADataRootWithAPercentSignIsRefusedWhenChosen) {
  install::Service svc(root(), Sys());
  // The first path has the sign in the picked folder, the second in the parent of a folder already
  // named .tavrolin, so the whole path has to be checked.
  for (const fs::path& dir : {home() / "100% Games", home() / "games%20x/.tavrolin"}) {
    SCOPED_TRACE(dir.string());
    auto suggested = install::SuggestedRootForSelectedDirectory(dir);
    ASSERT_FALSE(suggested.has_value());
    EXPECT_EQ(suggested.error().Message(), install::kPercentInRootError);
    auto r = svc.Complete({.install_directory = dir.string(), .create_desktop_shortcut = true});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), install::kPercentInRootError);
    // The refusal must come before anything is created, hence neither the folder nor the shortcut
    // may exist.
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(fs::exists(desktop() / "Tavrolin.desktop"));
  }
  // The service's own root, when that has one.
  install::Service at_percent(home() / "x%y/.tavrolin", Sys());
  EXPECT_EQ(at_percent.Complete({}).error().Message(), install::kPercentInRootError);
  // The same empty options succeed with a root free of percent signs, so the refusal above was due
  // to the path.
  EXPECT_TRUE(svc.Complete({}).has_value());
}

// The file at the target differs from current_, so an overwrite by either call would show in its
// contents.
TEST_F(InstallTest, ExistingCanonicalExecutableIsKept) {
  fs::create_directories(root());
  std::ofstream(root() / "Tavrolin") << "older build";
  install::Service svc(root(), Sys());
  ASSERT_TRUE(svc.Complete({}).has_value());
  EXPECT_EQ(core::ReadFile(root() / "Tavrolin").value(), "older build");
  // The hand-over keeps it too, and passes the link on.
  auto started = svc.EnsureCanonicalLauncherWithArgs({"tavrolin://mcl?server=x"});
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  // True says the installed copy was started; false, as below, that this process already is that
  // copy.
  EXPECT_TRUE(*started);
  EXPECT_EQ(core::ReadFile(root() / "Tavrolin").value(), "older build");
  EXPECT_EQ(started_, (std::vector<std::string>{(root() / "Tavrolin").string(), "tavrolin://mcl?server=x"}));

  // Running as the canonical copy: nothing to hand over.
  started_.clear();
  current_ = root() / "Tavrolin";
  EXPECT_FALSE(svc.EnsureCanonicalLauncherWithArgs({}).value());
  EXPECT_TRUE(started_.empty());
}

// Permission bits do not bind root, so as root the checks run in a child with the uid of nobody
// (after the home has been given to that user).
void AsOrdinaryUser(const fs::path& home, const std::function<std::string()>& check) {
  // An ordinary user can run the check in this process, where a failure is reported directly.
  if (::geteuid() != 0) {
    const std::string failure = check();
    EXPECT_EQ(failure, "");
    return;
  }
  constexpr uid_t kNobody = 65534;
  // lchown changes links themselves and not their targets. The iterator leaves out the home
  // directory, which therefore needs its own call.
  for (const auto& e : fs::recursive_directory_iterator(home)) (void)::lchown(e.path().c_str(), kNobody, kNobody);
  (void)::chown(home.c_str(), kNobody, kNobody);
  // The child is forked, so dropping the uid does not affect later tests, and the group is changed
  // first because setuid takes away the right to do so. Code 2 means the switch failed, 1 that the
  // check did.
  EXPECT_EXIT(
      {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) std::_Exit(2);
        const std::string failure = check();
        if (!failure.empty()) {
          std::fprintf(stderr, "%s\n", failure.c_str());
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The check returns its first failure as text instead of using test assertions, since those would
// be recorded in the child and lost to the parent.
TEST_F(InstallTest, ReadOnlyFolders) {
  install::Service svc(root(), Sys());
  AsOrdinaryUser(home(), [&]() -> std::string {
    // A read-only download folder: the source shortcut is skipped silently.
    fs::permissions(downloads(), fs::perms::owner_read | fs::perms::owner_exec);
    if (svc.GetState()->can_create_source_shortcut) return "read-only download folder reported writable";
    auto r = svc.Complete({.create_dir_shortcut = true});
    if (!r) return "source shortcut in a read-only folder failed the installation: " + r.error().Message();
    if (fs::exists(downloads() / "Tavrolin.desktop")) return "source shortcut written into a read-only folder";
    fs::permissions(downloads(), fs::perms::owner_all);

    // A read-only desktop: the installation stops after the copy and the registration.
    fs::remove_all(root());
    // SetUp makes no Desktop, and without this the installation could create a writable one.
    fs::create_directories(desktop());
    fs::permissions(desktop(), fs::perms::owner_read | fs::perms::owner_exec);
    r = svc.Complete({.create_desktop_shortcut = true, .create_start_menu_shortcut = true});
    // Restored before the checks, so the returns below leave the folder writable.
    fs::permissions(desktop(), fs::perms::owner_all);
    if (r) return "installation with a read-only desktop succeeded";
    if (!r.error().Message().starts_with("create desktop shortcut: ")) return "wrong error: " + r.error().Message();
    if (!fs::exists(root() / "Tavrolin")) return "executable missing after a desktop failure";
    if (!fs::exists(apps() / "tavrolin-launcher.desktop")) return "scheme handler missing after a desktop failure";
    // The menu entry comes after the desktop shortcut, so the failure in between must keep it from
    // being written.
    if (fs::exists(apps() / "Tavrolin.desktop")) return "menu entry written after the desktop failure";
    return "";
  });
}

TEST(DesktopEntryTest, ExecQuotingAndMimeApps) {
  // Two layers of escaping add up. Inside quotes a $ becomes \$, and the entry file's own string
  // escaping doubles that backslash, giving \\$; one backslash ends as four. A percent sign is
  // doubled but needs no quotes.
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"/home/p/.tavrolin/Tavrolin", "/home/p/.tavrolin/Tavrolin"},
      {"/home/p/My Games/.tavrolin/Tavrolin", "\"/home/p/My Games/.tavrolin/Tavrolin\""},
      {"/home/p/100%/Tavrolin", "/home/p/100%%/Tavrolin"},
      {"/a/$x`y\"z/T", "\"/a/\\\\$x\\\\`y\\\\\"z/T\""},
      {"/a/b\\c", "\"/a/b\\\\\\\\c\""},
      {"/дом/Tavrolin", "/дом/Tavrolin"},
  };
  for (const auto& c : cases) EXPECT_EQ(install::QuoteExecArgument(c.arg), c.want) << c.arg;

  // The cases in turn: an empty file gains the section, an existing default is replaced in place,
  // a missing one is added at the end of its section, and the same key under another section stays
  // untouched.
  struct ListCase {
    std::string before, after;
  } lists[] = {
      {"", "[Default Applications]\nx-scheme-handler/tavrolin=tavrolin-launcher.desktop\n"},
      {"[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/tavrolin=old.desktop\n[Added Associations]\na=b\n",
       "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/tavrolin=tavrolin-launcher.desktop\n"
       "[Added Associations]\na=b\n"},
      {"[Added Associations]\na=b\n[Default Applications]\ntext/html=f.desktop\n",
       "[Added Associations]\na=b\n[Default Applications]\ntext/html=f.desktop\n"
       "x-scheme-handler/tavrolin=tavrolin-launcher.desktop\n"},
      {"[Added Associations]\nx-scheme-handler/tavrolin=keep.desktop\n",
       "[Added Associations]\nx-scheme-handler/tavrolin=keep.desktop\n\n[Default Applications]\n"
       "x-scheme-handler/tavrolin=tavrolin-launcher.desktop\n"},
  };
  for (const auto& c : lists) {
    EXPECT_EQ(install::SetDefaultApplication(c.before, "x-scheme-handler/tavrolin", "tavrolin-launcher.desktop"), c.after)
        << c.before;
  }
}

// Quotes are added only for an empty text, a blank or a quote. Backslashes are doubled only in
// front of a quote, the closing one included: a\\"b gets 2 × 2 + 1 = 5 before its quote, while a\b
// c keeps its single one.
TEST(WindowsQuotingTest, Arguments) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", "\"\""},          {"plain", "plain"},           {"a\"b", "\"a\\\"b\""},
               {"a b\\", "\"a b\\\\\""}, {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""}, {"a\\b c", "\"a\\b c\""}};
  for (const auto& c : cases) EXPECT_EQ(install::quoteWindowsCommandLineArg(c.in), c.want) << c.in;
}

// The real desktop tools against a private HOME: the entries are valid and the scheme resolves
// to our handler.
TEST_F(InstallTest, RealDesktopToolsAcceptTheRegistration) {
  // GTEST_SKIP returns from the test body, so one missing tool skips everything below.
  for (const char* tool : {"desktop-file-validate", "xdg-mime"}) {
    if (std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) != 0) {
      GTEST_SKIP() << tool << " is not installed (Debian desktop-file-utils, xdg-utils)";
    }
  }
  // A path with a blank and a percent sign exercises the Exec quoting.
  current_ = home() / "My Downloads 100%" / "Tavrolin";
  fs::create_directories(current_.parent_path());
  std::ofstream(current_) << "exe";
  // The percent sign stays in the download folder, because Complete refuses a data root containing
  // one; the chosen root has a blank only.
  install::Service svc(root(), Sys(/*real_tools=*/true));
  auto r = svc.Complete({.install_directory = (home() / "My Games").string(),
                         .create_dir_shortcut = true,
                         .create_desktop_shortcut = true,
                         .create_start_menu_shortcut = true});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  for (const fs::path& entry : {current_.parent_path() / "Tavrolin.desktop", desktop() / "Tavrolin.desktop",
                                apps() / "Tavrolin.desktop", apps() / "tavrolin-launcher.desktop"}) {
    // Single quotes carry the blanks through the shell, provided the path holds no single quote.
    // Messages on stderr are joined in so that a failure can show them.
    const std::string cmd = "desktop-file-validate '" + entry.string() + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // Called after reading to the end, so the tool is never cut off while writing. The result is a
    // wait status, which WEXITSTATUS unpacks.
    const int status = ::pclose(p);
    EXPECT_EQ(WEXITSTATUS(status), 0) << entry << ": " << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << entry << ": " << out;
    // GLib (menus, file managers, xdg-open through GIO) loads the entry: it refuses one whose
    // program it cannot find.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    EXPECT_NE(info, nullptr) << entry;
    if (info) g_object_unref(info);
  }
  FILE* p = ::popen("xdg-mime query default x-scheme-handler/tavrolin 2>/dev/null", "r");
  char buf[256] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  // xdg-mime ends its answer with a line break, which Trim removes before the comparison.
  EXPECT_EQ(core::Trim(std::string_view(buf, n)), "tavrolin-launcher.desktop");
}

}  // namespace
