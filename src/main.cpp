// The launcher's entry point: gathers the process facts and hands them to the start-up sequence.
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "deviceidentity/deviceidentity.h"
#include "platform/platform.h"
#include "startup/startup.h"

extern char** environ;

namespace {

// Until the desktop shell is wired in, the "shell" waits until the process is asked to quit.
core::Status WaitForQuitSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
  return core::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM end the application the normal way; block them before any thread starts
  // so that only the shell's loop receives them.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

  deviceidentity::Service device;
  startup::Inputs in;
  in.device = &device;
  for (int i = 1; i < argc; ++i) in.args.emplace_back(argv[i]);
  for (char** e = environ; e && *e; ++e) in.env.emplace_back(*e);
  in.executable_path = platform::ExecutablePath;
  in.working_dir = []() -> core::Result<std::filesystem::path> {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    if (ec) return core::Fail(core::Error::FromErrno("getwd", ec.value()));
    return p;
  };
  in.run_shell = [](const startup::StartContext&) { return WaitForQuitSignal(); };
  return startup::Run(in);
}
