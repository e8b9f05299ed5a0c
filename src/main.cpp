// The launcher's entry point: gathers the process facts and hands them to the start-up sequence.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"  // [shell] application object and desktop shell
#include "buildconfig/version.h"
#include "deviceidentity/deviceidentity.h"
#include "platform/platform.h"
#include "runmode/runmode.h"
#include "shell/shell.h"  // [shell]
#include "startup/startup.h"

extern char** environ;

int main(int argc, char** argv) {
  if (runmode::VersionRequested(std::vector<std::string>(argv + 1, argv + argc))) {
    fmt::print("Tavrolin {}\n", buildconfig::kLauncherVersion);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  shell::CatchQuitSignals();  // [shell] threads started by libraries before main() have them unblocked
  // SIGINT and SIGTERM end the application the normal way; block them before any thread starts
  // so that only the shell's loop receives them.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

  if (std::vector<std::string> args(argv + 1, argv + argc); app::ListBindingsRequested(args)) {
    return app::ListBindings(stdout);
  }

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
  // [shell] The application object (step 10) and the desktop shell with it bound (step 12). The shell
  // takes SIGINT and SIGTERM on its own loop.
  std::unique_ptr<app::App> application;
  in.create_app = [&](const startup::StartContext& ctx) -> core::Status {
    app::Deps deps;
    deps.device = ctx.device;
    application = app::NewApp(ctx.root, ctx.development, std::move(deps));
    if (ctx.protocol_request) application->SetInitialProtocolOpen(*ctx.protocol_request);
    if (ctx.instance_guard) {
      ctx.instance_guard->BindCommandHandler([app = application.get()](const std::string& command, const std::string& url,
                                                                      const std::string& target, const std::string& server) {
        app->HandleInstanceCommand(command, url, target, server);
      });
    }
    application->SetBeforeLauncherRestart(ctx.before_restart);  // gate point C
    application->SetPendingUpdateTransaction(ctx.update_transaction);
    // The installed launcher also checks for updates on its own (a broken page cannot).
    if (ctx.canonical) application->StartUpdateWatch();
    return core::Ok();
  };
  in.run_shell = [&](const startup::StartContext& ctx) {
    return shell::Run(app::ShellOptions(*application, ctx.webview_data_dir, app::AutomationRequested(ctx.args)));
  };
  in.destroy_app = [&] { application.reset(); };  // before the log closes
  const int status = startup::Run(in);
  application.reset();
  return status;
}
