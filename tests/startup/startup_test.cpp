// Runs the real launcher executable as a player or developer would start it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "buildconfig/version.h"
#include "core/fileio.h"
#include "run_launcher.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

using startuptest::Outcome;
using startuptest::RunLauncher;

namespace {

// The version is printed before anything else happens: no display, no data directory, no log, and
// not even a broken location config stands in the way.
TEST(Startup, VersionPrintsOneLineAndTouchesNothing) {
  testsupport::TempDir home;
  fs::create_directories(home / ".config/Tavrolin");
  std::ofstream(home / ".config/Tavrolin/launcher-location.json") << "{oops";
  // Without a display at all: a window, or GTK's start, would fail here.
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  ::unsetenv("DISPLAY");
  const Outcome o = RunLauncher(home.path(), {"--version"});
  if (display) ::setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, fmt::format("Tavrolin {}\n", buildconfig::kLauncherVersion));
  EXPECT_EQ(o.err, "");
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(home.path())) entries.push_back(fs::relative(e.path(), home.path()).string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{".config", ".config/Tavrolin", ".config/Tavrolin/launcher-location.json"}));
}

TEST(Startup, BrokenLocationConfigPrintsOneLineAndWritesNoLog) {
  testsupport::TempDir home;
  fs::create_directories(home / ".config/Tavrolin");
  std::ofstream(home / ".config/Tavrolin/launcher-location.json") << "{oops";
  const Outcome o = RunLauncher(home.path(), {});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.err.starts_with("Launcher data directory error: decode launcher location config:")) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1);
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(fs::exists(home / ".tavrolin"));
}

TEST(Startup, UnwritableLogDirectoryFallsBackToStandardOutput) {
  testsupport::TempDir home;
  fs::create_directories(home / "root");
  std::ofstream(home / "root/launcherdata") << "a file where the directory should be";
  testsupport::TempDir io;
  const Outcome o = RunLauncher(home.path(), {"dev"}, io / "out", {"TAVROLIN_DATA_ROOT=" + (home / "root").string()}, io);
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.err.starts_with("Logger init error: create log directory: ")) << o.err;
  EXPECT_NE(o.out.find("[app] launcher started"), std::string::npos) << o.out;
}

}  // namespace
