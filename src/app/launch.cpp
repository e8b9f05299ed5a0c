// The application object's side of the game launch: one launch (or client maintenance) at a time,
// the launch task, the game launch session handed to the game, the state of the running game and
// the launcher behaviour chosen for it (stay, hide to the tray, or quit with the game).
#include <fmt/format.h>

#include "app/app.h"
#include "app/events.h"
#include "buildconfig/settings.h"
#include "buildconfig/version.h"
#include "core/timefmt.h"
#include "gameprocess/gameprocess.h"
#include "launcherlog/launcherlog.h"
#include "platform/platform.h"

namespace app {

using launcherlog::Level;
namespace fs = std::filesystem;

// started_at and behavior are left out when empty, so a reader must allow for their absence; the
// other fields are always present.
core::Json ToJson(const MinecraftProcessState& s) {
  core::Json j = {{"running", s.running}, {"pid", s.pid}, {"server_code", s.server_code}};
  if (!s.started_at.empty()) j["started_at"] = s.started_at;
  if (!s.behavior.empty()) j["behavior"] = s.behavior;
  j["external"] = s.external;
  return j;
}

namespace {

// The launch failures the page is told of: the sentence for the player, its stable code and the
// kind of the error behind it. A failed stage is coded "launch.error.<stage>".
constexpr std::string_view kNoUserCode = "launch.error.user";
constexpr std::string_view kNoUser = "Не удалось получить пользователя";
constexpr std::string_view kNoSettingsCode = "launch.error.settings";
constexpr std::string_view kNoSettings = "Не удалось загрузить настройки клиента";
constexpr std::string_view kAlreadyRunningCode = "launch.error.running";
constexpr std::string_view kAlreadyRunning = "Клиент Minecraft уже запущен";
// Sent as a plain string payload, unlike launch failures, which go out as an object from
// LaunchFailure.
constexpr std::string_view kCancelled = "Скачивание отменено";

// The steps of a client repair as "client:repair-progress" names them.
constexpr std::string_view kRepairStarting = "client.repair.starting";
constexpr std::string_view kRepairDownloading = "client.repair.downloading";
constexpr std::string_view kRepairDone = "client.repair.finished";

// The kind comes from the underlying error, so the page can tell causes apart even where the code
// and sentence are the same.
core::Json LaunchFailure(std::string_view code, std::string_view message, const core::Error& cause) {
  return core::Json{{"message", message}, {"code", code}, {"kind", std::string(core::KindName(cause.Kind()))}};
}

}  // namespace

// Adds how the game ended to the process state. Without a console, or before it has recorded an
// exit, the plain state is returned.
core::Json ExitedJson(const MinecraftProcessState& s, const gameconsole::Console* console) {
  core::Json j = ToJson(s);
  const auto exit = console ? console->Exited() : std::nullopt;
  if (!exit) return j;
  // A game ended by a signal has no exit code of its own: signal 9 gives a null exitCode, signal 9
  // and its name. A normal exit gives the code, signal 0 and no signalName.
  j["exitCode"] = exit->signal == 0 ? core::Json(exit->code) : core::Json(nullptr);
  j["signal"] = exit->signal;
  if (exit->signal != 0) j["signalName"] = platform::SignalName(exit->signal);
  j["durationMs"] = exit->duration_ms;
  j["logName"] = console->LogPath().filename().string();
  if (!exit->crash_report.empty()) j["crashReport"] = exit->crash_report;
  return j;
}

// Builds the launcher service and fills in the hooks that deps_ leaves empty; a hook supplied by
// the caller is kept. The callbacks capture `this` and use accounts_ when they are called, so App
// and its accounts service must outlive them.
void App::CreateLaunchServices() {
  launcher::ServiceOptions launcher_options;
  if (deps_.launcher) {
    launcher_options = *deps_.launcher;
  } else if (auto defaults = launcher::DefaultServiceOptions(); defaults) {
    launcher_options = *defaults;
    launcher_options.content_base = hosts_.content;
  } else {
    // Not fatal: the service is still built, from default-constructed options with the two
    // directories filled in below.
    launcherlog::Errorf("launch", "game client settings unavailable: {}", defaults.error());
  }
  if (launcher_options.data_root.empty()) launcher_options.data_root = root_;
  // GameRunningElsewhere looks in deps_.game_lock_dir, so by default the service is given the same
  // directory; otherwise the check would not see games started here.
  if (launcher_options.game_lock_dir.empty()) launcher_options.game_lock_dir = deps_.game_lock_dir;
  launcher_ = std::make_unique<launcher::Service>(std::move(launcher_options));
  // An argument file a game start left behind (the launcher ended before removing it) holds the
  // last launch token: it goes at once, not with the next launch.
  if (auto args_root = launcher_->LauncherRoot(); args_root) launcher::RemoveLeftoverArgFiles(*args_root);

  if (!deps_.current_user) {
    deps_.current_user = [this]() -> core::Result<CurrentUser> {
      auto user = TRY(accounts_->Me());
      return CurrentUser{std::to_string(user.ID), user.Username};
    };
  }
  if (!deps_.start_launch_session) {
    launch_sessions_ = std::make_unique<auth::LaunchSessions>(auth::LaunchSessionOptions{
        .session_client = std::make_shared<api::Client>(api_->NewClient(std::chrono::seconds(15))),
        .base_url = api_->BaseURL(),
        .launcher_version = std::string(buildconfig::kLauncherVersion),
        .access_json = [this](std::string_view method, std::string_view path,
                              const core::Json& body) -> core::Result<core::Json> {
          core::Json answer;
          auto reply = accounts_->DoAccessJSONWithRefresh(method, path, &body, &answer);
          // reply.error is a status despite its name: it tests false when the request failed.
          if (!reply.error) return core::Fail(reply.error.error());
          return answer;
        },
        .denied_domains = buildconfig::kDeniedAuthDomains,
        // The service ended the running game's session: the player rejoins from the launcher.
        .on_ended = [this](std::string_view server_code, const core::Error& why) {
          Emit(events::kGameSessionEnded,
               core::Json{{"server_code", server_code}, {"code", why.Code()}, {"message", why.Message()}});
        },
    });
    deps_.start_launch_session = [this](std::string_view code, std::string_view user, uint64_t sequence)
        -> core::Result<std::shared_ptr<auth::MinecraftLaunchSession>> {
      auto session = TRY(launch_sessions_->Start(code, user, sequence));
      // Shared ownership is needed because the exit callback made in PrepareProcess keeps the
      // session until the game ends.
      return std::shared_ptr<auth::MinecraftLaunchSession>(std::move(session));
    };
  }
}

bool App::GameRunningElsewhere() const { return gameprocess::IsRunning(deps_.game_lock_dir); }

// Call with launch_mu_ held, so that the fields describe one and the same moment. `external` stays
// false here; GetMinecraftProcessState sets it.
MinecraftProcessState App::MinecraftStateLocked() const {
  MinecraftProcessState s;
  s.running = minecraft_running_;
  s.pid = minecraft_pid_;
  s.server_code = minecraft_server_code_;
  // The zero time point means no game has started, and started_at then stays empty.
  if (minecraft_started_at_ != std::chrono::system_clock::time_point{}) {
    s.started_at = core::FormatRFC3339(minecraft_started_at_);
  }
  s.behavior = minecraft_behavior_;
  return s;
}

// --- launch ---

core::Status App::LaunchMinecraft(std::string_view server_code_in) {
  // Copied because the task runs on after this call returns, when the caller's text may be gone.
  // Success means only that the launch was accepted; launch:done, launch:error or launch:cancelled
  // reports the outcome.
  const std::string server_code(server_code_in);
  std::stop_token stop;
  {
    // The checks and the setting of launch_active_ share one lock, so two simultaneous requests
    // cannot both get through.
    std::lock_guard lock(launch_mu_);
    if (launch_active_) {
      launcherlog::Warnf("launch", "parallel launch request rejected server={}", server_code);
      return core::Fail(core::ErrorKind::kExists, "launch already in progress");
    }
    if (minecraft_running_ || GameRunningElsewhere()) {
      launcherlog::Warnf("launch", "Minecraft launch rejected because a client is already running server={}", server_code);
      return core::Fail(core::Error(gameprocess::kClientAlreadyRunning));
    }
    // Each launch gets a fresh stop source, since a stop once requested cannot be withdrawn. The
    // task holds its own token, which stays valid after launch_cancel_ is reset.
    launch_cancel_.emplace();
    stop = launch_cancel_->get_token();
    launch_active_ = true;
    // The previous task has ended (launch_active_ was clear); join it before starting the next.
    if (launch_task_.joinable()) launch_task_.join();
    launcherlog::Infof("launch", "asynchronous launch workflow accepted server={}", server_code);
    // launch_mu_ is still held here, so even a task that ends at once cannot clear launch_active_
    // before launch_task_ has been assigned.
    launch_task_ = std::jthread([this, server_code, stop] {
      launcherlog::Recover("launch-workflow", [&] { RunLaunchTask(server_code, stop); });
      // Cleared only after RunLaunchTask has returned and sent its event. A request made by the
      // page while handling that event can therefore still meet "launch already in progress" for a
      // moment.
      std::lock_guard done(launch_mu_);
      launch_active_ = false;
      launch_cancel_.reset();
    });
  }
  return core::Ok();
}

void App::WaitForLaunchTask() {
  // The thread is moved out under the lock and joined outside it. The task takes launch_mu_ to
  // finish, so joining with the lock held would deadlock. This only waits; ending the launch early
  // takes CancelMinecraftLaunch.
  std::jthread task;
  {
    std::lock_guard lock(launch_mu_);
    task.swap(launch_task_);
  }
  if (task.joinable()) task.join();
}

// The body of the launch, run on launch_task_. Each way out sends one closing event: error,
// cancelled or done, which is what tells the page to stop waiting.
void App::RunLaunchTask(std::string server_code, std::stop_token stop) {
  auto user = deps_.current_user ? deps_.current_user()
                                 : core::Result<CurrentUser>(core::Fail(core::ErrorKind::kUnavailable,
                                                                        "accounts service is not configured"));
  if (!user) {
    launcherlog::Errorf("launch", "load current user before launch failed server={} error={}", server_code, user.error());
    Emit(events::kLaunchError, LaunchFailure(kNoUserCode, kNoUser, user.error()));
    return;
  }
  // This also checks and normalizes the server code: " Alpha " comes back as "alpha". From here on
  // the launch uses that form, while the log lines keep the code as it was requested.
  auto settings = settings_.LoadClientSettings(server_code);
  if (!settings) {
    launcherlog::Errorf("launch", "load client settings before launch failed server={} error={}", server_code,
                        settings.error());
    Emit(events::kLaunchError, LaunchFailure(kNoSettingsCode, kNoSettings, settings.error()));
    return;
  }
  launcherlog::Write(Level::kInfo, "launch", "launch workflow parameters resolved",
                     {{"server", server_code},
                      {"user_id", user->id},
                      {"username", user->username},
                      {"memory_mb", settings->memory_mb},
                      {"fullscreen", settings->fullscreen},
                      {"auto_connect", settings->auto_connect}});
  const std::string code = settings->server_code;
  const CurrentUser player = *user;
  // The stage last announced: a failure is the failure of that stage. The launch runs on this task
  // alone, so the emit callback and the code below never race.
  auto stage = std::make_shared<std::string>("manifest");
  // Created before the launch, but shown through Console() only once the game has started, so a
  // launch that fails before then leaves the previous game's console available.
  auto console = std::make_shared<gameconsole::Console>(
      launcherlog::NewID("game"), code, deps_.console_limits,
      [this](const core::Json& batch) { Emit(events::kMinecraftConsole, batch); });
  launcher::LaunchOptions options{
      .memory_mb = int(settings->memory_mb),
      .fullscreen = settings->fullscreen,
      .auto_connect = settings->auto_connect,
      .prepare_process = [this, code, player, console](const launcher::Manifest& m) {
        return PrepareProcess(m, code, player, console);
      },
      .emit =
          [this, stage](std::string_view event, const core::Json& payload) {
            // The event is read for its stage name and then passed on unchanged, so the page gets
            // each one that the launcher service emits.
            if (event == events::kLaunchStage && payload.contains("stage") && payload["stage"].is_string()) {
              *stage = payload["stage"].get<std::string>();
            }
            Emit(event, payload);
          },
      .console = console,
  };
  auto st = launcher_->LaunchWithEvents(stop, code, player.username, options);
  if (st) SetConsole(console);  // a game without a launch session has no start callback
  // Checked before the general failure, so that a cancellation is not shown to the player as an
  // error.
  if (!st && st.error().Is(core::ErrorKind::kCancelled)) {
    launcherlog::Infof("launch", "launch workflow cancelled by user server={}", server_code);
    Emit(events::kLaunchCancelled, core::Json(kCancelled));
    return;
  }
  if (!st) {
    launcherlog::Errorf("launch", "launch workflow failed server={} error={}", server_code, st.error());
    // The check in LaunchMinecraft ran earlier, and another game may have started since. That case
    // gets its own code and sentence instead of those of the current stage.
    if (st.error().Is(gameprocess::kClientAlreadyRunning)) {
      Emit(events::kLaunchError, LaunchFailure(kAlreadyRunningCode, kAlreadyRunning, st.error()));
    } else {
      // The last announced stage names the code: a failure before any stage event gives
      // "launch.error.manifest".
      Emit(events::kLaunchError, LaunchFailure("launch.error." + *stage, st.error().Message(), st.error()));
    }
    return;
  }
  launcherlog::Infof("launch", "launch workflow completed server={}", server_code);
  Emit(events::kLaunchDone);
}

core::Result<std::shared_ptr<launcher::ProcessLaunchContext>> App::PrepareProcess(
    const launcher::Manifest& manifest, const std::string& server_code, const CurrentUser& user,
    const std::shared_ptr<gameconsole::Console>& console) {
  // Runs as the prepare_process hook of the launch. It opens the launch session, copies its
  // credentials and hosts into the process context, and ties the start and end of the game to
  // App's state. An error here is returned to the launcher service.
  if (!deps_.start_launch_session) {
    return core::Fail(core::ErrorKind::kUnavailable, "game launch sessions are not configured");
  }
  std::shared_ptr<auth::MinecraftLaunchSession> session =
      TRY(deps_.start_launch_session(server_code, user.username, manifest.sequence));
  // Shared by the two callbacks: on_started stores the pid and on_exit reads it. Zero means that
  // the process never started.
  auto pid_cell = std::make_shared<std::atomic<int>>(0);
  auto ctx = std::make_shared<launcher::ProcessLaunchContext>();
  ctx->environment = session->Environment();
  ctx->access_token = session->AccessToken();
  ctx->minecraft_uuid = session->MinecraftUUID();
  ctx->auth_mode = session->AuthMode();
  ctx->auth_host = session->AuthHost();
  ctx->session_host = session->SessionHost();
  ctx->services_host = session->ServicesHost();
  ctx->profiles_host = session->ProfilesHost();
  ctx->on_started = [this, server_code, pid_cell, console](int pid) {
    pid_cell->store(pid);
    // The console is published before minecraft:started goes out, so a page that reacts by asking
    // for the console gets the new game's and not the last one's.
    SetConsole(console);
    HandleMinecraftStarted(server_code, pid);
  };
  ctx->on_exit = [this, server_code, pid_cell, session, console](const std::optional<core::Error>& err) {
    const int pid = pid_cell->load();
    // With pid 0 no start was registered, so there is no state to clear and no minecraft:exited
    // event to send.
    const std::string behavior = pid > 0 ? HandleMinecraftExited(server_code, pid, err, console.get()) : "default";
    // The session stays open while the game runs and is closed before a possible ForceQuit below.
    // The captured pointer keeps it alive until this callback is destroyed.
    session->Close();
    // The window was closed while the game ran: the launcher stayed only for the session.
    const bool stayed_for_game = pid > 0 && quit_after_game_.exchange(false);
    if (behavior == "close" || stayed_for_game) ForceQuit();
  };
  return ctx;
}

// Registers the running game, tells the page and then applies the chosen window behavior.
void App::HandleMinecraftStarted(const std::string& server_code, int pid) {
  std::string behavior = "default";
  if (auto s = settings_.LoadLauncherSettings(); s) {
    // The behavior is fixed at the start and kept in minecraft_behavior_; changing the setting
    // during play takes effect with the next game.
    behavior = s->game_launch_behavior;
  } else {
    launcherlog::Warnf("launch", "load launcher behavior failed; default behavior applied: {}", s.error());
  }
  MinecraftProcessState snapshot;
  {
    std::lock_guard lock(launch_mu_);
    minecraft_running_ = true;
    minecraft_pid_ = pid;
    minecraft_server_code_ = server_code;
    minecraft_started_at_ = std::chrono::system_clock::now();
    minecraft_behavior_ = behavior;
    // Copied under the lock and sent after it is released, so no event is emitted with launch_mu_
    // held.
    snapshot = MinecraftStateLocked();
  }
  launcherlog::Write(Level::kInfo, "minecraft", "Minecraft process lifecycle registered",
                     {{"server", server_code}, {"pid", pid}, {"launcher_behavior", behavior}});
  Emit(events::kMinecraftStarted, ToJson(snapshot));
  shell::Context* ctx = ctx_.load();
  if (behavior == "tray") {
    if (!tray_) {
      launcherlog::Warnf("tray", "tray behavior requested but system tray is unavailable");
      SetMinecraftBehaviorFallback(pid);
    } else if (auto st = tray_->Show(); !st) {
      // The window is hidden only once the icon is showing; otherwise the player would be left
      // with neither. The fallback also keeps the exit handler from undoing a tray state that was
      // never entered.
      launcherlog::Warnf("tray", "show system tray icon failed; launcher remains visible: {}", st.error());
      SetMinecraftBehaviorFallback(pid);
    } else if (ctx) {
      ctx->Hide();
    }
  } else if (behavior == "close") {
    // Only hidden for now: the launcher must keep running to serve the session and see the game
    // end. on_exit does the quitting.
    if (ctx) ctx->Hide();
  }
}

void App::SetMinecraftBehaviorFallback(int pid) {
  std::lock_guard lock(launch_mu_);
  // The pid is compared because the lock was released in between: the game may have ended already,
  // and its cleared state must not be touched.
  if (minecraft_running_ && minecraft_pid_ == pid) minecraft_behavior_ = "default";
}

// Clears the state of the running game, reports its end and brings the window back where needed.
// It returns the behavior the game ran with, from which on_exit decides whether to quit.
std::string App::HandleMinecraftExited(const std::string& server_code, int pid, const std::optional<core::Error>& err,
                                      const gameconsole::Console* console) {
  std::string behavior;
  MinecraftProcessState snapshot;
  {
    std::lock_guard lock(launch_mu_);
    // An exit that does not belong to the registered game changes nothing and sends nothing;
    // "default" keeps the caller from quitting because of it.
    if (!minecraft_running_ || minecraft_pid_ != pid) return "default";
    // Read before the reset below, which puts "default" in its place.
    behavior = minecraft_behavior_;
    minecraft_running_ = false;
    minecraft_pid_ = 0;
    minecraft_server_code_.clear();
    minecraft_started_at_ = {};
    minecraft_behavior_ = "default";
    // Taken after the reset, so minecraft:exited carries running false, pid 0 and an empty server
    // code. The log fields use the arguments, which still name the game that ended.
    snapshot = MinecraftStateLocked();
  }
  launcherlog::Fields fields = {{"server", server_code}, {"pid", pid}, {"launcher_behavior", behavior}};
  if (err) {
    fields["error"] = *err;
    fields["error_kind"] = launcherlog::ErrorKind(*err);
  }
  launcherlog::Write(Level::kInfo, "minecraft", "Minecraft process lifecycle released", fields);
  Emit(events::kMinecraftExited, ExitedJson(snapshot, console));
  if (behavior == "tray") {
    HideTray();
    ShowFixedWindow(kMainWindow);
  } else if (behavior == "close") {
    // The window stays hidden, as on_exit quits the launcher next.
    HideTray();
  }
  return behavior;
}

MinecraftProcessState App::GetMinecraftProcessState() {
  MinecraftProcessState s;
  {
    std::lock_guard lock(launch_mu_);
    s = MinecraftStateLocked();
  }
  // The state kept here comes first; the lock directory is asked only if no game of this launcher
  // runs. A game found that way is marked external and has pid 0 and no server code, since only
  // its presence is known.
  if (!s.running && GameRunningElsewhere()) {
    s.running = true;
    s.external = true;
  }
  return s;
}

// Only asks for the stop and returns at once; a launch confirms it later with launch:cancelled.
// Verification and repair use the same stop source, so this cancels them too.
core::Status App::CancelMinecraftLaunch() {
  std::lock_guard lock(launch_mu_);
  // The token is requested under launch_mu_, which keeps the finishing task from resetting
  // launch_cancel_ between the test and the use.
  if (launch_active_ && launch_cancel_) {
    launcherlog::Infof("launch", "launch cancellation requested");
    launch_cancel_->request_stop();
    return core::Ok();
  }
  launcherlog::Warnf("launch", "launch cancellation rejected because no launch is active");
  return core::Fail(core::ErrorKind::kNotFound, "no active launch");
}

// --- the game's console ---

void App::SetConsole(const std::shared_ptr<gameconsole::Console>& console) {
  // console_mu_ guards the pointer alone, and separately from launch_mu_, so reading the console
  // never waits for a launch request.
  std::lock_guard lock(console_mu_);
  console_ = console;
}

// Returns a shared copy, so the console stays alive for the caller even if a new game replaces it
// meanwhile.
std::shared_ptr<gameconsole::Console> App::Console() const {
  std::lock_guard lock(console_mu_);
  return console_;
}

// JSON null means that no game has been started since the launcher came up.
core::Json App::GetMinecraftConsole() {
  const auto console = Console();
  return console ? console->Snapshot() : core::Json(nullptr);
}

core::Status App::OpenMinecraftGameLog() {
  const auto console = Console();
  const fs::path path = console ? console->LogPath() : fs::path();
  // Covers both a missing console and a console without a log file.
  if (path.empty()) return core::Fail(core::ErrorKind::kNotFound, "no game log to open");
  launcherlog::Infof("folder", "opening game log path={}", path.string());
  if (auto st = deps_.open_file(path); !st) {
    launcherlog::Errorf("folder", "open game log failed path={} error={}", path.string(), st.error());
    return st;
  }
  return core::Ok();
}

core::Status App::OpenMinecraftCrashReport() {
  const auto console = Console();
  const auto exit = console ? console->Exited() : std::nullopt;
  // There is nothing to open while the game still runs, after an exit without a report, or before
  // the first game.
  if (!exit || exit->crash_report_path.empty()) {
    return core::Fail(core::ErrorKind::kNotFound, "the last game wrote no crash report");
  }
  const fs::path& path = exit->crash_report_path;
  launcherlog::Infof("folder", "opening game crash report path={}", path.string());
  if (auto st = deps_.open_file(path); !st) {
    launcherlog::Errorf("folder", "open game crash report failed path={} error={}", path.string(), st.error());
    return st;
  }
  return core::Ok();
}

// --- client maintenance ---

core::Result<App::MaintenanceLock> App::BeginMaintenanceOperation() {
  // Claims the slot a launch uses, so launches, verification and repair exclude one another. The
  // slot stays taken until `release` is called, and until then further requests get kExists.
  std::lock_guard lock(launch_mu_);
  if (launch_active_) return core::Fail(core::ErrorKind::kExists, "launcher operation already in progress");
  if (minecraft_running_ || GameRunningElsewhere()) return core::Fail(core::Error(gameprocess::kClientAlreadyRunning));
  launch_cancel_.emplace();
  launch_active_ = true;
  // The token is copied out for the operation; release takes launch_mu_ itself, so it must be
  // called without that lock held.
  return MaintenanceLock{launch_cancel_->get_token(), [this] {
                           std::lock_guard l(launch_mu_);
                           launch_active_ = false;
                           launch_cancel_.reset();
                         }};
}

core::Result<launcher::ClientVerification> App::VerifyMinecraftClient(std::string_view server_code) {
  // Settings are loaded before the slot is claimed, so a bad server code returns with nothing to
  // release.
  const auto settings = TRY(settings_.LoadClientSettings(server_code));
  auto lock = TRY(BeginMaintenanceOperation());
  auto result = launcher_->VerifyClient(lock.stop, settings.server_code);
  // The result is held in a variable so that the slot is freed on failure as well as on success.
  lock.release();
  return result;
}

// Runs on the caller's thread and returns when the repair has ended, sending
// client:repair-progress on the way. If settings or the slot cannot be had, the outcome has an
// error and no result, and no progress is sent.
launcher::RepairOutcome App::RepairMinecraftClient(std::string_view server_code) {
  const auto settings = settings_.LoadClientSettings(server_code);
  if (!settings) return {std::nullopt, core::Fail(settings.error())};
  auto lock = BeginMaintenanceOperation();
  if (!lock) return {std::nullopt, core::Fail(lock.error())};
  const std::string code = settings->server_code;
  const auto progress = [&](std::string_view step, double percent, int64_t done, int64_t total, std::string_view file,
                            int index, int count, double speed) {
    Emit(events::kRepairProgress, core::Json{{"serverCode", code},
                                             {"code", step},
                                             {"progress", percent},
                                             {"downloadedBytes", done},
                                             {"totalBytes", total},
                                             {"currentFile", file},
                                             {"fileIndex", index},
                                             {"fileTotal", count},
                                             {"speedBps", speed}});
  };
  progress(kRepairStarting, 0, 0, 0, "", 0, 0, 0);
  auto outcome = launcher_->RepairClient(
      lock->stop, code,
      [&, gate = launcher::ProgressGate()](int index, int count, const std::string& path,
                                           const launcher::DownloadProgress& file, int64_t done, int64_t total) mutable {
        // Updates that the gate turns down are dropped, so the page does not receive every
        // callback.
        if (!gate.Pass(done, total)) return;
        // 50 of 200 bytes gives 25 percent. A total of zero counts as complete, which also avoids
        // dividing by zero.
        const double percent = total > 0 ? double(done) * 100.0 / double(total) : 100.0;
        progress(kRepairDownloading, percent, done, total, path, index, count, file.speed_bps);
      });
  // The finished step is sent only on success; a failed or cancelled repair is known from the
  // returned status alone.
  if (outcome.status && outcome.result) {
    const auto& r = *outcome.result;
    // Done and total are given the same number, and 100 is passed directly, so a repair that had
    // nothing to download still ends as complete.
    progress(kRepairDone, 100, r.downloaded_bytes, r.downloaded_bytes, "", r.downloaded_files, r.downloaded_files, 0);
  }
  lock->release();
  return outcome;
}

core::Status App::OpenClientFolder(std::string_view server_code) {
  // Loading the settings turns the requested code into its normalized form, which then selects the
  // folder. It also means that opening the folder of a new server creates its settings file.
  const auto settings = TRY(settings_.LoadClientSettings(server_code));
  const fs::path root = TRY(launcher_->GameRoot(settings.server_code));
  launcherlog::Infof("folder", "opening Minecraft client directory server={} path={}", settings.server_code, root.string());
  if (auto st = deps_.open_folder(root); !st) {
    launcherlog::Errorf("folder", "open Minecraft client directory failed server={} path={} error={}", settings.server_code,
                        root.string(), st.error());
    return st;
  }
  return core::Ok();
}

}  // namespace app
