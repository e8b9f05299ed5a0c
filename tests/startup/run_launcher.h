// Starts the real launcher executable as a player or developer would, and collects what it wrote.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/fileio.h"
#include "support/temp_dir.h"

namespace startuptest {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Starts the executable with HOME set to `home`, optionally sends SIGTERM once `ready` exists.
// `ready` names a file whose text shows that the launcher reached its shell. `exe` is the executable
// to start (a copy of the built launcher, say); the built launcher when empty.
inline Outcome RunLauncher(const fs::path& home, std::vector<std::string> args, const fs::path& ready = {},
                    std::vector<std::string> extra_env = {}, const testsupport::TempDir& io = testsupport::TempDir(),
                    const fs::path& exe_path = {}) {
  const fs::path out = io / "out", err = io / "err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
    // The desktop shell needs the X display and session bus of the test run, when there are any.
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    for (auto& e : extra_env) env.push_back(e);
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = exe_path.empty() ? std::string(TAVROLIN_EXE) : exe_path.string();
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

}  // namespace startuptest
