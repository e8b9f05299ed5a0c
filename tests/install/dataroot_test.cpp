/*
 * Checks how the launcher finds, validates and saves its data directory. Resolution looks at an
 * environment override first, then at a JSON location file, then falls back to a directory under
 * HOME; saving writes that location file, and a later resolve must read the same root back. Each
 * test works in a temporary HOME with the relevant variables cleared. A setting that is present
 * but unusable must end in an error, not in a quiet return to the default.
 */
#include "install/dataroot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/fileio.h"
#include "support/scoped_cwd.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class DataRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Variables set on the machine that runs the tests would otherwise take precedence over the
    // files written here.
    env_.Set("HOME", home_.path().string())
        .Unset("TAVROLIN_DATA_ROOT")
        .Unset("TAVROLIN_LOCATION_CONFIG")
        .Unset("XDG_CONFIG_HOME")
        .Unset("APPDATA");
  }
  // The place used while neither XDG_CONFIG_HOME nor TAVROLIN_LOCATION_CONFIG is set.
  fs::path ConfigPath() const { return home_.path() / ".config/Tavrolin/launcher-location.json"; }
  void WriteConfig(const std::string& text) {
    fs::create_directories(ConfigPath().parent_path());
    // Opening truncates, so each call replaces the earlier text, and the temporary stream is
    // closed at the end of the statement, before anything reads the file.
    std::ofstream(ConfigPath()) << text;
  }
  testsupport::TempDir home_;
  testsupport::ScopedEnv env_;
};

TEST_F(DataRootTest, ResolutionOrder) {
  // No config: the default under HOME.
  EXPECT_EQ(install::ResolveLauncherRoot(false).value(), home_.path() / ".tavrolin");
  // Config with an empty root or no root member: still the default.
  for (const char* text : {R"({"root": ""})", R"({"other": 1})"}) {
    WriteConfig(text);
    EXPECT_EQ(install::ResolveLauncherRoot(false).value(), home_.path() / ".tavrolin") << text;
  }
  // A configured root wins in a player's run but not in a development run.
  WriteConfig(R"({"root": "/opt/games/tavrolin/../tavrolin-data/"})");
  // The path is normalised on the way: "tavrolin/.." cancels out and the final slash goes.
  EXPECT_EQ(install::ResolveLauncherRoot(false).value(), "/opt/games/tavrolin-data");
  // The same file is still in place; a development run passes over it and uses a directory of its
  // own.
  EXPECT_EQ(install::ResolveLauncherRoot(true).value(), home_.path() / ".tavrolin-dev");
  // The override beats everything and is made absolute against the current directory.
  testsupport::ScopedCwd cwd(home_.path());
  // The file naming /opt/games is still there too, so this shows the override winning over it.
  env_.Set("TAVROLIN_DATA_ROOT", "rel/root");
  EXPECT_EQ(install::ResolveLauncherRoot(false).value(), home_.path() / "rel/root");
}

TEST_F(DataRootTest, BrokenConfigStopsWithTheDecodeError) {
  WriteConfig("{not json");
  auto root = install::ResolveLauncherRoot(false);
  ASSERT_FALSE(root.has_value());
  EXPECT_TRUE(root.error().Message().starts_with("decode launcher location config: ")) << root.error().Message();
  // Valid JSON with a value of the wrong type is an error as well, unlike a missing or empty root.
  WriteConfig(R"({"root": 42})");
  EXPECT_FALSE(install::ResolveLauncherRoot(false).has_value());
  WriteConfig(R"({"root": "/"})");
  EXPECT_EQ(install::ResolveLauncherRoot(false).error().Message(),
            "choose a directory inside the disk, not the disk root");
}

TEST_F(DataRootTest, HostileConfigFilesEndInAnErrorNeverACrashOrAHang) {
  const fs::path fifo = home_.path() / "loc.fifo";
  // Opening a FIFO for reading normally waits until a writer appears. None ever does here, so the
  // file's type has to be checked without such an open, or the test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The rows aim at different limits: a number no double can hold, 20000 nested arrays that could
  // exhaust the stack of a recursive parser, a string of 1048576 characters, and two paths that
  // are not regular files.
  struct Case {
    const char* name;
    std::string text;     // written to the usual place when path is empty
    std::string path;     // TAVROLIN_LOCATION_CONFIG
    std::string want_in;  // part of the error
  } cases[] = {
      {"number beyond double", R"({"root": 1e400})", "", "decode launcher location config: "},
      {"deep nesting", R"({"root": )" + std::string(20000, '[') + std::string(20000, ']') + "}", "",
       "decode launcher location config: "},
      {"far too large", R"({"root": ")" + std::string(1 << 20, 'a') + "\"}", "", "larger than the limit"},
      {"endless device", "", "/dev/zero", "not a regular file"},
      {"FIFO without a writer", "", fifo.string(), "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path.empty()) {
      // A path left over from another row would hide the file written next.
      env_.Unset("TAVROLIN_LOCATION_CONFIG");
      WriteConfig(c.text);
    } else {
      env_.Set("TAVROLIN_LOCATION_CONFIG", c.path);
    }
    auto root = install::ResolveLauncherRoot(false);
    ASSERT_FALSE(root.has_value());
    EXPECT_NE(root.error().Message().find(c.want_in), std::string::npos) << root.error().Message();
  }
}

TEST_F(DataRootTest, LocationConfigOverrideAndXdgConfigHome) {
  env_.Set("XDG_CONFIG_HOME", (home_.path() / "xdg").string());
  EXPECT_EQ(install::locationConfigPath().value(), home_.path() / "xdg/Tavrolin/launcher-location.json");
  // XDG_CONFIG_HOME is still set, so the direct path wins over it; "/etc/.." is resolved away.
  env_.Set("TAVROLIN_LOCATION_CONFIG", "/etc/../tmp/loc.json");
  EXPECT_EQ(install::locationConfigPath().value(), "/tmp/loc.json");
}

TEST_F(DataRootTest, SuggestedRootForSelectedDirectory) {
  // The last part already has the launcher's name, compared without regard to case, so the choice
  // is kept as written instead of gaining a second ".tavrolin" below it.
  EXPECT_EQ(install::SuggestedRootForSelectedDirectory("/games/.Tavrolin").value(), "/games/.Tavrolin");
  EXPECT_EQ(install::SuggestedRootForSelectedDirectory("/games/").value(), "/games/.tavrolin");
  EXPECT_EQ(install::SuggestedRootForSelectedDirectory("/").error().Message(),
            "choose a directory inside the disk, not the disk root");
  EXPECT_EQ(install::normalizeRoot("").error().Message(), "launcher data directory is empty");
}

TEST_F(DataRootTest, SaveWritesTheConfigAtomicallyAndResolveReadsItBack) {
  const fs::path root = home_.path() / "Games/.tavrolin";
  // The final slash is dropped: the returned and recorded root is the plain path.
  auto saved = install::SaveLauncherRoot(root.string() + "/");
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(*saved, root);
  EXPECT_TRUE(fs::is_directory(root));
  // Compares the exact bytes: two spaces of indentation and no newline at the end.
  EXPECT_EQ(core::ReadFile(ConfigPath()).value(), "{\n  \"root\": \"" + root.string() + "\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  // Only the owner may read or write the file, and the directory made for it is closed to others
  // too. The mask leaves just the permission bits of st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(ConfigPath().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(ConfigPath().string() + ".tmp"));
  EXPECT_EQ(install::ResolveLauncherRoot(false).value(), root);
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 0);  // probe removed
}

// A root is used exactly as written or refused with a clear error: a trimmed, truncated or
// repaired root would keep the data somewhere else than the recorded one.
TEST_F(DataRootTest, RootsThatWouldBeAlteredAreRefused) {
  // The message quotes the root where blanks or a colon are the problem, so the reader can see
  // them. The NUL row gives its length, 8 + 1 + 5 = 14, because a plain literal would end at the
  // NUL.
  struct Case {
    const char* name;
    std::string root;
    std::string error;
  };
  const Case cases[] = {
      {"blanks around", "  /opt/tavrolin ", R"(launcher data directory begins or ends with blanks: "  /opt/tavrolin ")"},
      {"trailing tab", "/opt/tavrolin\t", R"(launcher data directory begins or ends with blanks: "/opt/tavrolin\t")"},
      {"only blanks", "  ", "launcher data directory is blank"},
      {"NUL inside", std::string("/opt/tav\0rolin", 14), "launcher data directory contains a NUL character"},
      {"not UTF-8", "/opt/tav\xffrolin", "launcher data directory is not valid UTF-8"},
      {"overlong UTF-8", "/opt/\xc0\xafx", "launcher data directory is not valid UTF-8"},
      {"class path separator", "/home/p/Games:Minecraft/.tavrolin",
       R"(launcher data directory contains ":", which the game's class path cannot hold; choose another directory: )"
       R"("/home/p/Games:Minecraft/.tavrolin")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = install::normalizeRoot(c.root);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().Message(), c.error);
    // Saving has to apply the same check before it touches the disk: no row may leave a location
    // file behind.
    auto saved = install::SaveLauncherRoot(c.root);
    ASSERT_FALSE(saved.has_value());
    EXPECT_FALSE(fs::exists(ConfigPath()));
    if (c.root.find('\0') == std::string::npos) {  // the environment cannot hold a NUL
      env_.Set("TAVROLIN_DATA_ROOT", c.root);
      EXPECT_FALSE(install::ResolveLauncherRoot(false).has_value());
      // Left set, the override would also decide the config cases after this loop, and their files
      // would not be read.
      env_.Unset("TAVROLIN_DATA_ROOT");
    }
  }
  EXPECT_EQ(install::normalizeRoot("/opt/Игры/tavrolin").value(), "/opt/Игры/tavrolin");  // UTF-8 is fine
  // A configured blank, NUL-bearing or ":"-bearing root stops start-up instead of creating a stray
  // directory or a client that cannot start.
  for (const char* text : {R"({"root": "   "})", R"({"root": "/opt/x\u0000y"})", R"({"root": " /opt/x"})",
                           R"({"root": "/opt/a:b"})"}) {
    WriteConfig(text);
    EXPECT_FALSE(install::ResolveLauncherRoot(false).has_value()) << text;
  }
}

TEST_F(DataRootTest, SaveNeverWritesThroughALinkAtATemporaryName) {
  const fs::path root = home_.path() / "Games/.tavrolin";
  fs::create_directories(ConfigPath().parent_path());
  std::ofstream(home_ / "victim") << "keep";
  // A save that simply opened this name for writing would follow the link and overwrite the
  // victim.
  fs::create_symlink(home_ / "victim", ConfigPath().string() + ".tmp");
  auto saved = install::SaveLauncherRoot(root);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(core::ReadFile(home_ / "victim").value(), "keep");
  EXPECT_EQ(install::ResolveLauncherRoot(false).value(), root);
  for (const auto& e : fs::directory_iterator(ConfigPath().parent_path())) {
    const std::string name = e.path().filename();
    // Only the result and the planted link may be there; any other name would be a temporary file
    // left behind.
    EXPECT_TRUE(name == "launcher-location.json" || name == "launcher-location.json.tmp") << name;
  }
}

TEST_F(DataRootTest, ValidateRefusesAnUnwritableDirectoryAndLeavesNoProbe) {
  // As root every ordinary directory is writable; /proc/self is not, even for root.
  fs::path ro = "/proc/self";
  // Permission bits do not stop root, so the 0555 directory serves only for an ordinary user.
  if (::geteuid() != 0) {
    ro = home_.path() / "ro";
    fs::create_directories(ro);
    ::chmod(ro.c_str(), 0555);
  }
  auto v = install::ValidateLauncherRoot(ro);
  // Write permission is restored before the assertion, which leaves the function when it fails.
  if (::geteuid() != 0) ::chmod(ro.c_str(), 0755);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().Message().starts_with("launcher data directory is not writable: ")) << v.error().Message();
  // The check tries a real write, so a failed attempt must not leave its probe file either.
  for (const auto& e : fs::directory_iterator(ro)) {
    EXPECT_EQ(e.path().filename().string().find(".tavrolin-write-test-"), std::string::npos);
  }
}

TEST_F(DataRootTest, ValidateRefusesAFileInTheWay) {
  std::ofstream(home_ / "file") << "x";
  // A plain file stands where the directory should be, so the error comes from the creation step,
  // before writability is tested.
  auto v = install::ValidateLauncherRoot(home_ / "file");
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().Message().starts_with("create launcher data directory: ")) << v.error().Message();
}

}  // namespace
