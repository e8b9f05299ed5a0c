// A stand-in for the launcher in the update transaction tests: it runs the same helper and
// start-up code as the launcher and then behaves as its data root tells it. Its version is a
// trailer appended to its executable ("\nFAKEVERSION=1.0.32\n"), so two copies differ in bytes.
//
// Files in the data root ($TAVROLIN_DATA_ROOT):
//   behaviour-<version>   "healthy" (default), "exit" (exit 1 before confirming), "hang",
//                         "loader-error" (a few lines on standard error, exit 127 as ld.so does)
//   no-hard-links         the file system refuses hard links (EPERM)
//   health_timeout_ms     the helper's health deadline
//   parent_exit_timeout_ms how long the helper waits for the launcher that started it to quit
//   crash-at              a transaction step at which the first process reaching it is killed;
//                         "stop <step>": it stops there instead (the test then ends every process)
//   apply-request         "<file> <sha256> <size> <version> <sequence> <release digest>": run Apply
//   runs.log              one line per event, appended
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fileio.h"
#include "core/strings.h"
#include "updater/updater.h"

namespace fs = std::filesystem;

namespace {

fs::path g_root;

void Log(const std::string& line) {
  const std::string text = line + "\n";
  const int fd = ::open((g_root / "runs.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string OwnVersion() {
  auto self = core::ReadFile("/proc/self/exe");
  if (!self) return "unknown";
  const auto at = self->rfind("FAKEVERSION=");
  if (at == std::string::npos) return "unknown";
  return core::Trim(self->substr(at + 12));
}

std::string ReadText(const fs::path& p, std::string fallback) {
  auto t = core::ReadFile(p);
  return t ? core::Trim(*t) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const char* root_env = std::getenv("TAVROLIN_DATA_ROOT");
  if (!root_env) return 2;
  g_root = root_env;
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string version = OwnVersion();

  updater::Runtime rt;
  rt.timing.health_poll = std::chrono::milliseconds(20);
  rt.timing.commit_delay = std::chrono::milliseconds(100);
  if (auto ms = ReadText(g_root / "health_timeout_ms", ""); !ms.empty()) {
    rt.timing.health_timeout = std::chrono::milliseconds(std::stoll(ms));
  }
  if (auto ms = ReadText(g_root / "parent_exit_timeout_ms", ""); !ms.empty()) {
    rt.timing.parent_exit_timeout = std::chrono::milliseconds(std::stoll(ms));
  }
  // Runs under a test directory: keep the system temporary directory out of the clean-up.
  rt.temp_dir = g_root / "tmp";
  if (fs::exists(g_root / "no-hard-links")) {
    rt.link = [](const char*, const char*) {
      errno = EPERM;
      return -1;
    };
  }
  // crash-at names a transaction step; the first process to reach it dies there, or stops there.
  rt.step_reached = [](std::string_view step) {
    const fs::path crash = g_root / "crash-at";
    std::string wanted = ReadText(crash, "");
    const bool stop = wanted.starts_with("stop ");
    if (stop) wanted.erase(0, 5);
    if (wanted == step && ::unlink(crash.c_str()) == 0) ::raise(stop ? SIGSTOP : SIGKILL);
  };

  auto handled = updater::HandleInternalInvocation(g_root, args, rt);
  if (handled.handled) {
    Log("helper " + version + " " + std::to_string(::getpid()) + " " +
        (handled.status ? std::string("ok") : "error " + handled.status.error().Message()));
    return 0;
  }
  Log("start " + version + " " + std::to_string(::getpid()) + " args=" + std::to_string(args.size()));
  auto decision = updater::PrepareStartup(g_root, args, rt);
  if (!decision) {
    Log("startup-error " + version + " " + decision.error().Message());
    return 0;
  }
  if (decision->exit_for_recovery) {
    Log("exit-for-recovery " + version);
    return 0;
  }
  // The launcher clears leftovers once it is the only instance; this stand-in has no instance gate.
  updater::CleanupLeftovers(g_root, rt);
  const fs::path request = g_root / "apply-request";
  if (fs::exists(request)) {
    std::istringstream in(ReadText(request, ""));
    fs::remove(request);
    updater::DownloadResult r;
    in >> r.FilePath >> r.SHA256 >> r.Size >> r.Version >> r.Sequence >> r.ReleaseDigest;
    updater::Options o;
    o.target_exe = g_root / "Tavrolin";
    o.state_dir = g_root / "launcherdata" / "misc";
    o.runtime = rt;
    updater::Service svc(std::move(o));
    auto st = svc.Apply(&r);
    Log(st ? "apply ok " + version : "apply error " + st.error().Message());
    return 0;
  }
  const std::string behaviour = ReadText(g_root / ("behaviour-" + version), "healthy");
  if (behaviour == "exit") {
    Log("exit-early " + version);
    return 1;
  }
  if (behaviour == "loader-error") {
    Log("loader-error " + version);
    std::fputs("first line\n", stderr);
    for (int i = 0; i < 40; ++i) std::fputs("some noise a loader would not print\n", stderr);
    std::fputs("Tavrolin: error while loading shared libraries: libtavrolin-missing.so.1: cannot open shared object "
               "file: No such file or directory\n", stderr);
    return 127;
  }
  if (behaviour == "hang") {
    Log("hang " + version);
    while (true) ::pause();
  }
  if (!decision->transaction_id.empty()) {
    std::optional<std::jthread> commit;
    auto st = updater::MarkHealthy(g_root, decision->transaction_id, &commit, rt);
    Log(st ? "healthy " + version : "health-error " + st.error().Message());
    if (commit) commit->join();
  }
  Log("done " + version);
  return 0;
}
