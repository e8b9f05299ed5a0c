// Runs the real launcher executable as a player or developer would start it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/fileio.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Starts the executable with HOME set to `home`, optionally sends SIGTERM once `ready` exists.
// `ready` names a file whose text shows that the launcher reached its shell.
Outcome RunLauncher(const fs::path& home, std::vector<std::string> args, const fs::path& ready = {},
                    std::vector<std::string> extra_env = {}, const testsupport::TempDir& io = testsupport::TempDir()) {
  const fs::path out = io / "out", err = io / "err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
    for (auto& e : extra_env) env.push_back(e);
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = TAVROLIN_EXE;
    argv.push_back(exe.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    (void)!freopen(out.c_str(), "w", stdout);
    (void)!freopen(err.c_str(), "w", stderr);
    ::execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (!ready.empty()) {
    for (int i = 0; i < 1000; ++i) {
      if (core::ReadFile(ready).value_or("").find("application starting") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGTERM);
  }
  Outcome o;
  int st = 0;
  ::waitpid(pid, &st, 0);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  o.out = core::ReadFile(out).value_or("");
  o.err = core::ReadFile(err).value_or("");
  return o;
}

TEST(Startup, DevelopmentRunLogsARedactedStartRecordAndStopsCleanlyOnSigterm) {
  testsupport::TempDir home;
  const fs::path log = home / ".tavrolin-dev/launcherdata/logs/launcher.log";
  const Outcome o = RunLauncher(home.path(), {"dev", "--accessToken", "secret"}, log);
  EXPECT_EQ(o.status, 0) << o.err;
  const std::string text = core::ReadFile(log).value_or("");
  EXPECT_NE(text.find("[app] launcher started"), std::string::npos) << text;
  EXPECT_NE(text.find("mode=development"), std::string::npos);
  EXPECT_NE(text.find(R"(\"--accessToken\" \"<redacted>\")"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_NE(text.find("api_url=http://127.0.0.1:8000/api/v1"), std::string::npos);
  EXPECT_NE(text.find("launcher stopped normally"), std::string::npos);
  EXPECT_NE(text.find("[device] device identity initialised key_type=software-p256-file trust=software key_id="),
            std::string::npos)
      << text;
  EXPECT_TRUE(fs::exists(home / ".tavrolin-dev/launcherdata/misc/device-identity.p256"));
  ASSERT_GT(text.size(), 1u);
  const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
  EXPECT_NE(last.find("[logger] logger closed"), std::string::npos) << last;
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
