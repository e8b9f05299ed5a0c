/*
 * Runs the platform layer against the real system: real shells, pipes, signals and /proc entries.
 * Started programs report back through files in a temporary directory or through their output
 * pipes, and the tests compare that with what was asked for. A result may be read only once its
 * writer is done, so ordinary children are waited for or watched, while detached ones, which
 * cannot be waited for, are polled with a time limit. The remaining tests check folder lookup,
 * memory size and the test of ELF headers.
 */
#include "platform/platform.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/fileio.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The lookup follows the environment at the time of each call, so a variable changed between two
// calls changes the next answer.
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
  // A relative value counts as unset: the answer is again HOME plus ".config", not a path under
  // the current directory.
  env.Set("XDG_CONFIG_HOME", "relative/ignored");
  EXPECT_EQ(platform::KnownFolderPath(KnownFolder::kLocalAppData).value(), home.path() / ".config");
}

// The bound is 64 MiB, 67108864 bytes. It is low enough for ordinary machines but still catches a
// wrong unit: 16 GiB reported in KiB would be 16777216 and fail.
TEST(PhysicalMemory, IsReported) { EXPECT_GT(platform::PhysicalMemoryBytes().value(), uint64_t(64) << 20); }

TEST(Spawn, RunsWithArgvEnvironmentAndWorkingDirectory) {
  testsupport::TempDir dir;
  // The second "sh" becomes $0, so the last argument arrives as $1. Its semicolon must stay plain
  // text; joined into a command line it would start a second command. "out" is relative and
  // therefore lands in the working directory. PATH is listed because nothing is inherited.
  auto pid = platform::Spawn({"sh", "-c", "echo \"$1|$GREETING|$(pwd)\" > out", "sh", "a b; rm -rf /nothing"},
                             {.working_dir = dir.path(), .env = {"GREETING=hi", "PATH=/usr/bin:/bin"}, .inherit_env = false});
  ASSERT_TRUE(pid.has_value()) << pid.error().Message();
  int status = 0;
  // Waiting reaps the child and also ensures that "out" is complete before it is read.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(core::ReadFile(dir / "out").value(), "a b; rm -rf /nothing|hi|" + dir.path().string() + "\n");
}

TEST(Spawn, DetachedStartIsNotOurChildAndMissingProgramsFail) {
  testsupport::TempDir dir;
  auto pid = platform::Spawn({"sh", "-c", "sleep 0.1; echo done > " + (dir / "detached").string()}, {.detached = true});
  ASSERT_TRUE(pid.has_value()) << pid.error().Message();
  // With WNOHANG a child that is still running would give 0; -1 says the process is not a child of
  // this one.
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);  // adopted by init, nothing for us to reap
  // Polls for at most 300 times 10 ms, about 3 seconds, for a script that needs about 0.1 seconds.
  for (int i = 0; i < 300 && !fs::exists(dir / "detached"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(dir / "detached"));

  // In both modes a program that cannot be started must come back as an error from Spawn itself,
  // not as the pid of a process that ends at once.
  for (bool detached : {false, true}) {
    auto missing = platform::Spawn({"tavrolin-no-such-program"}, {.detached = detached});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Message(), "start tavrolin-no-such-program: no such file or directory");
  }
}

// The descriptors a started program holds, by number, as `ls -l /proc/self/fd` in it lists them
// (without the one ls itself opens to read the directory).
std::map<int, std::string> ListedDescriptors(const std::string& listing) {
  std::map<int, std::string> fds;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t end = listing.find('\n', pos);
    // A last line without a newline ends at the end of the text; pos then becomes size + 1 and the
    // loop stops.
    if (end == std::string::npos) end = listing.size();
    const std::string line = listing.substr(pos, end - pos);
    pos = end + 1;
    const auto arrow = line.find(" -> ");
    // Skips lines that show no link, such as the "total 0" heading.
    if (arrow == std::string::npos) continue;
    // The arrow index is that of the space before "->", so the search starts at the last digit. In
    // "00:00 40 -> /tmp/lease" the arrow is at 8 and the space at 5, which leaves the two
    // characters "40"; the target starts at 12.
    const auto space = line.rfind(' ', arrow - 1);
    const int fd = std::stoi(line.substr(space + 1, arrow - space - 1));
    const std::string target = line.substr(arrow + 4);
    // The kernel resolves "self" to a process number, so the entry is recognised by its start and
    // end.
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    fds[fd] = target;
  }
  return fds;
}

// The parent holds descriptors that would survive an exec, then starts `ls` in each start mode and
// compares the descriptors `ls` sees with the exact set allowed.
TEST(Spawn, StartedProgramsKeepOnlyTheStandardStreamsAndTheDescriptorsHandedToThem) {
  // Descriptors a library may leave without close-on-exec: a socket, a file, both ends of a pipe.
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  const int urandom = ::open("/dev/urandom", O_RDONLY);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  ASSERT_GE(socket, 0);
  ASSERT_GE(urandom, 0);
  testsupport::TempDir dir;
  // The one descriptor handed on, placed above the others so that closing "everything from here"
  // would not do.
  const int kept = ::fcntl(::open((dir / "lease").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600), F_DUPFD_CLOEXEC, 40);
  // F_DUPFD_CLOEXEC gives the lowest free number from 40 up, and the copy is marked close-on-exec.
  // It reaches the program only if Spawn deliberately passes it on.
  ASSERT_GE(kept, 40);
  struct Case {
    const char* name;
    platform::SpawnOptions options;
  };
  const Case cases[] = {
      {"waited for", {}},
      {"output to a file", {.output = dir / "output.log"}},
      {"new session", {.new_session = true}},
      {"detached", {.detached = true}},
  };
  // Each case is copied because the descriptor to hand on is added to its options below.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path listing = dir / (std::string(c.name) + ".txt");
    c.options.inherit_fds = {kept};
    auto pid = platform::Spawn({"sh", "-c", "ls -l /proc/self/fd > '" + listing.string() + "'"}, c.options);
    ASSERT_TRUE(pid.has_value()) << pid.error().Message();
    if (!c.options.detached) {
      ASSERT_TRUE(platform::WaitChild(*pid).has_value());
    } else {
      // Waits for content, not for the file: the shell creates the file before `ls` has written
      // anything. The limit is 500 times 10 ms, about 5 seconds.
      for (int i = 0; i < 500 && core::ReadFile(listing).value_or("").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    const auto fds = ListedDescriptors(core::ReadFile(listing).value_or(""));
    std::set<int> numbers;
    for (const auto& [fd, target] : fds) numbers.insert(fd);
    // The sets must be equal: an extra number is a leaked descriptor, a missing one a lost stream
    // or a lost hand-over.
    EXPECT_EQ(numbers, (std::set<int>{0, 1, 2, kept})) << core::ReadFile(listing).value_or("");
    // The right number could still refer to another file, so the target is compared too. The check
    // before it keeps at() from throwing when the number is absent.
    if (fds.contains(kept)) {
      EXPECT_EQ(fds.at(kept), (dir / "lease").string());
    }
  }
  for (int fd : {socket, urandom, pipefd[0], pipefd[1], kept}) ::close(fd);
}

TEST(SpawnWithOutput, HandsBothStreamsOverAndTheExitWithoutWaitingForWhatOutlivesTheChild) {
  struct Case {
    const char* name;
    std::string script;
    std::string out, err;
    // A normal exit gives its code and signal 0; an end by signal gives code -1 and the signal
    // number.
    int code, signal;
  };
  testsupport::TempDir dir;
  const std::string background_pid = (dir / "background.pid").string();
  const Case cases[] = {
      {"both streams and an exit code", "printf 'one\\ntwo'; printf 'oops\\n' >&2; exit 3", "one\ntwo", "oops\n", 3, 0},
      {"ended by a signal", "echo bye; kill -9 $$", "bye\n", "", -1, 9},
      // A background program keeps the pipes open long after the shell has ended: the watch ends
      // with the shell, with what it wrote.
      {"a descendant keeps the pipes", "sleep 20 & echo $! > '" + background_pid + "'; echo early", "early\n", "", 0, 0},
      {"more than a pipe holds", "head -c 3000000 /dev/zero | tr '\\0' x", std::string(3000000, 'x'), "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = platform::SpawnWithOutput({"sh", "-c", c.script});
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    std::string out, err;
    const auto started = std::chrono::steady_clock::now();
    // The watch takes over both pipe ends and must keep reading while the child runs: the
    // 3000000-byte case exceeds a pipe's capacity, so an unread child would block forever. The
    // empty stop token can never request a stop.
    auto status = platform::WatchChild(child->pid, std::move(child->out), std::move(child->err), {},
                                       [&](platform::OutputStream s, std::string_view bytes) {
                                         (s == platform::OutputStream::kOut ? out : err).append(bytes);
                                       });
    ASSERT_TRUE(status.has_value()) << status.error().Message();
    // Ten seconds is below the 20 seconds the background `sleep` holds the pipes, so a watch that
    // waited for end of file would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(out.size(), c.out.size());
    // Compared as a bool, with at most 200 bytes shown, so that a mismatch does not print
    // megabytes.
    EXPECT_TRUE(out == c.out) << out.substr(0, 200);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(status->code, c.code);
    EXPECT_EQ(status->signal, c.signal);
  }
  // A missing file gives 0, and kill with pid 0 would signal the test's own process group, hence
  // the check for a positive number.
  if (const int pid = std::atoi(core::ReadFile(background_pid).value_or("0").c_str()); pid > 0) ::kill(pid, SIGKILL);
}

TEST(SpawnWithOutput, AStopRequestEndsTheWatchAndLeavesTheChildRunning) {
  // `sleep` writes nothing, so the stop request alone has to wake the watch.
  auto child = platform::SpawnWithOutput({"sleep", "30"});
  ASSERT_TRUE(child.has_value());
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto status = platform::WatchChild(child->pid, std::move(child->out), std::move(child->err), stop.get_token(),
                                     [](platform::OutputStream, std::string_view) {});
  // Joined before the first ASSERT, which may return from the test; destroying a joinable thread
  // would terminate the program.
  stopper.join();
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Is(core::ErrorKind::kCancelled));
  EXPECT_EQ(::waitpid(child->pid, nullptr, WNOHANG), 0);  // still running
  ::kill(child->pid, SIGKILL);
  ::waitpid(child->pid, nullptr, 0);
}

// A file that is not an executable format (here: shell commands without a "#!" line, as a broken
// download could be) is refused by the kernel; it is never handed to /bin/sh instead.
TEST(Spawn, AFileThatIsNotAnExecutableIsNeverRunByAShell) {
  testsupport::TempDir dir;
  const fs::path marker = dir / "ran-by-a-shell";
  const fs::path program = dir / "not-a-program";
  // Mode 0700 rules out missing execute permission as the reason for the refusal.
  ASSERT_TRUE(core::WriteFileAtomic(program, "touch '" + marker.string() + "'\n", {.mode = 0700}).has_value());
  for (bool detached : {false, true}) {
    auto pid = platform::Spawn({program.string()}, {.detached = detached});
    if (pid.has_value() && !detached) ::waitpid(*pid, nullptr, 0);
    // A shell started by mistake needs time to create the marker; an immediate check could pass
    // too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(marker)) << (detached ? "detached" : "child");
    ASSERT_FALSE(pid.has_value()) << (detached ? "detached" : "child");
    EXPECT_EQ(pid.error().Message(), "start " + program.string() + ": exec format error");
    fs::remove(marker);
  }
  // Found through PATH, the same.
  testsupport::ScopedEnv env;
  env.Set("PATH", dir.path().string() + ":/usr/bin:/bin");
  // The C library's execvp passes a file refused with ENOEXEC to a shell, and a lookup through
  // PATH must not bring that behaviour in.
  auto found = platform::Spawn({"not-a-program"}, {.detached = true});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_FALSE(found.has_value());
}

// The check before a file becomes the launcher: an ELF program for this machine, nothing else.
TEST(NativeExecutable, OnlyProgramsOfThisMachinePass) {
  testsupport::TempDir dir;
  // The running test binary serves as the known good program; the read limit of 1 GiB leaves room
  // for a large build.
  auto self = core::ReadFile("/proc/self/exe", {.max_bytes = size_t(1) << 30});
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(platform::CheckNativeExecutable("/proc/self/exe").has_value());
  struct Case {
    std::string name;
    std::function<std::string()> bytes;
    std::string error;  // after "<path>: "
  };
  // Changes one 16-bit header field in a copy of the first 4096 bytes. The ELF magic stays intact,
  // so the refusal must come from that field.
  auto patched = [&](size_t offset, uint16_t value) {
    std::string b = self->substr(0, 4096);
    std::memcpy(b.data() + offset, &value, sizeof value);
    return b;
  };
  // The "random" bytes all equal the first byte of the ELF magic, so one matching byte is not
  // enough. "cut short" keeps the whole magic but only 20 of the 64 header bytes.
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
