/*
 * Takes a launcher process from its arguments to the end of the desktop shell. Run settles the run
 * mode, the data root and the environment first, since the log, the gates and the application all
 * build on them. The gates then decide in turn whether this process goes on, and a shared
 * StartContext gathers what they learn for the application and the shell. A gate that ends the
 * start only leaves the guarded sequence, so the teardown after it still runs: release the
 * instance guard, destroy the application, close the log.
 */
#include "startup/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/strings.h"
#include "buildconfig/settings.h"
#include "buildconfig/version.h"
#include "auth/session_storage.h"
#include "core/fileio.h"
#include "http/trust.h"
#include "install/dataroot.h"
#include "install/install.h"
#include "launcherlog/launcherlog.h"
#include "platform/platform.h"
#include "runmode/runmode.h"

namespace startup {
namespace fs = std::filesystem;
namespace {

using core::Env;

// Callers put the newline into the line themselves.
void PrintErr(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

void setDefaultEnvironment(const std::string& name, const std::string& value) {
  const std::string current = Env(name.c_str());
  // A value of two blanks has no other character, so the search gives npos and the code goes on to
  // setenv. The overwrite flag there must be 1, because a blank variable still exists and would
  // otherwise keep its value.
  if (current.find_first_not_of(" \t\r\n\v\f") != std::string::npos) return;
  ::setenv(name.c_str(), value.c_str(), 1);
}

void configureRuntimeEnvironment(bool development, const fs::path& root) {
  ::setenv("TAVROLIN_DATA_ROOT", root.c_str(), 1);
  // The data root above replaces an inherited value in every run, while the service addresses are
  // touched only in development and only where none was given. Run calls this before the instance
  // guard starts its threads, which matters because setenv must not race with code reading the
  // environment.
  if (!development) return;
  setDefaultEnvironment("TAVROLIN_API_URL", std::string(buildconfig::kApiURL));
  setDefaultEnvironment("TAVROLIN_CDN_URL", std::string(buildconfig::kContentURL));
  setDefaultEnvironment("TAVROLIN_LK_URL", std::string(buildconfig::kAccountURL));
  setDefaultEnvironment("TAVROLIN_SITE_URL", std::string(buildconfig::kSiteURL));
}

// Neither failure here stops the start. Without a machine identifier, Init is still tried with an
// empty one.
void configureDeviceIdentity(const fs::path& root, deviceidentity::Service& device) {
  std::string machine_id;
  if (auto id = auth::MachineID(); id) {
    machine_id = *id;
  } else {
    launcherlog::Warnf("device", "machine identifier is unavailable: {}", id.error());
  }
  auto identity = device.Init(root.string(), machine_id);
  if (!identity) {
    launcherlog::Warnf("device", "signed device identity is unavailable: {}", identity.error());
    return;
  }
  auto trim = [](std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    // Text made only of blanks must leave here, since substr would throw when given npos as its
    // start. For " ab" and a newline, b is 1 and the last kept index is 2, so the length is 2 - 1
    // + 1 = 2.
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  };
  launcherlog::Infof("device", "device identity initialised key_type={} trust={} key_id={}", identity->KeyType,
                     identity->Trust, trim(identity->KeyID).substr(0, 12));
}

// --- gate point A: is this the installed launcher ---

std::optional<bool> canonicalGate(bool development, const fs::path& root) {
  if (development) return true;
  auto canonical = install::Service(root).IsCanonicalLauncher();
  // A failed check is kept apart from a plain no: nullopt makes Run end, while false lets the
  // start go on in installer mode.
  if (!canonical) {
    launcherlog::Errorf("install", "canonical launcher check failed: {}", canonical.error());
    PrintErr("Canonical launcher check error: " + canonical.error().Message() + "\n");
    return std::nullopt;
  }
  launcherlog::Infof("install", "canonical launcher check completed canonical={}", *canonical);
  return *canonical;
}

// --- gate point B: single instance, hand-over to the installed copy, link registration ---

InstanceGateOutcome instanceGate(const fs::path& root, bool canonical, const std::optional<protocol::OpenRequest>& link,
                                 const singleinstance::Timing& timing) {
  // Until a branch below says otherwise, the outcome is to go on without a guard.
  InstanceGateOutcome out;
  singleinstance::Command command{.type = std::string(singleinstance::kFocus)};
  if (link) {
    // The link replaces the whole command, so a running primary receives the link itself and not
    // just a request to come to the front.
    command = {.type = std::string(singleinstance::kProtocolOpen),
               .url = link->url,
               .target = link->target,
               .server_code = link->server_code};
  }
  launcherlog::Infof("singleinstance", "acquiring launcher instance command={}", command.type);
  auto acquired = singleinstance::AcquireOrSignal(root, command, timing);
  if (!acquired) {
    launcherlog::Write(launcherlog::Level::kError, "singleinstance", "single instance acquisition failed",
                       {{"error_kind", launcherlog::ErrorKind(acquired.error())}, {"error", acquired.error()}});
    PrintErr("Single instance error: " + acquired.error().Message() + "\n");
    out.end = true;
    return out;
  }
  // The command has already been delivered at this point, so nothing is left to do and the outcome
  // carries no guard.
  if (acquired->signalled) {
    launcherlog::Infof("singleinstance", "existing launcher instance signalled command={}", command.type);
    out.end = true;
    return out;
  }
  launcherlog::Infof("singleinstance", "primary launcher instance acquired");
  // From here the outcome owns the guard. Returns that set end hand it back too, and Run releases
  // it in its teardown.
  out.guard = std::move(acquired->guard);

  install::Service installer(root);
  if (!canonical) {
    auto state = installer.stateForRoot(root);
    if (!state) {
      launcherlog::Errorf("install", "launcher install state failed: {}", state.error());
      PrintErr("Launcher install state error: " + state.error().Message() + "\n");
      out.end = true;
      return out;
    }
    // With nothing installed yet, this process keeps the guard and goes on with end still false,
    // so that it can run the installation itself.
    if (!state->already_installed) {
      launcherlog::Infof("install", "new installation will show the installation directory screen");
      return out;
    }
    // Set before the steps below, so that each return from here on ends this process, whether or
    // not the installed copy could be started.
    out.end = true;
    // The root is saved while the guard is still held; if that fails, no other launcher is
    // started.
    if (auto saved = install::SaveLauncherRoot(root); !saved) {
      launcherlog::Errorf("install", "save existing launcher root failed: {}", saved.error());
      PrintErr("Launcher location migration error: " + saved.error().Message() + "\n");
      return out;
    }
    // The release must come before the start below. Otherwise the installed copy could find the
    // lock taken, signal this process and end, just as this one ends too.
    out.guard->Release();  // the installed copy becomes the primary
    out.guard.reset();
    std::vector<std::string> args;
    // The link travels as an argument because this process ends without opening it; the installed
    // copy can then find it among its own arguments.
    if (link && !core::IsBlank(link->url)) args.push_back(link->url);
    auto started = installer.EnsureCanonicalLauncherWithArgs(args);
    if (!started) {
      launcherlog::Errorf("install", "start existing canonical launcher failed: {}", started.error());
      PrintErr("Canonical launcher redirect error: " + started.error().Message() + "\n");
    } else if (*started) {
      launcherlog::Infof("install", "existing canonical launcher started after location migration");
    }
    return out;
  }
  // A failed registration is only logged, and the launcher still starts as the primary.
  if (auto st = installer.RegisterProtocol(); !st) {
    launcherlog::Errorf("protocol", "protocol registration failed: {}", st.error());
  } else {
    launcherlog::Infof("protocol", "protocol handler registered");
  }
  return out;
}

int Run(const Inputs& in) {
  // 1. Run mode.
  std::string exe_text;
  // A lookup that was not supplied becomes a failed result, so the code below has one failure case
  // to handle instead of two.
  auto exe = in.executable_path ? in.executable_path() : core::Result<fs::path>(core::Fail("no lookup"));
  if (exe) exe_text = exe->string();
  const bool bindings = exe && runmode::IsShellBindingsExecutablePath(exe_text);
  // A bindings run always counts as development, so it skips gate point B as well.
  const bool development = bindings || runmode::IsShellToolingRun(in.args, in.env);

  // 2. Data root.
  auto root = install::ResolveLauncherRoot(development);
  // The log needs the root, so this failure can go only to standard error. It may return directly
  // because no guard, application or log exists yet.
  if (!root) {
    PrintErr("Launcher data directory error: " + root.error().Message() + "\n");
    return 0;
  }
  // 3. Runtime environment.
  configureRuntimeEnvironment(development, *root);

  // 4. Log, end-of-process steps, device identity.
  if (!bindings) {
    if (auto st = launcherlog::Init(*root); !st) PrintErr("Logger init error: " + st.error().Message() + "\n");
  }
  // The single-instance guard, released at the end of the process before the log closes; the
  // restart hook may release it earlier from a worker thread.
  std::mutex guard_mu;
  std::unique_ptr<singleinstance::Guard> guard;
  // The pointer is moved out under the lock, but Release and the destructor run after the lock is
  // dropped, as both may wait for handler tasks. A second call finds null and does nothing, so the
  // restart hook and the teardown may both call this.
  auto release_guard = [&] {
    std::unique_ptr<singleinstance::Guard> held;
    {
      std::lock_guard lock(guard_mu);
      held = std::move(guard);
    }
    if (held) held->Release();
  };
  launcherlog::Recover("main", [&] {
    if (!bindings && in.device) configureDeviceIdentity(*root, *in.device);

    // ctx lives only until this lambda ends, which is before destroy_app runs, so the application
    // must copy what it needs from it later.
    StartContext ctx{.root = *root, .development = development, .canonical = true, .args = in.args, .device = in.device};
    // 5. Gate point A: the update helper, the canonical check, an open update transaction.
    if (UpdateHelperGate(in, ctx, bindings)) return;
    if (!bindings) {
      auto canonical = canonicalGate(development, *root);
      if (!canonical) return;
      ctx.canonical = *canonical;
    }
    // Must follow the canonical check, because it skips launchers that are not canonical and reads
    // that answer from ctx.
    if (UpdateRecoveryGate(in, ctx, bindings)) return;

    // 6-7. Start record.
    auto wd = in.working_dir ? in.working_dir() : core::Result<fs::path>(core::Fail("no lookup"));
    const std::string mode = development ? "development" : (ctx.canonical ? "production" : "installer");
    launcherlog::Write(launcherlog::Level::kInfo, "app", "launcher started",
                       {{"version", std::string(buildconfig::kLauncherVersion)},
                        {"os", std::string(platform::kOS)},
                        {"arch", std::string(platform::kArch)},
                        {"mode", mode},
                        {"pid", int64_t(::getpid())},
                        {"executable", exe_text},
                        {"working_dir", wd ? wd->string() : std::string()},
                        {"data_root", root->string()},
                        {"canonical", ctx.canonical},
                        {"args", launcherlog::SafeArgs(in.args)}});
    if (development) {
      // Read back from the environment, so the record shows values set by the user as well as the
      // defaults.
      launcherlog::Write(launcherlog::Level::kInfo, "app", "development test profile enabled",
                         {{"api_url", launcherlog::SafeURL(Env("TAVROLIN_API_URL"))},
                          {"cdn_url", launcherlog::SafeURL(Env("TAVROLIN_CDN_URL"))},
                          {"lk_url", launcherlog::SafeURL(Env("TAVROLIN_LK_URL"))},
                          {"site_url", launcherlog::SafeURL(Env("TAVROLIN_SITE_URL"))}});
    }
    // Whom HTTPS trusts: the system's store, and in a development build the development network's
    // authority when one is named (a release build refuses it, and says so).
    if (const http::Trust& trust = http::ProcessTrust(); !trust.refused.empty()) {
      launcherlog::Warnf("http", "{}", trust.refused);
      PrintErr(trust.refused + "\n");
    } else if (!trust.development_ca_file.empty()) {
      launcherlog::Infof("http", "development certificate authority trusted besides the system store file={}",
                         trust.development_ca_file);
    }
    if (!exe) launcherlog::Errorf("app", "resolve executable failed: {}", exe.error());
    if (!wd) launcherlog::Errorf("app", "resolve working directory failed: {}", wd.error());

    // 8. A protocol link among the arguments.
    ctx.protocol_request = protocol::ParseArgs(in.args);
    if (ctx.protocol_request) {
      launcherlog::Write(launcherlog::Level::kInfo, "protocol", "protocol launch request detected",
                         {{"target", ctx.protocol_request->target},
                          {"server_code", ctx.protocol_request->server_code},
                          {"url", launcherlog::SafeURL(ctx.protocol_request->url)}});
    }

    // 9. Gate point B (not in development runs).
    if (!development) {
      auto gate = instanceGate(*root, ctx.canonical, ctx.protocol_request);
      {
        std::lock_guard lock(guard_mu);
        guard = std::move(gate.guard);
        // A borrowed pointer, usable only until release_guard destroys the guard.
        ctx.instance_guard = guard.get();
      }
      if (gate.end) return;
    }
    // Leftovers of earlier updates go only now that this process is the one launcher of the root:
    // a second start must not delete the files of an update in progress.
    if (!bindings && ctx.canonical) updater::CleanupLeftovers(*root, in.update_runtime);
    // Gate point C: the restart hook, installed by create_app.
    ctx.before_restart = [&] {
      // The hook refers to locals of Run, so a copy of it must not be called after Run returns. In
      // a development run there is no guard, and it only writes this record.
      launcherlog::Infof("singleinstance", "releasing instance guard before launcher restart");
      release_guard();
    };

    // 10. The application object.
    if (in.create_app) {
      if (auto st = in.create_app(ctx); !st) {
        launcherlog::Write(launcherlog::Level::kError, "app", "create application failed",
                           {{"error", st.error()}, {"error_kind", launcherlog::ErrorKind(st.error())}});
        PrintErr("Error: " + st.error().Message() + "\n");
        return;
      }
    }

    // 11. The web view's data directory.
    ctx.webview_data_dir = *root / "launcherdata" / "webview";
    if (auto st = core::MakeDirs(ctx.webview_data_dir, 0755); !st) {
      launcherlog::Errorf("webview", "create WebView data directory failed: {}", st.error());
    }
    launcherlog::Infof("webview", "{} application starting data_path={}", runmode::kShellName,
                       ctx.webview_data_dir.string());

    // 12-13. The shell, until the application quits.
    core::Status shell = in.run_shell ? in.run_shell(ctx) : core::Ok();
    // A run without a shell callback has an Ok status and is recorded as a normal stop.
    if (!shell) {
      launcherlog::Write(launcherlog::Level::kError, "shell", "shell application stopped with an error",
                         {{"error_kind", launcherlog::ErrorKind(shell.error())}, {"error", shell.error()}});
      PrintErr("Error: " + shell.error().Message() + "\n");
    } else {
      launcherlog::Infof("app", "launcher stopped normally");
    }
  });
  release_guard();  // first: its command handler points at the application object
  // Also reached when a gate ended the start or create_app failed, so destroy_app must cope with
  // an application that was never created.
  if (in.destroy_app) launcherlog::Recover("main", in.destroy_app);
  launcherlog::Close();
  return 0;
}

}  // namespace startup
