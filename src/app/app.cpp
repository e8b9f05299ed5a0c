/*
 * Carries the launcher's desktop object from construction to shutdown and answers front end calls.
 * The constructor fills in missing dependencies and creates the services, then NewApp adds the
 * tray. Startup stores the shell context in ctx_; before that, and after Shutdown clears it,
 * events are dropped and windows are not shown. BeforeClose chooses between closing and hiding
 * from the game fields under launch_mu_, and RestoreFromTray undoes the hiding. Settings, folder
 * and diagnostics calls go to the services or functions behind them.
 */
#include "app/app.h"

#include <algorithm>
#include <cctype>

#include "app/events.h"
#include "buildconfig/settings.h"
#include "buildconfig/version.h"
#include "folder/folder.h"
#include "launcherlog/launcherlog.h"
#include "platform/platform.h"
#include "windowstyle/windowstyle.h"

namespace app {
namespace fs = std::filesystem;

namespace {

std::string_view LauncherIcon() {
  for (const auto& f : LauncherPictures()) {
    if (f.path == "icon.png") return f.data;
  }
  return {};
}

Deps WithDefaults(Deps d) {
  if (!d.open_folder) d.open_folder = folder::Open;
  if (!d.open_file) d.open_file = [](const fs::path& path) { return platform::OpenWithDesktop(path.string()); };
  if (!d.normalize) d.normalize = windowstyle::NormalizeFixedWindow;
  if (!d.disable_manual_resize) d.disable_manual_resize = windowstyle::DisableManualResize;
  if (!d.new_tray) {
    d.new_tray = [](std::function<void()> cb) {
      return tray::NewService(std::move(cb), {.icon_png = std::string(LauncherIcon())});
    };
  }
  if (!d.physical_memory) d.physical_memory = platform::PhysicalMemoryBytes;
  if (d.home.empty()) d.home = platform::HomeDir().value_or(fs::path());
  return d;
}

}  // namespace

// The members are initialized in their declaration order, and that order matters: deps_ must be
// filled before hosts_, settings_ and diagnostics_ read it, and the default initializers of
// install_ and connectivity_ then use root_, deps_ and hosts_.
App::App(fs::path root, bool development, Deps deps)
    : root_(std::move(root)),
      development_(development),
      deps_(WithDefaults(std::move(deps))),
      hosts_(deps_.hosts ? *deps_.hosts : endpoints::ForThisProcess()),
      settings_(root_, deps_.physical_memory),
      diagnostics_({.root = root_, .version = std::string(buildconfig::kLauncherVersion), .home = deps_.home}) {
  for (const auto& refused : hosts_.refused) {
    launcherlog::Warnf("app", "network address from the environment refused: {}", refused);
  }
  CreateServiceAccess();
  CreateLaunchServices();
}

App::~App() {
  // Calling join does not ask a jthread to stop, so the stop is requested first; otherwise the
  // join below could wait for as long as the watch runs.
  update_watch_.request_stop();
  update_stop_.request_stop();
  if (update_watch_.joinable()) update_watch_.join();
  {
    // The lock covers only the cancel request and is released before the wait, since a launch task
    // that needs launch_mu_ to finish would otherwise deadlock with it.
    std::lock_guard lock(launch_mu_);
    if (launch_cancel_) launch_cancel_->request_stop();
  }
  WaitForLaunchTask();
  if (tray_) (void)tray_->Close();
  // The tasks are moved out under the lock and joined when this local vector is destroyed at the
  // end of the body. Their threads use deps_, which must outlive them.
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
}

std::unique_ptr<App> NewApp(const fs::path& root, bool development, Deps deps) {
  auto app = std::make_unique<App>(root, development, std::move(deps));
  app->CreateTray();
  return app;
}

void App::CreateTray() {
  auto tray = deps_.new_tray([this] { launcherlog::Recover("tray-restore", [this] { RestoreFromTray(); }); });
  if (!tray) {
    launcherlog::Debugf("tray", "system tray initialization skipped: {}", tray.error());
    return;
  }
  tray_ = std::move(*tray);
}

// --- hooks ---

void App::Startup(shell::Context& ctx) {
  ctx_.store(&ctx);
  launcherlog::Infof("app", "desktop shell startup completed");
}

void App::DomReady(shell::Context& ctx) {
  launcherlog::Infof("webview", "DOM ready; centering window");
  ctx.Centre();
  // A new document boots afresh: until it says it is past its update check, the page is not known
  // to work. (The health of a fresh update is confirmed by the page, not by the load.)
  page_ready_ = false;
  std::lock_guard lock(tasks_mu_);
  // The flag is the last thing a task sets, so joining one marked done waits only for its thread
  // to return. Tasks still running stay in the list.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });  // joins finished ones
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({done, std::jthread([this, done] {
                      launcherlog::Recover("window-style", [this] {
                        if (auto st = deps_.disable_manual_resize(kWindowTitle); !st) {
                          launcherlog::Errorf("window", "disable manual window resize failed: {}", st.error());
                        } else {
                          launcherlog::Infof("window", "manual window resizing disabled");
                        }
                      });
                      done->store(true);
                    })});
}

// True keeps the launcher alive and false lets the window close. While a game runs, only ForceQuit
// gets a false. Behavior "default", for instance, sets quit_after_game_, shows the tray icon if
// there is a tray, hides the window and returns true.
bool App::BeforeClose(shell::Context& ctx) {
  if (force_quit_.load()) return false;
  bool running = false;
  std::string behavior;
  {
    std::lock_guard lock(launch_mu_);
    running = minecraft_running_;
    behavior = minecraft_behavior_;
  }
  if (!running) return false;
  if (behavior == "tray" && tray_) {
    if (auto st = tray_->Show(); st) {
      launcherlog::Infof("tray", "launcher close redirected to system tray while Minecraft is running");
      ctx.Hide();
      return true;
    } else {
      // There is no return here: without a visible icon the player could not bring the window
      // back, so the close goes on to the path that sets quit_after_game_.
      launcherlog::Warnf("tray", "show system tray icon while closing failed: {}", st.error());
    }
  }
  if (behavior == "close") {
    launcherlog::Infof("minecraft", "launcher close intercepted; hidden supervisor remains until Minecraft exits");
    ctx.Hide();
    return true;
  }
  // A game this launcher started runs with a launch session that only this process renews: ending
  // the process would end the session, and the game's next join would fail. The launcher stays
  // without a window (with its tray icon where there is a tray) and quits when the game ends.
  quit_after_game_.store(true);
  // With behavior "tray", the icon has already failed to show above or there is no tray, so it is
  // not tried again.
  if (tray_ && behavior != "tray") {
    if (auto st = tray_->Show(); !st) launcherlog::Warnf("tray", "show system tray icon while closing failed: {}", st.error());
  }
  launcherlog::Infof("minecraft", "launcher window closed while Minecraft is running; staying in the background to renew "
                                  "its launch session until it exits");
  ctx.Hide();
  return true;
}

void App::Shutdown(shell::Context&) {
  // The window is gone for good: a tray click from now on only hides the icon. Closing the tray
  // waits for a running click; the shell no longer runs work on its thread, so that click cannot
  // be waiting for this one.
  ctx_.store(nullptr);
  if (tray_) {
    if (auto st = tray_->Close(); !st) launcherlog::Warnf("tray", "system tray shutdown failed: {}", st.error());
  }
}

// This only asks and does not wait. The destructor repeats the requests, which has no further
// effect on a stop source, and does the waiting.
void App::CancelLongWork() {
  update_watch_.request_stop();
  update_stop_.request_stop();
  std::lock_guard lock(launch_mu_);
  if (launch_cancel_) launch_cancel_->request_stop();  // a launch, a client check or a repair
}

void App::SetBeforeLauncherRestart(std::function<void()> fn) { before_restart_ = std::move(fn); }

void App::ForceQuit() {
  // The flag must be set before Quit, or BeforeClose could still find it false and hide the window
  // while a game runs.
  force_quit_.store(true);
  if (auto* ctx = ctx_.load()) ctx->Quit();
}

void App::Emit(std::string_view event, std::optional<core::Json> payload) {
  // The pointer is loaded once, so the null check and the call use the same value even if Shutdown
  // clears ctx_ in between.
  if (auto* ctx = ctx_.load()) ctx->Emit(event, std::move(payload));
}

// --- windows ---

void App::ShowFixedWindow(const FixedWindow& w) {
  shell::Context* ctx = ctx_.load();
  if (ctx == nullptr) {
    launcherlog::Warnf("window", "{} window show skipped because application context is not ready", w.kind);
    return;
  }
  // Without the lock two calls could mix their steps, for example the update window's 314 by 112
  // replacing the main window's 1010 by 650 before normalization.
  std::lock_guard lock(window_mu_);
  launcherlog::Infof("window", "showing {} launcher window width={} height={}", w.kind, w.width, w.height);
  ctx->Unminimise();
  ctx->SetSize(w.width, w.height);
  // Success already leaves the window centered, so only a failure needs Centre. Show runs either
  // way, so a failed adjustment does not keep the window hidden.
  if (auto st = deps_.normalize(kWindowTitle, w.width, w.height); !st) {
    launcherlog::Errorf("window", "native {} window normalization failed: {}", w.kind, st.error());
    ctx->Centre();
  } else {
    launcherlog::Infof("window", "{} window restored, DPI-normalized and centered", w.kind);
  }
  ctx->Show();
}

// --- version and settings ---

std::string App::GetLauncherVersion() const { return std::string(buildconfig::kLauncherVersion); }

core::Result<LauncherSettings> App::GetLauncherSettings() { return settings_.LoadLauncherSettings(); }

core::Result<LauncherSettings> App::SaveLauncherSettings(const LauncherSettings& s) {
  auto saved = settings_.SaveLauncherSettings(s);
  // The event carries what the service returned, not the argument, and is sent only after a
  // successful save.
  if (saved) Emit(events::kSettingsChanged, settings::ToJson(*saved));
  return saved;
}

core::Result<LauncherSettings> App::ResetLauncherSettings() {
  auto reset = settings_.ResetLauncherSettings();
  if (reset) Emit(events::kSettingsChanged, settings::ToJson(*reset));
  return reset;
}

core::Result<MemoryLimits> App::GetMemoryLimits() { return settings_.MemoryLimits(); }

core::Result<ClientSettings> App::GetClientSettings(std::string_view server_code) {
  return settings_.LoadClientSettings(server_code);
}

core::Result<ClientSettings> App::SaveClientSettings(std::string_view server_code, const ClientSettings& s) {
  return settings_.SaveClientSettings(server_code, s);
}

// --- folders ---

core::Status App::OpenLauncherLogsFolder() {
  // The folder is neither created nor checked here; an error from open_folder is logged and
  // returned.
  const fs::path path = root_ / "launcherdata" / "logs";
  launcherlog::Infof("folder", "opening launcher logs directory path={}", path.string());
  if (auto st = deps_.open_folder(path); !st) {
    launcherlog::Errorf("folder", "open launcher logs directory failed path={} error={}", path.string(), st.error());
    return st;
  }
  return core::Ok();
}

core::Status App::OpenLauncherDataFolder() {
  const fs::path path = root_ / "launcherdata";
  launcherlog::Infof("folder", "opening launcher data directory path={}", path.string());
  if (auto st = deps_.open_folder(path); !st) {
    launcherlog::Errorf("folder", "open launcher data directory failed path={} error={}", path.string(), st.error());
    return st;
  }
  return core::Ok();
}

core::Result<diagnostics::Result> App::ExportDiagnostics() {
  launcherlog::Infof("diagnostics", "exporting launcher diagnostics");
  auto result = diagnostics_.Export();
  if (!result) {
    launcherlog::Errorf("diagnostics", "export launcher diagnostics failed: {}", result.error());
    return result;
  }
  launcherlog::Write(launcherlog::Level::kInfo, "diagnostics", "launcher diagnostics exported",
                     {{"path", result->path}, {"file_count", result->file_count}, {"total_bytes", result->total_bytes}});
  return result;
}

// --- tray ---

void App::RestoreFromTray() {
  // Cleared before the window work, so that a game ending during the restore finds the flag
  // already off.
  quit_after_game_.store(false);  // the player came back: the launcher stays after the game
  HideTray();
  ShowFixedWindow(kMainWindow);
  Emit(events::kRestoredFromTray);
}

void App::HideTray() {
  if (!tray_) return;
  if (auto st = tray_->Hide(); !st) launcherlog::Warnf("tray", "hide system tray icon failed: {}", st.error());
}

bool AutomationRequested(const std::vector<std::string>& args) {
  // The whole argument must match: "--automation=1" does not count.
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--automation"; });
}

bool AutomationAllowed(std::string_view channel) { return channel != "release"; }

}  // namespace app
