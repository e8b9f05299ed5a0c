// The application object: the one object whose operations the front end calls (through the shell's
// bridge) and which sends every event the front end listens to (events.h). It owns the long-lived
// services, the three fixed-size windows and the tray icon, and implements the shell's hooks.
//
//   auto app = app::NewApp(root, development);
//   shell::Run(app::ShellOptions(*app, root / "launcherdata" / "webview", automation));
//
// Operations of later areas (launch, accounts, servers, installation, updates) are added to this
// object, and to Bindings(), by their own modules' work.
#pragma once

#include <atomic>
#include <chrono>
#include <stop_token>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connectivity/connectivity.h"
#include "api/api.h"
#include "auth/auth.h"
#include "auth/session_storage.h"
#include "core/json.h"
#include "core/result.h"
#include "auth/launch_session.h"
#include "diagnostics/diagnostics.h"
#include "endpoints/endpoints.h"
#include "gameconsole/gameconsole.h"
#include "launcher/launch.h"
#include "launcher/launcher.h"
#include "launcher/maintenance.h"
#include "install/install.h"
#include "protocol/protocol.h"
#include "servers/servers.h"
#include "settings/settings.h"
#include "shell/bridge.h"
#include "shell/context.h"
#include "shell/shell.h"
#include "tray/tray.h"
#include "updater/updater.h"

namespace app {

using LauncherSettings = settings::LauncherSettings;
using ClientSettings = settings::ClientSettings;
using MemoryLimits = settings::MemoryLimits;

inline constexpr std::string_view kWindowTitle = "Tavrolin";

struct FixedWindow {
  std::string_view kind;
  int width;
  int height;
};
inline constexpr FixedWindow kMainWindow{"main", 1010, 650};
inline constexpr FixedWindow kUpdateWindow{"update", 314, 112};
inline constexpr FixedWindow kInstallWindow{"install", 660, 500};

// A record the front end writes into the launcher log (LogFrontend).
struct FrontendLogEntry {
  std::string level;
  std::string component;
  std::string message;
  std::string stack;
  core::Json context = core::Json::object();
};
// Keys "level", "component", "message", "stack" (may be missing), "context" (may be missing).
core::Result<FrontendLogEntry> DecodeFrontendLogEntry(const core::Json& json);

// The signed-in player, as far as a launch needs it.
struct CurrentUser {
  std::string id;
  std::string username;
};
using StartLaunchSessionFn = std::function<core::Result<std::shared_ptr<auth::MinecraftLaunchSession>>(
    std::string_view server_code, std::string_view username, uint64_t manifest_sequence)>;

// The game process as the front end sees it ("minecraft:started", "minecraft:exited").
struct MinecraftProcessState {
  bool running = false;
  int pid = 0;
  std::string server_code;
  std::string started_at;  // RFC 3339, whole seconds, UTC; empty when none
  std::string behavior;
  bool external = false;
};
core::Json ToJson(const MinecraftProcessState& s);
// "minecraft:exited": the state, and how the game ended when its console knows ("exitCode",
// "signal", "signalName", "durationMs", "logName", "crashReport").
core::Json ExitedJson(const MinecraftProcessState& s, const gameconsole::Console* console);

// The system services the object uses; each left empty gets the real one. Tests replace them.
struct Deps {
  std::function<core::Status(const std::filesystem::path&)> open_folder;                  // folder::Open
  std::function<core::Status(const std::filesystem::path&)> open_file;                    // platform::OpenWithDesktop
  std::function<core::Status(std::string_view title, int width, int height)> normalize;   // windowstyle
  std::function<core::Status(std::string_view title)> disable_manual_resize;              // windowstyle
  std::function<core::Result<std::unique_ptr<tray::Service>>(std::function<void()>)> new_tray;  // tray::NewService
  std::function<core::Result<uint64_t>()> physical_memory;                                // platform
  std::filesystem::path home;  // for the diagnostics export; platform::HomeDir() when empty

  // --- game launch (launch.cpp); each left empty gets the real one ---
  std::function<core::Result<CurrentUser>()> current_user;  // the accounts service's Me
  StartLaunchSessionFn start_launch_session;                 // auth::LaunchSessions::Start
  std::optional<launcher::ServiceOptions> launcher;          // launcher::DefaultServiceOptions() on the root
  std::filesystem::path game_lock_dir;                       // gameprocess::DefaultLockDir()
  gameconsole::Limits console_limits;                        // the game console's ring, log and batches
  // Self-update settings for the data root; updater::DefaultOptions with the process's API stack when empty.
  std::function<updater::Options(const std::filesystem::path& root)> updater_options;
  // The launcher's own update check: first after update_watch_delay, then every update_watch_interval.
  std::chrono::milliseconds update_watch_delay{std::chrono::minutes(2)};
  std::chrono::milliseconds update_watch_interval{std::chrono::hours(4)};
  // Installation, connectivity and second starts (bindings_install.cpp).
  install::System install_system;                                       // real system when empty
  connectivity::Probes connectivity_probes;                             // real probes when empty
  std::function<void(std::string_view title)> bring_to_front;           // singleinstance
  std::chrono::milliseconds focus_delay{120};                           // before bringing to front
  // Service access: the device identity that signs requests (none when null), the API base
  // (api::BaseURL() when empty) and the session storage (the process's when unset).
  deviceidentity::Service* device = nullptr;
  std::string api_base_url;
  std::optional<auth::SessionStorageOptions> session_storage;
  // The network hosts of this run besides the API (endpoints::ForThisProcess() when unset).
  std::optional<endpoints::Hosts> hosts;
  std::function<std::chrono::steady_clock::time_point()> clock;  // steady_clock when empty
};

// The connectivity check's targets: the service API base and the content network of this run.
connectivity::Targets ConnectivityTargets(const endpoints::Hosts& hosts);

class App;
std::unique_ptr<App> NewApp(const std::filesystem::path& root, bool development, Deps deps);

class App {
 public:
  App(std::filesystem::path root, bool development, Deps deps);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Shell hooks.
  void Startup(shell::Context& ctx);
  void DomReady(shell::Context& ctx);
  bool BeforeClose(shell::Context& ctx);
  void Shutdown(shell::Context& ctx);
  // The launcher is quitting: update checks and downloads, launches, client checks and repairs
  // still running end as cancelled, so that quitting does not wait for them.
  void CancelLongWork();
  void SetBeforeLauncherRestart(std::function<void()> fn);

  // Bound operations.
  void ShowMainWindow() { ShowFixedWindow(kMainWindow); }
  void ShowUpdateWindow() { ShowFixedWindow(kUpdateWindow); }
  void ShowInstallWindow() { ShowFixedWindow(kInstallWindow); }
  std::string GetLauncherVersion() const;
  core::Result<LauncherSettings> GetLauncherSettings();
  core::Result<LauncherSettings> SaveLauncherSettings(const LauncherSettings& s);
  core::Result<LauncherSettings> ResetLauncherSettings();
  core::Result<MemoryLimits> GetMemoryLimits();
  core::Result<ClientSettings> GetClientSettings(std::string_view server_code);
  core::Result<ClientSettings> SaveClientSettings(std::string_view server_code, const ClientSettings& s);
  core::Status OpenLauncherLogsFolder();
  core::Status OpenLauncherDataFolder();
  core::Result<diagnostics::Result> ExportDiagnostics();
  void LogFrontend(const FrontendLogEntry& entry);

  // Self-update (bindings_update.cpp).
  core::Result<updater::CheckResult> CheckLauncherUpdate();
  core::Result<updater::DownloadResult> DownloadLauncherUpdate(std::string_view url, std::string_view sha256);
  core::Status ApplyLauncherUpdate(std::string_view url, std::string_view sha256);
  // The update transaction this start must confirm once the page's boot is past the update check
  // (may be empty).
  void SetPendingUpdateTransaction(std::string id);
  // The page's boot got past its update check: the launcher works. Confirms a pending update.
  void ConfirmLauncherHealth();
  // Starts the launcher's own periodic update check (the installed launcher only).
  void StartUpdateWatch();
  // Installation, links, connectivity and second starts (bindings_install.cpp).
  core::Result<install::State> GetLauncherInstallState();
  core::Result<std::string> ChooseLauncherInstallDirectory(std::string_view current);
  core::Status CompleteLauncherInstall(std::string_view directory, bool source_shortcut, bool desktop_shortcut,
                                       bool start_menu_shortcut);
  core::Result<bool> IsCanonicalLauncher();
  core::Result<bool> EnsureCanonicalLauncherAndQuit();
  connectivity::Status CheckConnectivity();
  connectivity::Status CheckDevelopmentConnectivity();
  void SetInitialProtocolOpen(const protocol::OpenRequest& request);
  std::optional<protocol::OpenRequest> ConsumeProtocolOpen();
  void handleProtocolOpen(const protocol::OpenRequest& request);
  // What a second launcher asks for ("focus" or "protocol-open"), delivered by the instance guard.
  void HandleInstanceCommand(const std::string& command, const std::string& url, const std::string& target,
                             const std::string& server_code);
  // Accounts and the server catalogue (bindings_accounts.cpp).
  core::Result<core::Json> AuthLogin(std::string_view login, std::string_view password, bool remember);
  core::Result<core::Json> AuthVerifyMFA(std::string_view ticket, std::string_view factor, std::string_view code,
                                         bool remember);
  core::Result<core::Json> AuthRenewRecoveryCodes(std::string_view ticket);
  core::Result<auth::User> AuthCompleteRecoveryRenewal();
  core::Result<auth::DeviceStart> AuthStartTavrolinID(bool remember);
  core::Result<auth::DevicePoll> AuthPollTavrolinID();
  void AuthCancelTavrolinID();
  core::Result<auth::User> AuthMe();
  core::Result<bool> AuthCheckSession();
  core::Status AuthLogout();
  core::Result<std::vector<servers::Server>> GetServers(std::string_view game);
  core::Result<std::vector<servers::Server>> GetDevelopmentServers(std::string_view game);
  // The accounts service, for the game launch session.
  auth::Service& Accounts() { return *accounts_; }

  // Tray glue.
  void RestoreFromTray();
  void HideTray();
  bool HasTray() const { return tray_ != nullptr; }

  // Sends an event when the shell is up (a no-op before Startup and after Shutdown).
  void Emit(std::string_view event, std::optional<core::Json> payload = std::nullopt);
  // Quit on the program's own account: BeforeClose lets the window close.
  void ForceQuit();

  const std::filesystem::path& Root() const { return root_; }
  bool Development() const { return development_; }
  const endpoints::Hosts& Hosts() const { return hosts_; }
  // The sign-in site of this run: the one the environment names in a development build, else the
  // service API's own rule.
  std::string SignInSite() const;

  // Game launch and client maintenance (launch.cpp, bindings_launch.cpp).
  core::Status LaunchMinecraft(std::string_view server_code);
  core::Status CancelMinecraftLaunch();
  MinecraftProcessState GetMinecraftProcessState();
  core::Result<launcher::ClientVerification> VerifyMinecraftClient(std::string_view server_code);
  launcher::RepairOutcome RepairMinecraftClient(std::string_view server_code);
  core::Status OpenClientFolder(std::string_view server_code);
  // The console of the game started last (null before the first start): the ring of its output
  // and, once it has ended, how.
  core::Json GetMinecraftConsole();
  // Open that game's log file, or the crash report it wrote, with the desktop's viewer.
  core::Status OpenMinecraftGameLog();
  core::Status OpenMinecraftCrashReport();
  // Blocks until the current launch task (if any) has ended.
  void WaitForLaunchTask();

 private:
  struct MaintenanceLock {
    std::stop_token stop;
    std::function<void()> release;
  };
  void RunLaunchTask(std::string server_code, std::stop_token stop);
  core::Result<std::shared_ptr<launcher::ProcessLaunchContext>> PrepareProcess(
      const launcher::Manifest& manifest, const std::string& server_code, const CurrentUser& user,
      const std::shared_ptr<gameconsole::Console>& console);
  void HandleMinecraftStarted(const std::string& server_code, int pid);
  std::string HandleMinecraftExited(const std::string& server_code, int pid, const std::optional<core::Error>& err,
                                    const gameconsole::Console* console = nullptr);
  void SetConsole(const std::shared_ptr<gameconsole::Console>& console);
  std::shared_ptr<gameconsole::Console> Console() const;
  void SetMinecraftBehaviorFallback(int pid);
  MinecraftProcessState MinecraftStateLocked() const;
  core::Result<MaintenanceLock> BeginMaintenanceOperation();
  bool GameRunningElsewhere() const;
  void CreateLaunchServices();

  friend std::unique_ptr<App> NewApp(const std::filesystem::path& root, bool development, Deps deps);
  void ShowFixedWindow(const FixedWindow& w);
  void CreateTray();

  const std::filesystem::path root_;
  const bool development_;
  Deps deps_;
  const endpoints::Hosts hosts_;
  settings::Service settings_;
  diagnostics::Service diagnostics_;

  std::atomic<shell::Context*> ctx_{nullptr};
  std::mutex window_mu_;  // one window show sequence at a time

  std::mutex launch_mu_;  // the launch and maintenance flags and the game process fields
  bool minecraft_running_ = false;
  std::string minecraft_behavior_ = "default";
  bool launch_active_ = false;
  std::optional<std::stop_source> launch_cancel_;
  int minecraft_pid_ = 0;
  std::string minecraft_server_code_;
  std::chrono::system_clock::time_point minecraft_started_at_{};
  std::jthread launch_task_;  // the current (or last) launch task
  std::atomic<bool> force_quit_{false};
  // The window was closed while the game ran: the launcher stays, without a window, for the game's
  // launch session, and quits when the game ends (unless the window was brought back).
  std::atomic<bool> quit_after_game_{false};
  std::function<void()> before_restart_;
  mutable std::mutex console_mu_;
  std::shared_ptr<gameconsole::Console> console_;  // of the game started last

  std::unique_ptr<tray::Service> tray_;

  // Self-update.
  updater::Service& Updater();
  // The release ApplyLauncherUpdate installs: the one offered to the page when the arguments name
  // it, else whatever a fresh check offers and they name.
  core::Result<updater::CheckResult> OfferToInstall(std::string_view url, std::string_view sha256);
  void WatchForUpdate(std::stop_token stop);
  void EmitUpdateProgress(std::string_view stage, std::string_view code, std::string_view message,
                          int64_t downloaded, int64_t total, double progress, double speed);
  std::mutex updater_mu_;
  std::unique_ptr<api::Stack> update_stack_;
  std::unique_ptr<updater::Service> updater_;
  std::stop_source update_stop_;  // requested when the launcher quits
  std::mutex pending_update_mu_;
  std::string pending_update_;
  std::optional<std::jthread> update_commit_;
  std::mutex offer_mu_;
  std::optional<updater::CheckResult> offered_;  // the page's last check, when it offered an update
  std::atomic<bool> update_running_{false};
  std::atomic<bool> page_ready_{false};  // the current page's boot is past its update check
  std::jthread update_watch_;
  // Installation, links and connectivity (bindings_install.cpp).
  void StartTask(std::string component, std::function<void()> body);
  install::Service install_{root_, deps_.install_system};
  connectivity::Checker connectivity_{ConnectivityTargets(hosts_), deps_.connectivity_probes};
  std::mutex protocol_mu_;
  std::optional<protocol::OpenRequest> pending_protocol_;
  // Service access (bindings_accounts.cpp).
  void CreateServiceAccess();
  // "auth:logout" {"reason": "revoked"}, once for each session generation that ended without the
  // player signing out (a refused refresh on any path: launch, server lists, session checks).
  void AnnounceSessionEnded(uint64_t generation);
  // The player signed out: that generation needs no announcement.
  void NoteSignedOut(uint64_t generation);
  std::mutex announce_mu_;
  uint64_t announced_generation_ = 0;  // the process starts without a session to announce
  std::unique_ptr<api::Stack> api_;
  std::unique_ptr<auth::SessionStorage> session_storage_;
  std::unique_ptr<auth::Service> accounts_;
  std::unique_ptr<servers::Service> catalogue_;

  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;  // background tasks of the object (window styling after a load)

  // Declared last: destroyed first, so game-exit watchers stop while the state they touch lives
  // (the sessions they close need launch_sessions_, the accounts and the API stack).
  std::unique_ptr<auth::LaunchSessions> launch_sessions_;
  std::unique_ptr<launcher::Service> launcher_;
};

// Creates the application object with its services; the tray last (without a tray host the
// launcher runs without one).
std::unique_ptr<App> NewApp(const std::filesystem::path& root, bool development, Deps deps = {});

// The operations the front end may call.
shell::Bindings Bindings(App& app);
// The self-update operations, added to Bindings().
void BindUpdate(shell::Bindings& b, App& app);
// Binds the installation, link and connectivity operations (bindings_install.cpp).
void BindInstallOperations(shell::Bindings& b, App& app);
// The account and server catalogue operations among them.
void BindAccounts(App& app, shell::Bindings& b);

// The launcher's window and shell options with the object bound and its hooks installed.
shell::Options ShellOptions(App& app, const std::filesystem::path& webview_data_dir, bool automation);

// True when the arguments (without the program name) ask for automation (--automation).
bool AutomationRequested(const std::vector<std::string>& args);
// The launcher's own pictures (icon.png: the tray icon), embedded from the front end's assets.
std::span<const shell::EmbeddedFile> LauncherPictures();

// True when builds of `channel` may be driven by WebDriver: every channel but "release".
bool AutomationAllowed(std::string_view channel);

// --list-bindings as the only argument: print the bound operations and the events as JSON
// ({"operations": [...], "events": [...]}) and exit without starting anything.
bool ListBindingsRequested(const std::vector<std::string>& args);
int ListBindings(std::FILE* out);

}  // namespace app
