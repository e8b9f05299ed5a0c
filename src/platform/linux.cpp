#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// The descriptors from 3 up that a child keeps, sorted and without repeats.
std::vector<int> KeptDescriptors(const std::vector<int>& inherit, int extra = -1) {
  std::vector<int> keep;
  for (int fd : inherit) {
    if (fd > STDERR_FILENO) keep.push_back(fd);
  }
  if (extra > STDERR_FILENO) keep.push_back(extra);
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  return keep;
}

// Spawn actions that close every descriptor from 3 up except the kept ones (sorted), whatever
// close-on-exec state the library that opened them left: a socket of the HTTP client must never
// reach a started program. A close of a descriptor that is not open is ignored by the spawn.
int AddCloseOthers(posix_spawn_file_actions_t* actions, const std::vector<int>& keep) {
  int next = STDERR_FILENO + 1;
  for (int fd : keep) {
    for (; next < fd; ++next) {
      if (const int rc = posix_spawn_file_actions_addclose(actions, next); rc != 0) return rc;
    }
    next = fd + 1;
  }
  return posix_spawn_file_actions_addclosefrom_np(actions, next);
}

// The same in a forked child, before exec: only async-signal-safe calls. Without close_range
// (kernels before 5.9) every number up to limit is closed one by one.
void CloseOthersInChild(const std::vector<int>& keep, unsigned limit) {
  const auto close_span = [limit](unsigned lo, unsigned hi) {
    if (lo > hi) return;
    if (::close_range(lo, hi, 0) == 0) return;
    for (unsigned fd = lo; fd <= hi && fd < limit; ++fd) ::close(int(fd));
  };
  unsigned next = STDERR_FILENO + 1;
  for (int fd : keep) {
    close_span(next, unsigned(fd) - 1);
    next = unsigned(fd) + 1;
  }
  close_span(next, ~0U);
}

// How far the one-by-one fallback of CloseOthersInChild goes.
unsigned DescriptorLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 65536) return 65536;
  return unsigned(rl.rlim_cur);
}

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
  int rc = AddCloseOthers(&actions, {});
  if (rc == 0) rc = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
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
  // Prepared before the fork: the child may not allocate.
  const std::vector<int> keep = KeptDescriptors(options.inherit_fds, pipefd[1]);
  const unsigned limit = DescriptorLimit();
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
    // The report pipe stays until exec (it is close-on-exec); /dev/null goes with the rest.
    CloseOthersInChild(keep, limit);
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

namespace {

// argv and the environment as the exec calls want them; the strings stay owned by the caller.
struct ExecArgs {
  // Found in PATH here and started by its absolute path: execve has no shell fallback for a file
  // it cannot run.
  std::string program;
  std::vector<char*> args;
  std::vector<char*> envp;
  char** env = environ;
};

core::Result<ExecArgs> MakeExecArgs(const std::vector<std::string>& argv, const SpawnOptions& options) {
  ExecArgs e;
  e.program = TRY(detail::FindProgram(argv[0]));
  for (const auto& a : argv) e.args.push_back(const_cast<char*>(a.c_str()));
  e.args.push_back(nullptr);
  if (!options.inherit_env) {
    for (const auto& v : options.env) e.envp.push_back(const_cast<char*>(v.c_str()));
    e.envp.push_back(nullptr);
    e.env = e.envp.data();
  }
  return e;
}

// posix_spawn with the options' working directory, session and inherited descriptors. The
// standard output and error go to the pipe ends given (>= 0), else to options.output, else they
// are inherited.
core::Result<pid_t> SpawnChild(const std::vector<std::string>& argv, ExecArgs& e, const SpawnOptions& options,
                               int out_pipe = -1, int err_pipe = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::unique_ptr<posix_spawn_file_actions_t, void (*)(posix_spawn_file_actions_t*)> guard(
      &actions, [](posix_spawn_file_actions_t* a) { posix_spawn_file_actions_destroy(a); });
  if (out_pipe >= 0) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe >= 0 ? err_pipe : out_pipe, STDERR_FILENO);
  } else if (!options.output.empty()) {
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
  if (const int rc = AddCloseOthers(&actions, KeptDescriptors(options.inherit_fds)); rc != 0) {
    return core::Fail(core::Error::FromErrno("start " + argv[0] + ": close descriptors", rc));
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, e.program.c_str(), &actions, &attr, e.args.data(), e.env);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return core::Fail(core::Error::FromErrno("start " + argv[0], rc));
  return pid;
}

// A pipe whose ends are close-on-exec; the read end is also non-blocking, and the pipe holds up
// to 1 MiB where the system allows it, so that a burst of output costs fewer wake-ups.
core::Status OutputPipe(core::Fd* read_end, core::Fd* write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::Fail(core::Error::FromErrno("create output pipe", errno));
  read_end->Reset();
  write_end->Reset();
  *read_end = core::Fd(fds[0]);
  *write_end = core::Fd(fds[1]);
  (void)::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
  if (::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK) != 0) {
    return core::Fail(core::Error::FromErrno("create output pipe", errno));
  }
  return core::Ok();
}

}  // namespace

core::Result<pid_t> Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) return core::Fail(core::ErrorKind::kInvalidArgument, "spawn: empty command");
  ExecArgs e = TRY(MakeExecArgs(argv, options));
  if (options.detached) return SpawnDetached(e.program, e.args, e.env, options);
  return SpawnChild(argv, e, options);
}

core::Result<OutputChild> SpawnWithOutput(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) return core::Fail(core::ErrorKind::kInvalidArgument, "spawn: empty command");
  OutputChild child;
  core::Fd out_write, err_write;
  RETURN_IF_ERROR(OutputPipe(&child.out, &out_write));
  RETURN_IF_ERROR(OutputPipe(&child.err, &err_write));
  ExecArgs e = TRY(MakeExecArgs(argv, options));
  child.pid = TRY(SpawnChild(argv, e, options, out_write.get(), err_write.get()));
  return child;  // the write ends close here: only the child holds them now
}

core::Result<ExitStatus> WatchChild(pid_t pid, core::Fd out, core::Fd err, std::stop_token stop,
                                    const std::function<void(OutputStream, std::string_view)>& on_output) {
  constexpr int kPollMs = 200;       // how soon a stop request is noticed
  constexpr int kReadsPerTurn = 16;  // a stream that never pauses still lets the exit be seen
  constexpr int kFinalReads = 256;   // what is read after the exit: at most 16 MiB per stream
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  core::Fd pid_owner(pidfd);
  std::vector<char> buf(64 * 1024);
  core::Fd* streams[2] = {&out, &err};
  const OutputStream kinds[2] = {OutputStream::kOut, OutputStream::kErr};

  // Reads up to `reads` chunks of what the stream holds now; closes it at its end.
  const auto read_some = [&](int i, int reads) {
    for (int n = 0; n < reads && *streams[i]; ++n) {
      const ssize_t got = ::read(streams[i]->get(), buf.data(), buf.size());
      if (got > 0) {
        on_output(kinds[i], std::string_view(buf.data(), size_t(got)));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      streams[i]->Reset();  // end of the stream, or it failed
    }
  };

  int status = 0;
  bool reaped = false;
  while (true) {
    if (stop.stop_requested()) return core::Fail(core::Cancelled());
    struct pollfd fds[3];
    int index[3];
    nfds_t n = 0;
    if (pidfd >= 0) {
      fds[n] = {pidfd, POLLIN, 0};
      index[n++] = -1;
    }
    for (int i = 0; i < 2; ++i) {
      if (!*streams[i]) continue;
      fds[n] = {streams[i]->get(), POLLIN, 0};
      index[n++] = i;
    }
    // Without a pidfd the child's state is asked for between short waits.
    const int got = ::poll(fds, n, pidfd >= 0 ? kPollMs : 50);
    if (got < 0 && errno != EINTR) return core::Fail(core::Error::FromErrno("watch process " + std::to_string(pid), errno));
    bool exited = false;
    for (nfds_t k = 0; got > 0 && k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (index[k] < 0) {
        exited = true;
      } else {
        read_some(index[k], kReadsPerTurn);
      }
    }
    if (pidfd < 0) {
      pid_t r;
      while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
      }
      if (r < 0) return core::Fail(core::Error::FromErrno("wait for process " + std::to_string(pid), errno));
      reaped = exited = r == pid;
    }
    if (!exited) continue;
    for (int i = 0; i < 2; ++i) read_some(i, kFinalReads);
    break;
  }
  if (!reaped) {
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) return core::Fail(core::Error::FromErrno("wait for process " + std::to_string(pid), errno));
  }
  ExitStatus result;
  if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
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

std::string SignalName(int signal) {
  const char* name = ::sigabbrev_np(signal);
  return name ? std::string(name) : std::to_string(signal);
}

core::Status OpenWithDesktop(const std::string& target) {
  auto pid = Spawn({"xdg-open", target}, {.detached = true});
  if (!pid) return core::Fail(pid.error());
  return core::Ok();
}

}  // namespace platform
