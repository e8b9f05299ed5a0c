#include "platform/platform.h"

#include <gtest/gtest.h>
#include <elf.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstring>
#include <functional>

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

// A file that is not an executable format (here: shell commands without a "#!" line, as a broken
// download could be) is refused by the kernel; it is never handed to /bin/sh instead.
TEST(Spawn, AFileThatIsNotAnExecutableIsNeverRunByAShell) {
  testsupport::TempDir dir;
  const fs::path marker = dir / "ran-by-a-shell";
  const fs::path program = dir / "not-a-program";
  ASSERT_TRUE(core::WriteFileAtomic(program, "touch '" + marker.string() + "'\n", {.mode = 0700}).has_value());
  for (bool detached : {false, true}) {
    auto pid = platform::Spawn({program.string()}, {.detached = detached});
    if (pid.has_value() && !detached) ::waitpid(*pid, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(marker)) << (detached ? "detached" : "child");
    ASSERT_FALSE(pid.has_value()) << (detached ? "detached" : "child");
    EXPECT_EQ(pid.error().Message(), "start " + program.string() + ": exec format error");
    fs::remove(marker);
  }
  // Found through PATH, the same.
  testsupport::ScopedEnv env;
  env.Set("PATH", dir.path().string() + ":/usr/bin:/bin");
  auto found = platform::Spawn({"not-a-program"}, {.detached = true});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_FALSE(found.has_value());
}

// The check before a file becomes the launcher: an ELF program for this machine, nothing else.
TEST(NativeExecutable, OnlyProgramsOfThisMachinePass) {
  testsupport::TempDir dir;
  auto self = core::ReadFile("/proc/self/exe", {.max_bytes = size_t(1) << 30});
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(platform::CheckNativeExecutable("/proc/self/exe").has_value());
  struct Case {
    std::string name;
    std::function<std::string()> bytes;
    std::string error;  // after "<path>: "
  };
  auto patched = [&](size_t offset, uint16_t value) {
    std::string b = self->substr(0, 4096);
    std::memcpy(b.data() + offset, &value, sizeof value);
    return b;
  };
  const std::vector<Case> cases = {
      {"text", [] { return std::string("#!/bin/sh\nexit 0\n"); }, "not an ELF executable"},
      {"empty", [] { return std::string(); }, "not an ELF executable"},
      {"random", [] { return std::string(3u << 20, '\x7f'); }, "not an ELF executable"},
      {"another machine", [&] { return patched(offsetof(Elf64_Ehdr, e_machine), EM_ARM); }, "an ELF file for another machine"},
      {"an object file", [&] { return patched(offsetof(Elf64_Ehdr, e_type), ET_REL); }, "not an executable ELF file"},
      {"cut short", [&] { return self->substr(0, 20); }, "not an ELF executable"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / c.name;
    ASSERT_TRUE(core::WriteFileAtomic(file, c.bytes(), {.mode = 0700}).has_value());
    auto st = platform::CheckNativeExecutable(file);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Message(), file.string() + ": " + c.error) << c.name;
  }
  EXPECT_FALSE(platform::CheckNativeExecutable(dir / "missing").has_value());
}

}  // namespace
