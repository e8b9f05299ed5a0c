// Memory tests measure the peak resident size of a fresh process: this test binary started again
// for one (disabled) test, which prints its figures on its standard output. A forked child would
// inherit the parent's pages.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

// Peak resident size of this process in KiB (VmHWM), or -1.
inline long OwnPeakKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

struct ChildRun {
  bool ok = false;   // started, and ended with status 0
  std::string out;   // its standard output
};

// Runs the disabled test `filter` of this binary in a new process. `env` replaces the environment
// when it is not empty.
inline ChildRun RunThisBinary(const std::string& filter, const std::vector<std::string>& env = {}) {
  ChildRun run;
  int out[2];
  if (::pipe(out) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {exe, "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter};
  std::vector<std::string> env_strings = env;
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) run.out.append(buf, size_t(n));
  ::close(out[0]);
  if (rc != 0) return run;
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

}  // namespace testsupport
