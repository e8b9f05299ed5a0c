// The start-up gates in this process: the single instance, the hand-over of a downloaded copy to
// the installed launcher, and the link registration of the installed one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/fileio.h"
#include "install/dataroot.h"
#include "startup/startup.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class GatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.path().string())
        .Set("XDG_CONFIG_HOME", (home_.path() / ".config").string())
        .Set("XDG_DATA_HOME", (home_.path() / ".local/share").string())
        .Set("PATH", "/nonexistent")  // no desktop tools: the lists are written directly
        .Unset("TAVROLIN_LOCATION_CONFIG");
  }
  fs::path root() const { return home_.path() / ".tavrolin"; }
  testsupport::TempDir home_;
  testsupport::ScopedEnv env_;
  const singleinstance::Timing fast_{.deliver_total = 300ms, .retry_pause = 10ms};
};

TEST_F(GatesTest, NewInstallationKeepsTheGuardAndShowsTheInstallPage) {
  auto gate = startup::instanceGate(root(), /*canonical=*/false, std::nullopt, fast_);
  EXPECT_FALSE(gate.end);
  ASSERT_TRUE(gate.guard);
  // A second start of anything in this root is signalled to us and ends.
  auto second = startup::instanceGate(root(), false, protocol::ParseURL("tavrolin://mcl?server=x"), fast_);
  EXPECT_TRUE(second.end);
  EXPECT_FALSE(second.guard);
  EXPECT_FALSE(fs::exists(home_.path() / ".local/share/applications/tavrolin-launcher.desktop"));
}

TEST_F(GatesTest, DownloadedCopyHandsOverToTheInstalledLauncher) {
  // The installed "launcher" records its arguments and the root it was given.
  fs::create_directories(root());
  const fs::path out = home_.path() / "started.txt";
  std::ofstream(root() / "Tavrolin") << "#!/bin/sh\necho \"$TAVROLIN_DATA_ROOT $*\" > '" << out.string() << "'\n";
  fs::permissions(root() / "Tavrolin", fs::perms::owner_all);
  env_.Set("TAVROLIN_DATA_ROOT", "/somewhere/else");  // what this process was started with

  auto gate = startup::instanceGate(root(), false, protocol::ParseURL("tavrolin://mcl?server=Survival"), fast_);
  EXPECT_TRUE(gate.end);
  EXPECT_FALSE(gate.guard);  // released so that the installed copy becomes primary
  for (int i = 0; i < 200 && core::ReadFile(out).value_or("").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(core::ReadFile(out).value_or(""), root().string() + " tavrolin://mcl?server=Survival\n");
  env_.Unset("TAVROLIN_DATA_ROOT");
  EXPECT_EQ(install::ResolveLauncherRoot(false).value(), root());
  EXPECT_FALSE(fs::exists(root() / "launcherdata/misc/launcher.mutex"));
}

TEST_F(GatesTest, CanonicalStartRegistersTheLinkHandler) {
  auto gate = startup::instanceGate(root(), /*canonical=*/true, std::nullopt, fast_);
  EXPECT_FALSE(gate.end);
  ASSERT_TRUE(gate.guard);
  const auto entry = core::ReadFile(home_.path() / ".local/share/applications/tavrolin-launcher.desktop");
  ASSERT_TRUE(entry.has_value());
  EXPECT_NE(entry->find("Exec=" + (root() / "Tavrolin").string() + " %u"), std::string::npos);
  EXPECT_NE(core::ReadFile(home_.path() / ".config/mimeapps.list")
                .value_or("")
                .find("x-scheme-handler/tavrolin=tavrolin-launcher.desktop"),
            std::string::npos);
  // Development runs skip the check entirely.
  EXPECT_EQ(startup::canonicalGate(true, home_.path() / "anything"), std::optional<bool>(true));
  EXPECT_EQ(startup::canonicalGate(false, root()), std::optional<bool>(false));  // this test program
}

}  // namespace
