#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/cancel.h"
#include "core/fd.h"
#include "core/strings.h"
#include "core/fileio.h"
#include "platform/detail/program.h"
#include "platform/platform.h"

extern char** environ;

namespace platform {
namespace fs = std::filesystem;
namespace {

using core::IsBlank;
using core::Env;

// Runs `xdg-user-dir DESKTOP` and returns its single output line, or "".
std::string XdgUserDir(const char* which) {
  const auto program = detail::FindProgram("xdg-user-dir");
  if (!program) return "";
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const char* argv[] = {"xdg-user-dir", which, nullptr};
  const int rc = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.clear();
  }
  ::close(pipefd[0]);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Double fork: the intermediate child starts a new session and exits at once, so the started
// program is adopted by init and never lingers as our zombie. A close-on-exec pipe carries the
// grandchild's pid, or the errno of a failed exec, back to us.
core::Result<pid_t> SpawnDetached(const std::string& program, std::vector<char*>& args, char** env,
                                  const SpawnOptions& options) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return core::Fail(core::Error::FromErrno("start " + std::string(args[0]), errno));
  const char* dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return core::Fail(core::Error::FromErrno("start " + std::string(args[0]), err));
  }
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      struct { pid_t pid; int err; } msg{grandchild, grandchild < 0 ? errno : 0};
      (void)!::write(pipefd[1], &msg, sizeof msg);
      ::_exit(0);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, STDIN_FILENO);
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(devnull, STDERR_FILENO);
    }
    for (int fd : options.inherit_fds) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    if (dir && ::chdir(dir) != 0) {
      struct { pid_t pid; int err; } msg{0, errno};
      (void)!::write(pipefd[1], &msg, sizeof msg);
      ::_exit(127);
    }
    ::execve(program.c_str(), args.data(), env);
    struct { pid_t pid; int err; } msg{0, errno};
    (void)!::write(pipefd[1], &msg, sizeof msg);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  struct { pid_t pid; int err; } first{0, 0}, second{0, 0};
  const ssize_t n1 = ::read(pipefd[0], &first, sizeof first);   // from the intermediate child
  const ssize_t n2 = ::read(pipefd[0], &second, sizeof second);  // only when exec failed
  ::close(pipefd[0]);
  if (n1 != ssize_t(sizeof first)) return core::Fail(core::ErrorKind::kOther, "start " + std::string(args[0]) + ": fork failed");
  if (first.err != 0) return core::Fail(core::Error::FromErrno("start " + std::string(args[0]), first.err));
  if (n2 == ssize_t(sizeof second) && second.err != 0) {
    return core::Fail(core::Error::FromErrno("start " + std::string(args[0]), second.err));
  }
  return first.pid;
}

}  // namespace

core::Result<fs::path> HomeDir() {
  const std::string home = Env("HOME");
  if (!IsBlank(home)) return fs::path(home);
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir) {
    return fs::path(result->pw_dir);
  }
  return core::Fail(core::ErrorKind::kNotFound, "$HOME is not defined");
}

core::Result<fs::path> UserConfigDir() {
  const std::string xdg = Env("XDG_CONFIG_HOME");
  if (!IsBlank(xdg) && fs::path(xdg).is_absolute()) return fs::path(xdg);
  auto home = HomeDir();
  if (!home) return core::Fail(core::ErrorKind::kNotFound, "neither $XDG_CONFIG_HOME nor $HOME are defined");
  return *home / ".config";
}

core::Result<fs::path> KnownFolderPath(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::kRoamingAppData:
      return HomeDir();
    case KnownFolder::kLocalAppData:
      return UserConfigDir();
    case KnownFolder::kDesktop: {
      const std::string dir = XdgUserDir("DESKTOP");
      if (!IsBlank(dir) && fs::path(dir).is_absolute()) return fs::path(dir);
      auto home = TRY(HomeDir());
      return home / "Desktop";
    }
    case KnownFolder::kPrograms: {
      const std::string xdg = Env("XDG_DATA_HOME");
      if (!IsBlank(xdg) && fs::path(xdg).is_absolute()) return fs::path(xdg) / "applications";
      auto home = TRY(HomeDir());
      return home / ".local" / "share" / "applications";
    }
  }
  return core::Fail(core::ErrorKind::kInvalidArgument, "unknown known folder");
}

core::Result<uint64_t> PhysicalMemoryBytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return core::Fail(core::Error::FromErrno("sysinfo", errno));
  return uint64_t(info.totalram) * uint64_t(info.mem_unit);
}

core::Result<fs::path> ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return core::Fail(core::Error::FromErrno("readlink /proc/self/exe", ec.value()));
  return p;
}

core::Result<pid_t> Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) return core::Fail(core::ErrorKind::kInvalidArgument, "spawn: empty command");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (!options.inherit_env) {
    for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  // Found here, started by its absolute path: execve has no shell fallback for a file it cannot run.
  const std::string program = TRY(detail::FindProgram(argv[0]));
  if (options.detached) return SpawnDetached(program, args, env, options);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::unique_ptr<posix_spawn_file_actions_t, void (*)(posix_spawn_file_actions_t*)> guard(
      &actions, [](posix_spawn_file_actions_t* a) { posix_spawn_file_actions_destroy(a); });
  if (options.detached) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (!options.output.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  for (int fd : options.inherit_fds) {
    // dup2 onto itself clears close-on-exec in the child only.
    posix_spawn_file_actions_adddup2(&actions, fd, fd);
  }
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.detached || options.new_session) flags |= POSIX_SPAWN_SETSID;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), env);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return core::Fail(core::Error::FromErrno("start " + argv[0], rc));
  return pid;
}

core::Result<ExitStatus> WaitChild(pid_t pid, std::stop_token stop) {
  constexpr int kPollMs = 200;  // how soon a stop request is noticed
  int status = 0;
  pid_t r = 0;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    core::Fd owner(pidfd);
    while (true) {
      if (stop.stop_requested()) return core::Fail(core::Cancelled());
      struct pollfd p {pidfd, POLLIN, 0};
      const int n = ::poll(&p, 1, kPollMs);
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return core::Fail(core::Error::FromErrno("watch process " + std::to_string(pid), errno));
    }
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
  } else {
    // No pidfd (old kernel): poll the child's state.
    while ((r = ::waitpid(pid, &status, WNOHANG)) == 0 || (r < 0 && errno == EINTR)) {
      if (!core::SleepFor(stop, std::chrono::milliseconds(kPollMs))) return core::Fail(core::Cancelled());
    }
  }
  if (r < 0) return core::Fail(core::Error::FromErrno("wait for process " + std::to_string(pid), errno));
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

core::Status OpenWithDesktop(const std::string& target) {
  auto pid = Spawn({"xdg-open", target}, {.detached = true});
  if (!pid) return core::Fail(pid.error());
  return core::Ok();
}

}  // namespace platform
