// The launch workflow: every stage from the manifest to a started game, with the stage and progress
// events, the stage records, and the game process under the single-running-client lease.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <thread>

#include "core/cancel.h"
#include "core/fileio.h"
#include "core/strings.h"
#include "gameprocess/gameprocess.h"
#include "launcher/detail/internal.h"
#include "launcher/detail/launch.h"
#include "launcher/detail/strings.h"
#include "launcher/launch.h"
#include "launcherlog/launcherlog.h"
#include "platform/platform.h"

// Carries a launch from the manifest to a running game and then watches that game until it ends.
// LaunchWithEvents runs the stages in a fixed order in which later ones use earlier results, and
// Run sends their events and log records. StartMinecraftProcess prepares the environment, takes
// the lease, connects the console, writes the argument file and spawns the child. The child's
// pipes then go to a thread in ProcessWatchers, which feeds the console and reports the exit. The
// context's on_exit callback is also how a start that failed is reported.
extern char** environ;

namespace launcher {

using detail::Clock;
using detail::MillisSince;
using detail::Trim;
using launcherlog::Level;
namespace fs = std::filesystem;

namespace detail {

// With PATH=/bin and Token=old in base and TOKEN=new in ctx, the result is PATH=/bin, TOKEN=new.
// Dropping the old entry matters because a repeated name would leave it to the child which value
// it reads.
std::vector<std::string> MergeProcessEnvironment(const std::vector<std::string>& base,
                                                 const std::map<std::string, std::string>& ctx) {
  std::set<std::string> replaced;
  for (const auto& [k, v] : ctx) replaced.insert(core::Upper(Trim(k)));
  std::vector<std::string> out;
  for (const auto& entry : base) {
    // An entry without an equals sign is compared as a whole, since substr with npos takes all of
    // it.
    const std::string name = entry.substr(0, entry.find('='));
    if (replaced.contains(core::Upper(name))) continue;
    out.push_back(entry);
  }
  std::vector<std::pair<std::string, std::string>> added;
  for (const auto& [k, v] : ctx) added.emplace_back(Trim(k), v);
  // The map is ordered by the untrimmed names, and trimming can upset that: " B" comes before "A"
  // until its space is gone.
  std::sort(added.begin(), added.end());
  for (const auto& [k, v] : added) out.push_back(k + "=" + v);
  return out;
}

// Without a context the list is empty, and the log then shows a key count of zero.
std::vector<std::string> ProcessEnvironmentKeys(const ProcessLaunchContext* ctx) {
  std::vector<std::string> keys;
  if (!ctx) return keys;
  for (const auto& [k, v] : ctx->environment) keys.push_back(Trim(k));
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Runs on the launching thread right after the spawn, so a slow callback holds up the rest of the
// start.
void InvokeProcessStarted(const ProcessLaunchContext* ctx, int pid) {
  if (!ctx || !ctx->on_started) return;
  launcherlog::Recover("minecraft-process-started-callback", [&] { ctx->on_started(pid); });
}

// err is empty when the game ended with code 0. The call comes from the launching thread when the
// start fails and from the watcher thread when a started game ends, so the callback must be fit
// for both.
void InvokeProcessExit(const ProcessLaunchContext* ctx, const std::optional<core::Error>& err) {
  if (!ctx || !ctx->on_exit) return;
  launcherlog::Recover("minecraft-process-exit-callback", [&] { ctx->on_exit(err); });
}

// The stop request goes to all threads before the first join, so they wind down side by side
// instead of one after another. The list is taken out under the lock, and the joins happen after
// the lock is released.
ProcessWatchers::~ProcessWatchers() {
  std::vector<Watcher> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& w : threads) w.thread.request_stop();
  // jthread destructors join
}

void ProcessWatchers::Add(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mu_);
  // Erasing a watcher destroys its jthread, which joins. Only threads whose flag is set are
  // erased, so this does not wait for a game that is still running.
  std::erase_if(threads_, [](const Watcher& w) { return w.done->load(); });  // joins finished ones
  // The flag is shared because the thread needs it while the Watcher holding it may be moved as
  // the vector grows or is erased from.
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back({done, std::jthread([body = std::move(body), done](std::stop_token stop) {
                        body(stop);
                        // Set as the last step of the thread, so a join after seeing it has next
                        // to nothing left to wait for.
                        done->store(true);
                      })});
}

}  // namespace detail

namespace {

// How long a started game has to read its argument file before it is removed all the same.
constexpr std::chrono::seconds kArgFileReadLimit{30};

// Each stage's sentence for the player comes with its stable code, by which the page picks its own
// words in the player's language.
struct StageEvent {
  // The scan before and the scan after the bootstrap share the stage name "scan"; their codes tell
  // them apart.
  std::string_view stage;
  std::string_view code;
  std::string_view message;
  // Only passed on in the event. It does not decide whether a stop works: the manifest stage says
  // false, yet FetchManifest is given the stop token.
  bool cancellable;
};
constexpr StageEvent kStageManifest{"manifest", "launch.stage.manifest", "Проверяем наличие обновлений клиента", false};
constexpr StageEvent kStageJava{"java", "launch.stage.java", "Подготавливаем Java", true};
constexpr StageEvent kStageScan{"scan", "launch.stage.scan", "Проверяем актуальность клиента", true};
constexpr StageEvent kStageBootstrap{"bootstrap", "launch.stage.bootstrap", "Скачиваем базовую сборку клиента", true};
constexpr StageEvent kStageRescan{"scan", "launch.stage.rescan", "Проверяем файлы после установки базовой сборки", true};
constexpr StageEvent kStageFiles{"files", "launch.stage.files", "Начинаем скачивать обновление", true};
constexpr StageEvent kStageFilesCurrent{"files", "launch.stage.filesCurrent", "Все файлы клиента актуальны", false};
constexpr StageEvent kStageCleanup{"cleanup", "launch.stage.cleanup", "Удаляем лишние файлы клиента", false};
constexpr StageEvent kStageClasspath{"classpath", "launch.stage.classpath", "Собираем параметры запуска", false};
constexpr StageEvent kStageLaunch{"launch", "launch.stage.launch", "Запускаем игру", false};

// The progress lines of the downloading stages, with their codes.
constexpr std::string_view kProgressJavaCode = "launch.progress.java";
constexpr std::string_view kProgressJava = "Скачиваем Java Runtime";
constexpr std::string_view kProgressBootstrapCode = "launch.progress.bootstrap";
constexpr std::string_view kProgressBootstrap = "Скачиваем базовую сборку клиента";
constexpr std::string_view kProgressFilesCode = "launch.progress.files";      // file_index, file_count
// Filled with the file index and the file count; the same two numbers travel as separate fields
// for a page that words the line itself.
constexpr std::string_view kProgressFiles = "Загрузка файлов: {} из {}";
constexpr std::string_view kProgressFilesDoneCode = "launch.progress.filesDone";  // file_count
constexpr std::string_view kProgressFilesDone = "Скачано {} файлов";

// How a start fails when the runtime itself is at fault: its executable is gone, not executable or
// not a program.
bool RuntimeStartFailure(const core::Error& e) {
  // EnsureJava tests only that the executable exists, so one without execute permission (EACCES)
  // or with unreadable contents (ENOEXEC) is noticed first when the game is started.
  return e.IsErrno(ENOENT) || e.IsErrno(EACCES) || e.IsErrno(ENOEXEC);
}

// Integer division rounds down, so 199 of 200 bytes is 99 and 100 appears only once done reaches
// total. The caller picks the answer for an unknown or zero total: 0 for Java and the bootstrap,
// 100 for the file stage.
int64_t Percent(int64_t done, int64_t total, int64_t when_no_total) {
  if (total <= 0) return when_no_total;
  return done * 100 / total;
}

// One launch: its id, server and event sink.
class Run {
 public:
  // The options are kept by reference and must outlive the Run, which holds here because
  // LaunchWithEvents creates it as a local.
  Run(std::string launch_id, std::string server, const LaunchOptions& options)
      : id_(std::move(launch_id)), server_(std::move(server)), options_(options) {}

  const std::string& id() const { return id_; }
  const std::string& server() const { return server_; }

  void Stage(const StageEvent& s, core::Json extra = core::Json::object()) const {
    core::Json payload = {{"stage", s.stage}, {"code", s.code}, {"message", s.message}, {"cancellable", s.cancellable}};
    // Extra fields are written after the common ones, so a field with the same name replaces the
    // common value.
    for (auto& [k, v] : extra.items()) payload[k] = v;
    Emit("launch:stage", payload);
  }

  // speed is cut to whole bytes per second for the event. Progress events are sent as cancellable
  // unless extra says otherwise.
  void Progress(int64_t progress, std::string_view code, std::string_view message, double speed, int64_t done,
                int64_t total, std::string_view file, core::Json extra = core::Json::object()) const {
    core::Json payload = {{"progress", progress},
                          {"code", code},
                          {"message", message},
                          {"speed_bps", int64_t(speed)},
                          {"downloaded_bytes", done},
                          {"total_bytes", total},
                          {"current_file", file},
                          {"cancellable", true}};
    for (auto& [k, v] : extra.items()) payload[k] = v;
    Emit("launch:progress", payload);
  }

  // Runs one logged stage.
  template <typename F>
  auto Logged(std::string_view stage, F&& fn) const -> decltype(fn()) {
    const auto start = Clock::now();
    launcherlog::Write(Level::kInfo, "launch", "launch stage started",
                       {{"launch_id", id_}, {"server", server_}, {"stage", stage}});
    // fn must return something that tests as true on success and has error() otherwise. It is
    // handed back unchanged, so the caller still has to apply TRY or look at the error itself.
    auto result = fn();
    if (!result) {
      launcherlog::Write(Level::kError, "launch", "launch stage failed",
                         {{"launch_id", id_},
                          {"server", server_},
                          {"stage", stage},
                          {"duration_ms", MillisSince(start)},
                          {"error_kind", launcherlog::ErrorKind(result.error())},
                          {"error", result.error()}});
    } else {
      launcherlog::Write(Level::kInfo, "launch", "launch stage completed",
                         {{"launch_id", id_}, {"server", server_}, {"stage", stage}, {"duration_ms", MillisSince(start)}});
    }
    return result;
  }

 private:
  void Emit(std::string_view event, const core::Json& payload) const {
    // The event sink is optional; without one a launch runs the same and only the log shows its
    // stages.
    if (options_.emit) options_.emit(event, payload);
  }

  std::string id_;
  std::string server_;
  const LaunchOptions& options_;
};

// A fresh per-launch game log under the data root. Launch ids are random, so the logs beyond
// kGameLogsKept that go are the oldest by modification time.
core::Result<fs::path> GameLogPath(const fs::path& data_root, std::string_view launch_id) {
  const fs::path dir = data_root / "launcherdata" / "game-logs";
  // Mode 0700 keeps the logs readable by the user alone, since they hold the game's output.
  TRY_STATUS(core::MakeDirs(dir, 0700), "create game log directory");
  std::vector<std::pair<fs::file_time_type, fs::path>> logs;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".log" || !it->is_regular_file(ec)) continue;
    const auto mtime = it->last_write_time(ec);
    // A log whose time cannot be read is left out of the list, so it is neither counted nor
    // removed.
    if (!ec) logs.emplace_back(mtime, it->path());
  }
  if (logs.size() >= size_t(kGameLogsKept)) {
    std::sort(logs.begin(), logs.end());  // oldest first
    // Removes one more than the surplus, to leave room for the log about to be created. If the
    // limit were 3 with 5 logs present, i runs over 0, 1 and 2, two logs stay and the new one
    // makes three. A failed removal is ignored.
    for (size_t i = 0; i + kGameLogsKept <= logs.size(); ++i) fs::remove(logs[i].second, ec);
  }
  // Only the path is returned; the file comes into being when the console opens it.
  return dir / (std::string(launch_id) + ".log");
}

// The crash reports the game has written into crash-reports/ of its root, with their times; at
// most a thousand names are looked at, and neither the folder nor a report may be a link.
std::map<std::string, fs::file_time_type> CrashReports(const fs::path& game_root) {
  std::map<std::string, fs::file_time_type> out;
  std::error_code ec;
  const fs::path dir = game_root / "crash-reports";
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return out;  // links are not followed
  // The cap applies to the reports collected, so entries skipped for their type or an unreadable
  // time do not use it up. A missing folder was already answered with an empty map.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end && out.size() < 1000; it.increment(ec)) {
    std::error_code e;
    if (!fs::is_regular_file(it->symlink_status(e))) continue;
    const auto mtime = it->last_write_time(e);
    if (!e) out[it->path().filename().string()] = mtime;
  }
  return out;
}

// The newest crash report that was not there when the game started, or was written since.
std::optional<std::pair<std::string, fs::path>> NewCrashReport(const fs::path& game_root,
                                                               const std::map<std::string, fs::file_time_type>& before) {
  std::optional<std::pair<std::string, fs::path>> found;
  fs::file_time_type newest = fs::file_time_type::min();
  for (const auto& [name, mtime] : CrashReports(game_root)) {
    const auto old = before.find(name);
    // A known name with an unchanged time is an old report. A known name with a different time was
    // rewritten during this run and counts as new.
    if (old != before.end() && old->second == mtime) continue;
    // The first candidate is taken whatever its time; after that only a strictly later one
    // replaces it, so of two equal times the first by name stays.
    if (!found || mtime > newest) {
      found = {name, game_root / "crash-reports" / name};
      newest = mtime;
    }
  }
  return found;
}

// Values of the launch context the game's output must never show.
std::vector<std::string> ContextSecrets(const ProcessLaunchContext* ctx) {
  std::vector<std::string> out;
  if (!ctx) return out;
  // The token is trimmed because its use elsewhere may carry no surrounding spaces, and a padded
  // form would not match the output.
  out.push_back(Trim(ctx->access_token));
  for (const auto& [k, v] : ctx->environment) {
    // Names are compared in upper case and by substring, so session_token and API_KEY both have
    // their values hidden.
    const std::string key = core::Upper(k);
    if (key.find("KEY") != std::string::npos || key.find("TOKEN") != std::string::npos ||
        key.find("SECRET") != std::string::npos) {
      out.push_back(v);
    }
  }
  return out;
}

}  // namespace

// --- starting the game ---

core::Status Service::StartMinecraftProcess(std::string_view launch_id, std::string_view server,
                                            const fs::path& java, const fs::path& working_dir,
                                            const std::shared_ptr<ProcessLaunchContext>& ctx,
                                            const std::vector<std::string>& args,
                                            std::shared_ptr<gameconsole::Console> console) const {
  // Starts the game and returns as soon as it runs; its end is reported later through the console
  // and on_exit. A null ctx means a start without authentication, and the token, UUID and
  // environment checks are then skipped.
  const ProcessLaunchContext* c = ctx.get();
  const auto fail = [&](core::Error err) {
    // A failed start also reaches on_exit, so a context's owner hears of it the same way as of a
    // game that ended. Each error return below goes through this lambda, and the callback gets its
    // own copy before the error is moved.
    detail::InvokeProcessExit(c, err);
    return core::Fail(std::move(err));
  };
  const launcherlog::Fields ids = {{"launch_id", launch_id}, {"server", server}};
  const auto with = [&](launcherlog::Fields extra) {
    extra.insert(ids.begin(), ids.end());
    return extra;
  };

  // The command.
  platform::SpawnOptions command;
  command.working_dir = working_dir;
  command.new_session = true;
  core::Status env_ok = core::Ok();
  if (c) {
    // The credentials are tested before the lease is taken, so a bad context is refused without
    // the lock being touched.
    if (core::IsBlank(c->access_token)) {
      env_ok = core::Fail(core::ErrorKind::kInvalidArgument, "Minecraft authentication access token is empty");
    } else if (!ValidLaunchUUID(c->minecraft_uuid)) {
      env_ok = core::Fail(core::ErrorKind::kInvalidArgument, "Minecraft authentication UUID is invalid");
    } else {
      env_ok = ValidateProcessEnvironment(c->environment);
    }
    if (env_ok) {
      std::vector<std::string> base;
      // The launcher's environment is copied entry by entry, with a guard for a process that has
      // none.
      for (char** e = environ; e && *e; ++e) base.emplace_back(*e);
      command.env = detail::MergeProcessEnvironment(base, c->environment);
      // The merged list is complete, and inheriting as well would bring back the entries it left
      // out.
      command.inherit_env = false;
    }
  }
  if (!env_ok) {
    launcherlog::Write(Level::kError, "minecraft", "Minecraft process environment rejected",
                       with({{"error_kind", launcherlog::ErrorKind(env_ok.error())}, {"error", env_ok.error()}}));
    return fail(env_ok.error());
  }

  // The lease.
  auto lease = gameprocess::Acquire(options_.game_lock_dir);
  if (!lease) {
    launcherlog::Write(Level::kWarn, "minecraft", "Minecraft process start rejected",
                       with({{"error_kind", launcherlog::ErrorKind(lease.error())}, {"error", lease.error()}}));
    return fail(lease.error());
  }
  const auto release = [&] {
    // A failed release is only logged, because the start has by then already succeeded or failed
    // for its own reason.
    if (auto st = (*lease)->Release(); !st) launcherlog::Warnf("minecraft", "release Minecraft process lease failed: {}", st.error());
  };
  // The command must be prepared with the lease before the spawn, since the child has to hold the
  // lock itself once the launcher lets go.
  if (auto st = (*lease)->ConfigureCommand(&command); !st) {
    release();
    return fail(st.error());
  }

  // The game's output: through the console into the game log.
  if (!console) {
    console = std::make_shared<gameconsole::Console>(std::string(launch_id), std::string(server), gameconsole::Limits{},
                                                     nullptr);
  }
  // The secrets are set before the log is opened and before the first byte arrives, so no output
  // is handled without them.
  console->SetSecrets(ContextSecrets(c));
  fs::path game_log;
  if (auto root = LauncherRoot(); root) {
    auto log = GameLogPath(*root, launch_id);
    if (log) {
      if (auto st = console->OpenLog(*log); st) game_log = *log;
      else log = core::Fail(st.error());
    }
    if (!log) launcherlog::Warnf("minecraft", "game log unavailable; game output is not written to a file: {}", log.error());
  }

  // The arguments go to the game in a file of the data root, never on its command line.
  const fs::path args_root = LauncherRoot().value_or(working_dir);
  auto argfile = ArgFile::Create(args_root, args);
  if (!argfile) {
    release();
    launcherlog::Write(Level::kError, "minecraft", "Minecraft process start failed",
                       with({{"error_kind", launcherlog::ErrorKind(argfile.error())}, {"error", argfile.error()}}));
    return fail(argfile.error());
  }
  // The command line is just the java path and the reference to the argument file, whatever the
  // number of arguments.
  const std::vector<std::string> argv = {java.string(), argfile->Argument()};
  const auto keys = detail::ProcessEnvironmentKeys(c);
  std::string joined;
  // Joins the names with commas, for instance A,B. Only names are logged, as values may be secret.
  for (const auto& k : keys) joined += (joined.empty() ? "" : ",") + k;
  launcherlog::Write(Level::kInfo, "minecraft", "Minecraft process start requested",
                     with({{"java", java},
                           {"working_dir", working_dir},
                           {"args", launcherlog::SafeArgs(args)},
                           {"environment_key_count", keys.size()},
                           {"environment_keys", joined},
                           {"game_log", game_log}}));
  // Taken before the spawn. A snapshot made afterwards could already contain the report of a game
  // that crashed at once, which would then pass for an old one.
  const auto crash_reports = CrashReports(working_dir);
  const auto started_at = Clock::now();
  auto spawned = platform::SpawnWithOutput(argv, command);
  if (!spawned) {
    release();
    launcherlog::Write(Level::kError, "minecraft", "Minecraft process start failed",
                       with({{"error_kind", launcherlog::ErrorKind(spawned.error())}, {"error", spawned.error()}}));
    return fail(spawned.error());
  }
  release();  // from now on only the game holds the lock
  // The pid is copied out first, because the next step moves the whole child into shared storage.
  const int pid = spawned->pid;
  // The watcher owns the output pipes (a std::function must be copyable).
  auto child = std::make_shared<platform::OutputChild>(std::move(*spawned));

  detail::InvokeProcessStarted(c, pid);
  launcherlog::Write(Level::kInfo, "minecraft", "Minecraft process started", with({{"pid", pid}}));
  argfile->RemoveOnceRead(pid, kArgFileReadLimit);

  // Captured by value because the thread outlives this call. The shared pointers keep the context,
  // the console and the pipes alive for as long as the game is watched.
  watchers_->Add([ctx, ids, pid, started_at, child, console, working_dir, crash_reports](std::stop_token stop) {
    launcherlog::Recover("minecraft-process", [&] {
      // Blocks on this thread while output arrives, and returns when the game ends or the stop is
      // requested.
      auto status = platform::WatchChild(pid, std::move(child->out), std::move(child->err), stop,
                                         [&](platform::OutputStream s, std::string_view bytes) {
                                           console->Feed(s == platform::OutputStream::kErr ? gameconsole::Stream::kErr
                                                                                           : gameconsole::Stream::kOut,
                                                         bytes);
                                         });
      // The game is still running in this case, so there is no exit to report: the console is not
      // finished and on_exit is not called.
      if (!status && status.error().Is(core::ErrorKind::kCancelled)) return;  // the launcher is closing
      launcherlog::Fields f = ids;
      f["pid"] = pid;
      const int64_t duration_ms = MillisSince(started_at);
      f["duration_ms"] = duration_ms;
      gameconsole::Exit exit{.duration_ms = duration_ms};
      if (status) {
        // A game killed by a signal has no exit code of its own; -1 stands in for it and signal
        // holds the number.
        exit.code = status->signal == 0 ? status->code : -1;
        exit.signal = status->signal;
      }
      // Looked for whatever the exit code, because the report is recognised by its time alone.
      if (auto report = NewCrashReport(working_dir, crash_reports)) {
        exit.crash_report = report->first;
        exit.crash_report_path = report->second;
        f["crash_report"] = report->first;
      }
      // The console is finished before on_exit runs, so a callback that looks at it finds the exit
      // and crash report already there.
      console->Finish(exit);
      std::optional<core::Error> err;
      if (!status) {
        err = status.error();
      } else {
        if (status->signal == 0) {
          f["exit_code"] = status->code;
          f["success"] = status->code == 0;
          // Code 1 becomes the error "exit status 1" and signal 9 becomes "signal: 9", while code
          // 0 leaves err empty. A watch that itself failed passes on its own error.
          if (status->code != 0) err = core::Error(fmt::format("exit status {}", status->code));
        } else {
          err = core::Error(fmt::format("signal: {}", status->signal));
        }
      }
      if (err) {
        f["error_kind"] = launcherlog::ErrorKind(*err);
        f["error"] = *err;
        launcherlog::Write(Level::kWarn, "minecraft", "Minecraft process exited with error", f);
      } else {
        launcherlog::Write(Level::kInfo, "minecraft", "Minecraft process exited", f);
      }
      detail::InvokeProcessExit(ctx.get(), err);
    });
  });
  // Success means the game was started, not that it ran or ended well.
  return core::Ok();
}

// --- the workflow ---

core::Status Service::LaunchWithEvents(std::stop_token stop, std::string_view server_code, std::string_view username,
                                       const LaunchOptions& options) const {
  // Runs on the calling thread and returns once the game has started or a stage has failed. A
  // failing stage ends the launch with its error, except for a bootstrap without room and a
  // runtime that cannot be started, which are handled below.
  const auto started = Clock::now();
  const std::string code(server_code);
  Run run(launcherlog::NewID("launch"), code, options);
  launcherlog::Write(Level::kInfo, "launch", "launch requested",
                     {{"launch_id", run.id()},
                      {"server", code},
                      {"username", username},
                      {"memory_mb", options.memory_mb},
                      {"fullscreen", options.fullscreen},
                      {"auto_connect", options.auto_connect}});

  run.Stage(kStageManifest);
  const Manifest manifest = TRY(run.Logged("manifest", [&] { return FetchManifest(stop, code); }));

  // The runtime's size is known from the manifest: the stage shows its numbers from the start.
  const core::Json java_size = {{"progress", 0}, {"downloaded_bytes", 0}, {"total_bytes", manifest.runtime.size}};
  run.Stage(kStageJava, java_size);
  detail::ProgressMilestoneLogger java_log("java", "Java runtime download progress",
                                          {{"launch_id", run.id()}, {"server", code}});
  const ProgressCallback java_progress = [&](const DownloadProgress& p) {
    // The log and the page get the same report, but the log keeps only the milestones. Both this
    // callback and its logger are used again if the runtime has to be repaired.
    java_log.Report(p);
    run.Progress(Percent(p.downloaded_bytes, p.total_bytes, 0), kProgressJavaCode, kProgressJava, p.speed_bps,
                 p.downloaded_bytes, p.total_bytes, "runtime/" + manifest.server_code);
  };
  const fs::path java = TRY(run.Logged("java", [&] { return EnsureJava(stop, manifest, java_progress); }));

  run.Stage(kStageScan);
  ScanResult scan = TRY(run.Logged("scan", [&] { return CollectMissingFiles(stop, code, manifest); }));

  const bool marker = HasInstallMarker(code, manifest);
  // The archive is considered only for an installation without a marker and a manifest that offers
  // one; ShouldUseBootstrap then weighs what is missing. A marked installation is updated file by
  // file however much is pending.
  const bool use_bootstrap = !marker && manifest.bootstrap && ShouldUseBootstrap(manifest, scan.pending, scan.pending_bytes);
  launcherlog::Write(Level::kInfo, "bootstrap", "bootstrap decision completed",
                     {{"launch_id", run.id()},
                      {"server", code},
                      {"release_id", manifest.id},
                      {"marker_exists", marker},
                      {"pending_files", scan.pending.size()},
                      {"pending_bytes", scan.pending_bytes},
                      {"manifest_files", manifest.files.size()},
                      {"bootstrap_available", manifest.bootstrap.has_value()},
                      {"use_bootstrap", use_bootstrap}});
  if (use_bootstrap) {
    run.Stage(kStageBootstrap);
    detail::ProgressMilestoneLogger boot_log("bootstrap", "bootstrap download progress",
                                            {{"launch_id", run.id()}, {"server", code}, {"release_id", manifest.id}});
    const core::Status boot = run.Logged("bootstrap", [&] {
      return EnsureBootstrap(stop, code, manifest, [&](const DownloadProgress& p) {
        boot_log.Report(p);
        run.Progress(Percent(p.downloaded_bytes, p.total_bytes, 0), kProgressBootstrapCode, kProgressBootstrap, p.speed_bps,
                     p.downloaded_bytes, p.total_bytes, manifest.bootstrap->path);
      });
    });
    if (!boot && boot.error().Is(kNoRoomForBootstrap)) {
      // Nothing was written: the files are fetched one by one instead, which needs far less room.
      launcherlog::Warnf("bootstrap", "no room for the bootstrap archive, fetching files one by one launch_id={} server={}",
                         run.id(), code);
    } else {
      RETURN_IF_ERROR(boot);
      run.Stage(kStageRescan);
      // The first scan no longer describes the disk once the archive is unpacked. Only what is
      // still missing or different is fetched next, and that may be nothing.
      scan = TRY(CollectMissingFiles(stop, code, manifest));
    }
  }

  if (!scan.pending.empty()) {
    detail::SessionProgressMeter meter;
    detail::ProgressMilestoneLogger files_log("files", "client file synchronization progress",
                                             {{"launch_id", run.id()}, {"server", code}, {"files", scan.pending.size()}});
    run.Stage(kStageFiles, {{"progress", 0}, {"downloaded_bytes", 0}, {"total_bytes", scan.pending_bytes}, {"speed_bps", 0}});
    RETURN_IF_ERROR(run.Logged("files", [&] {
      return SyncFiles(stop, code, scan.pending, scan.pending_bytes,
                       [&, gate = ProgressGate()](int index, int count, const std::string& path,
                                                  const DownloadProgress& file, int64_t done, int64_t total) mutable {
                         files_log.Report({done, total, file.speed_bps});
                         // The logger and the meter see each report, and the gate only thins out
                         // the events. Were the gate asked first, the speed would be sampled only
                         // when an event passes.
                         const double speed = meter.Speed(done);
                         if (!gate.Pass(done, total)) return;
                         // With a total of zero, as when the pending files are all empty, the
                         // percentage is 100.
                         run.Progress(Percent(done, total, 100), kProgressFilesCode,
                                      fmt::format(fmt::runtime(kProgressFiles), index, count), speed, done, total, path,
                                      {{"file_index", index}, {"file_count", count}});
                       });
    }));
    const double final_speed = meter.FinalSpeed(scan.pending_bytes);
    // Sent without asking the gate, so the page gets a closing 100 percent even if the last report
    // of the sync was held back.
    run.Progress(100, kProgressFilesDoneCode, fmt::format(fmt::runtime(kProgressFilesDone), scan.pending.size()),
                 final_speed, scan.pending_bytes, scan.pending_bytes, "", {{"file_count", scan.pending.size()}});
  } else {
    run.Stage(kStageFilesCurrent, {{"progress", 100}, {"downloaded_bytes", 0}, {"total_bytes", 0}});
    launcherlog::Infof("files", "client files are up to date launch_id={} server={}", run.id(), code);
  }

  run.Stage(kStageCleanup);
  RETURN_IF_ERROR(run.Logged("cleanup", [&]() -> core::Status {
    RETURN_IF_ERROR(CleanManagedDirs(code, manifest));
    // The marker is written only after the cleanup succeeded. It is what HasInstallMarker looks
    // for at the next launch, so a launch that fails earlier leaves the bootstrap open as a
    // choice.
    return MarkInstalled(code, manifest);
  }));

  run.Stage(kStageClasspath);
  fs::path game_root;
  const std::string classpath = TRY(run.Logged("classpath", [&]() -> core::Result<std::string> {
    // Assigned to the outer variable because the start below needs the path after this stage has
    // ended.
    game_root = TRY(GameRoot(code));
    // Java splits the class path at this character and has no way to escape it, so a game folder
    // containing it would turn each entry into two wrong ones.
    if (game_root.native().find(kClasspathSeparator) != std::string::npos) {
      return core::Fail(core::ErrorKind::kInvalidArgument,
                        fmt::format("the game directory {} contains \"{}\", which Java cannot take in its class path; "
                                    "choose a data directory without it",
                                    game_root.string(), kClasspathSeparator));
    }
    auto cp = TRY(BuildClasspath(code, manifest));
    // The options are written before the start, since the game reads them when it comes up.
    RETURN_IF_ERROR(ApplyMinecraftOptions(game_root, options));
    return cp;
  }));

  run.Stage(kStageLaunch, {{"progress", 100}});

  // A launch context (a fresh one for each start), the arguments, and the game on this runtime.
  const auto start_game = [&](const fs::path& runtime) -> core::Status {
    // Stays null for any other authentication mode. Each call asks for a new context because a
    // failed start has already reported its end to the old one.
    std::shared_ptr<ProcessLaunchContext> ctx;
    if (ManifestLaunchAuthMode(&manifest) == "tavrolin_online") {
      if (!options.prepare_process) {
        return core::Fail(core::ErrorKind::kUnavailable,
                          "prepare Minecraft authentication: launch context provider is not configured");
      }
      auto prepared = options.prepare_process(manifest);
      if (!prepared) return core::FailWrap("prepare Minecraft authentication", std::move(prepared).error());
      // A provider can succeed and still return a null pointer, which would otherwise look like a
      // start that needs no authentication.
      if (!*prepared) {
        return core::Fail(core::ErrorKind::kInvalidArgument,
                          "prepare Minecraft authentication: launch context is empty");
      }
      ctx = std::move(*prepared);
    }
    auto args = BuildLaunchArgs(&manifest, game_root, classpath, username, ctx.get(), options,
                                options_.denied_auth_domains);
    if (!args) {
      // StartMinecraftProcess is not reached in this case, so on_exit has to be called here for
      // the context already prepared.
      detail::InvokeProcessExit(ctx.get(), args.error());
      return core::FailWrap("build Minecraft launch arguments", std::move(args).error());
    }
    return run.Logged("launch", [&] {
      return StartMinecraftProcess(run.id(), code, runtime, game_root, ctx, *args, options.console);
    });
  };
  core::Status launched = start_game(java);
  // The first failure has already gone to the on_exit of its context, even when a second start
  // then succeeds.
  if (!launched && RuntimeStartFailure(launched.error())) {
    // The runtime could not even be started: checked against its record, installed again when
    // damaged, and the game started once more. An intact runtime leaves the first error standing.
    run.Stage(kStageJava, java_size);
    // If the repair itself fails, its error is returned in place of the first one, since it says
    // why the runtime cannot be used.
    const JavaRepair repaired = TRY(run.Logged("java", [&] { return RepairJava(stop, manifest, java_progress); }));
    if (repaired.reinstalled) {
      run.Stage(kStageLaunch, {{"progress", 100}});
      // Uses the path returned by the repair. There is no loop: a second failure is final,
      // whatever its kind.
      launched = start_game(repaired.java);
    }
  }
  RETURN_IF_ERROR(launched);

  // The duration covers the work up to the started game, not the time it is played; that is logged
  // by the watcher.
  launcherlog::Write(Level::kInfo, "launch", "launch workflow completed",
                     {{"launch_id", run.id()}, {"server", code}, {"duration_ms", MillisSince(started)}});
  return core::Ok();
}

}  // namespace launcher
