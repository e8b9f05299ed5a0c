// Installation, protocol links, connectivity and second starts: the operations the install page,
// the start-up card and the main window call, and what the object does when a second launcher
// hands over a command.
#include <thread>

#include "api/api.h"
#include "app/app.h"
#include "app/events.h"
#include "install/dataroot.h"
#include "launcherlog/launcherlog.h"
#include "singleinstance/singleinstance.h"

namespace app {
namespace fs = std::filesystem;

// Serves the install page, the connectivity checks, protocol links and commands from a second
// launcher, starting with the hosts to probe, where both content targets use the same address. A
// protocol request is checked, stored in a single mutex-guarded slot and then signalled by an
// event, and the page collects it with ConsumeProtocolOpen. Work that has to wait runs on threads
// kept in a task list. Operations that need the window read the context pointer first, because it
// can still be null.
connectivity::Targets ConnectivityTargets(const endpoints::Hosts& hosts) {
  return {.dns_host = hosts.connectivity_host,
          .external_url = hosts.connectivity_check_url,
          .api_base = api::BaseURL(),
          .content_base = hosts.content,
          .development_content_base = hosts.content};
}

// Keeps each thread in the list until a later call finds it finished. A body may itself call
// StartTask: its own flag is still false then, so it does not try to join itself.
void App::StartTask(std::string component, std::function<void()> body) {
  std::lock_guard lock(tasks_mu_);
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });  // joins finished ones
  // Shared by the list entry and the thread, so it stays valid for both when the vector moves its
  // entries.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({done, std::jthread([component = std::move(component), body = std::move(body), done] {
                      launcherlog::Recover(component, body);
                      // Set as the last step, so the join made by a later call has almost nothing
                      // left to wait for.
                      done->store(true);
                    })});
}

// --- installation ---

core::Result<install::State> App::GetLauncherInstallState() {
  auto state = install_.GetState();
  // A development run reports itself as installed whatever the real state is; an error from
  // GetState is passed on untouched.
  if (state && development_) {
    state->needs_setup = false;
    state->already_installed = true;
  }
  return state;
}

core::Result<std::string> App::ChooseLauncherInstallDirectory(std::string_view current) {
  // The pointer is read once, so the check and the dialog below use the same value.
  shell::Context* ctx = ctx_.load();
  if (ctx == nullptr) return core::Fail(core::ErrorKind::kUnavailable, "application context is not ready");
  fs::path start = current.empty() ? root_ : fs::path(std::string(current));
  // When the path already ends in the root folder's name, the dialog opens one level up: a current
  // path of "games/" plus that name starts in "games".
  if (start.filename() == install::kRootDirName) start = start.parent_path();
  const std::string chosen = TRY(ctx->ChooseDirectory("Выберите папку для данных Tavrolin", start));
  // An empty choice means no folder was picked, so the page gets its current path back unchanged.
  if (chosen.empty()) return std::string(current);
  const fs::path root = TRY(install::SuggestedRootForSelectedDirectory(chosen));
  return root.string();
}

core::Status App::CompleteLauncherInstall(std::string_view directory, bool source_shortcut, bool desktop_shortcut,
                                          bool start_menu_shortcut) {
  const auto result = TRY(install_.Complete({.install_directory = std::string(directory),
                                             .create_dir_shortcut = source_shortcut,
                                             .create_desktop_shortcut = desktop_shortcut,
                                             .create_start_menu_shortcut = start_menu_shortcut}));
  if (before_restart_) before_restart_();
  // If the installed copy cannot be started, the error returns before ForceQuit and this launcher
  // stays open. A start function supplied through deps_ replaces the real one.
  RETURN_IF_ERROR(deps_.install_system.start ? deps_.install_system.start(result.target_exe, {})
                                             : install::StartLauncherWithArgs(result.target_exe, {}));
  ForceQuit();
  return core::Ok();
}

core::Result<bool> App::IsCanonicalLauncher() { return install_.IsCanonicalLauncher(); }

core::Result<bool> App::EnsureCanonicalLauncherAndQuit() {
  const bool started = TRY(install_.EnsureCanonicalLauncherWithArgs({}));
  // False means no other launcher was started and this process carries on; true is returned after
  // ForceQuit has been called.
  if (!started) return false;
  if (before_restart_) before_restart_();
  ForceQuit();
  return true;
}

// --- connectivity ---

connectivity::Status App::CheckConnectivity() { return connectivity_.Check(); }

connectivity::Status App::CheckDevelopmentConnectivity() { return connectivity_.CheckDevelopment(development_); }

// --- protocol links ---

void App::SetInitialProtocolOpen(const protocol::OpenRequest& r) {
  if (!protocol::Valid(r)) {
    launcherlog::Warnf("protocol", "protocol request rejected target={} server={}", r.target, r.server_code);
    return;
  }
  {
    std::lock_guard lock(protocol_mu_);
    // There is one slot, so a newer request replaces one the page has not collected yet.
    pending_protocol_ = r;
  }
  // The link is passed through SafeURL before it is written to the log.
  launcherlog::Write(launcherlog::Level::kInfo, "protocol", "protocol request queued",
                     {{"target", r.target}, {"server_code", r.server_code}, {"url", launcherlog::SafeURL(r.url)}});
}

std::optional<protocol::OpenRequest> App::ConsumeProtocolOpen() {
  std::optional<protocol::OpenRequest> taken;
  {
    std::lock_guard lock(protocol_mu_);
    if (!pending_protocol_) return std::nullopt;
    // Swapping with an empty optional takes the request and clears the slot under one lock, so two
    // callers cannot both receive it; the second gets nullopt.
    taken.swap(pending_protocol_);
  }
  launcherlog::Write(launcherlog::Level::kInfo, "protocol", "protocol request consumed by frontend",
                     {{"target", taken->target}, {"server_code", taken->server_code}});
  return taken;
}

void App::handleProtocolOpen(const protocol::OpenRequest& r) {
  if (!protocol::Valid(r)) {
    launcherlog::Warnf("protocol", "incoming protocol request rejected target={} server={}", r.target, r.server_code);
    return;
  }
  // Stored before the event is sent, so a page that reacts by calling ConsumeProtocolOpen finds
  // it. Without a context no event is sent, and the request waits in the slot.
  SetInitialProtocolOpen(r);
  if (ctx_.load() != nullptr) {
    launcherlog::Infof("protocol", "protocol event delivered to frontend target={} server={}", r.target,
                       r.server_code);
    Emit(events::kProtocolOpen, protocol::ToJson(r));
  } else {
    launcherlog::Warnf("protocol", "protocol event delivery postponed because application context is not ready server={}",
                       r.server_code);
  }
}

void App::HandleInstanceCommand(const std::string& command, const std::string& url, const std::string& target,
                                const std::string& server_code) {
  launcherlog::Recover("singleinstance-handler", [&] {
    launcherlog::Write(launcherlog::Level::kInfo, "singleinstance", "instance command delivered to application",
                       {{"command", command}, {"target", target}, {"server_code", server_code}});
    HideTray();
    quit_after_game_.store(false);  // the window is back: the launcher stays after the game
    // Without a context there is no window to restore, but the command is still handled below.
    if (shell::Context* ctx = ctx_.load()) {
      ctx->Unminimise();
      ctx->Show();
    }
    // Every command other than a protocol link is reported to the page as a plain second start.
    if (command == singleinstance::kProtocolOpen) {
      handleProtocolOpen({url, target, server_code});
    } else {
      Emit(events::kSecondInstance);
    }
    // The delay before taking focus runs on its own thread so that the caller is not held up. The
    // lambda captures only this, since the command strings are references that may be gone by
    // then.
    StartTask("singleinstance-focus", [this] {
      std::this_thread::sleep_for(deps_.focus_delay);
      if (deps_.bring_to_front) {
        deps_.bring_to_front(kWindowTitle);
      } else {
        singleinstance::BringCurrentLauncherToFront(kWindowTitle);
      }
    });
  });
}

// --- bindings ---

void BindInstallOperations(shell::Bindings& b, App& app) {
  b.Bind("GetLauncherInstallState", [&app]() -> core::Result<core::Json> {
    auto s = TRY(app.GetLauncherInstallState());
    return install::ToJson(s);
  });
  b.Bind("ChooseLauncherInstallDirectory", [&app](std::string current) { return app.ChooseLauncherInstallDirectory(current); });
  b.Bind("CompleteLauncherInstall", [&app](std::string directory, bool source, bool desktop, bool menu) {
    return app.CompleteLauncherInstall(directory, source, desktop, menu);
  });
  b.Bind("IsCanonicalLauncher", [&app] { return app.IsCanonicalLauncher(); });
  b.Bind("EnsureCanonicalLauncherAndQuit", [&app] { return app.EnsureCanonicalLauncherAndQuit(); });
  b.Bind("CheckConnectivity", [&app] { return connectivity::ToJson(app.CheckConnectivity()); });
  b.Bind("CheckDevelopmentConnectivity", [&app] { return connectivity::ToJson(app.CheckDevelopmentConnectivity()); });
  // With nothing pending the page receives a JSON null, which it can tell apart from a request.
  b.Bind("ConsumeProtocolOpen", [&app]() -> core::Json {
    auto r = app.ConsumeProtocolOpen();
    return r ? protocol::ToJson(*r) : core::Json(nullptr);
  });
}

}  // namespace app
