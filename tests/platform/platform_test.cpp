#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "core/fileio.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(KnownFolders, FollowHomeAndXdgVariables) {
  testsupport::TempDir home;
  testsupport::ScopedEnv env;
  env.Set("HOME", home.path().string()).Unset("XDG_CONFIG_HOME").Unset("XDG_DATA_HOME");
  using platform::KnownFolder;
  EXPECT_EQ(platform::KnownFolderPath(KnownFolder::kRoamingAppData).value(), home.path());
  EXPECT_EQ(platform::KnownFolderPath(KnownFolder::kLocalAppData).value(), home.path() / ".config");
  EXPECT_EQ(platform::KnownFolderPath(KnownFolder::kPrograms).value(), home.path() / ".local/share/applications");
  env.Set("XDG_CONFIG_HOME", "/x/config").Set("XDG_DATA_HOME", "/x/data");
  EXPECT_EQ(platform::KnownFolderPath(KnownFolder::kLocalAppData).value(), "/x/config");
  EXPECT_EQ(platform::KnownFolderPath(KnownFolder::kPrograms).value(), "/x/data/applications");
  env.Set("XDG_CONFIG_HOME", "relative/ignored");
  EXPECT_EQ(platform::KnownFolderPath(KnownFolder::kLocalAppData).value(), home.path() / ".config");
}

TEST(PhysicalMemory, IsReported) { EXPECT_GT(platform::PhysicalMemoryBytes().value(), uint64_t(64) << 20); }

TEST(Spawn, RunsWithArgvEnvironmentAndWorkingDirectory) {
  testsupport::TempDir dir;
  auto pid = platform::Spawn({"sh", "-c", "echo \"$1|$GREETING|$(pwd)\" > out", "sh", "a b; rm -rf /nothing"},
                             {.working_dir = dir.path(), .env = {"GREETING=hi", "PATH=/usr/bin:/bin"}, .inherit_env = false});
  ASSERT_TRUE(pid.has_value()) << pid.error().Message();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(core::ReadFile(dir / "out").value(), "a b; rm -rf /nothing|hi|" + dir.path().string() + "\n");
}

TEST(Spawn, DetachedStartIsNotOurChildAndMissingProgramsFail) {
  testsupport::TempDir dir;
  auto pid = platform::Spawn({"sh", "-c", "sleep 0.1; echo done > " + (dir / "detached").string()}, {.detached = true});
  ASSERT_TRUE(pid.has_value()) << pid.error().Message();
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);  // adopted by init, nothing for us to reap
  for (int i = 0; i < 300 && !fs::exists(dir / "detached"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(dir / "detached"));

  for (bool detached : {false, true}) {
    auto missing = platform::Spawn({"tavrolin-no-such-program"}, {.detached = detached});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Message(), "start tavrolin-no-such-program: no such file or directory");
  }
}

}  // namespace
