// The launch workflow against the in-process content network, with a stand-in "java" (a shell
// script) that records what it was started with.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "core/cancel.h"
#include "fixture.h"
#include "gameprocess/gameprocess.h"
#include "launcher/detail/launch.h"
#include "launcher/launch.h"
#include "support/argfile.h"
#include "zip_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Handed to the service as denied_auth_domains. The "vendor host" case below uses
// sessionserver.mojang.com, so an entry has to cover its subdomains as well as the exact name.
constexpr std::string_view kDenied[] = {"mojang.com", "minecraftservices.com", "minecraft.net"};

// Writes its command line, its argument file and its environment into the working directory,
// prints to both streams (its arguments too, as a careless mod would), waits while a "hold" file
// exists, writes a crash report when there is a "crash" file, and exits with the code in
// "exit-code" (default 0).
constexpr char kJava[] = R"SH(#!/bin/sh
printf '%s\n' "$@" > game-args.txt
tr '\0' '\n' < /proc/$$/cmdline > game-cmdline.txt
case "$1" in @*) cat "${1#@}" > game-argfile.txt ;; esac
env > game-env.txt
ls -l /proc/self/fd > game-fds.txt
echo "game started"
echo "game warning" >&2
echo "game arguments: $(tr -d '"' < game-argfile.txt | tr '\n' ' ')"
while [ -f hold ]; do sleep 0.02; done
if [ -f crash ]; then mkdir -p crash-reports; echo "---- Minecraft Crash Report ----" > crash-reports/crash-new-client.txt; fi
[ -f exit-code ] && exit "$(cat exit-code)"
exit 0
)SH";

// One call of the emit callback, kept as a copy because the callback receives a view and a
// reference.
struct Event {
  std::string name;
  core::Json payload;
};

// Runs whole launches of the server "main" and records the events they emit. The usual order is to
// publish a manifest, launch, then call AwaitGameEnd before reading the files the script wrote,
// because a launch can return while the script is still running.
class LaunchTest : public testsupport::ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    testsupport::TempDir tmp;
    // The script takes the place of bin/java inside an ordinary runtime archive, so the launcher
    // installs and starts it by its normal path. The single top folder jdk is unwrapped, which
    // puts it at runtime/main/bin/java.
    testsupport::WriteZip(tmp / "rt.zip", {{"jdk/bin/java", kJava, 0755}, {"jdk/lib/modules", "m"}});
    const std::string zip = core::ReadFile(tmp / "rt.zip").value();
    runtime_ = AddFile("runtime.zip", zip);
  }

  // A release with four files of 5, 5, 3 and 5000 bytes. The mode selects whether the launch needs
  // an authentication context, and a higher sequence stands for a newer release. The runtime entry
  // is the same each time, so a second release does not need a new Java.
  core::Json Manifest(const std::string& mode = "none", uint64_t sequence = 7) {
    core::Json m = BaseManifest("main", sequence);
    m["runtime"] = runtime_;
    // The upper-case extension of b.JAR checks that jars are recognised whatever their case.
    // mods/m.jar is a jar too but lies outside libraries, and must not appear on the class path.
    m["files"] = core::Json::array({AddFile("libraries/net/a.jar", "jar-a"), AddFile("libraries/b.JAR", "jar-b"),
                                    AddFile("mods/m.jar", "mod"), AddFile("config/c.txt", std::string(5000, 'c'))});
    m["managedDirs"] = {"mods"};
    m["launch"]["auth"]["mode"] = mode;
    return m;
  }

  launcher::ServiceOptions Opts() {
    auto o = Options();
    o.denied_auth_domains = kDenied;
    // The lease directory lies inside the test's own data, and the tests probe or hold the lease
    // through this same path. Changing it here alone would make AwaitGameEnd watch the wrong lock.
    o.game_lock_dir = data_ / "lock";
    return o;
  }

  // The memory and fullscreen values come back in the checks as -Xmx1536M and as the line
  // fullscreen:true in options.txt. The emit callback takes events_mu_, so a test must not hold
  // that mutex while it launches.
  launcher::LaunchOptions Launch(launcher::PrepareProcessFn prepare = {}) {
    return {.memory_mb = 1536, .fullscreen = true, .auto_connect = false, .prepare_process = std::move(prepare),
            .emit = [this](std::string_view name, const core::Json& payload) {
              std::lock_guard lock(events_mu_);
              events_.push_back({std::string(name), payload});
            }};
  }

  // Gives the stage names in the order they were emitted, as a copy made under the lock. The mutex
  // is not recursive, so a caller that already holds events_mu_ would deadlock here.
  std::vector<std::string> Stages() {
    std::lock_guard lock(events_mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.name == "launch:stage") out.push_back(e.payload["stage"].get<std::string>());
    }
    return out;
  }
  int ProgressEvents() {
    std::lock_guard lock(events_mu_);
    return int(std::count_if(events_.begin(), events_.end(), [](auto& e) { return e.name == "launch:progress"; }));
  }

  fs::path Root() const { return data_.path() / "main"; }

  // Waits until the stand-in game has written its files and the lease is free again.
  void AwaitGameEnd() {
    // Both conditions are needed: before the script starts the lease may be free, and once
    // game-env.txt exists the script may still be running. Files left by an earlier launch satisfy
    // the first condition at once, so tests that launch twice remove them in between. The wait
    // ends after 500 rounds of 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && (!fs::exists(Root() / "game-env.txt") || gameprocess::IsRunning(data_ / "lock")); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    // A failed ASSERT returns from this helper alone; the calling test records the failure and
    // goes on.
    ASSERT_TRUE(fs::exists(Root() / "game-args.txt"));
    ASSERT_FALSE(gameprocess::IsRunning(data_ / "lock"));
  }

  // The newest game log once it holds the stand-in's last line.
  std::string AwaitGameLog() {
    std::string text;
    // The text is assigned inside the condition, so after a timeout the caller still gets the last
    // content read and can print it with the failed check.
    for (int i = 0; i < 500 && (text = GameLog()).find("game arguments: ") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return text;
  }

  // The newest game log.
  std::string GameLog() {
    std::string text;
    // Starts at min() and not at a default time, because the epoch of the file clock is up to the
    // library and can lie in the future, as it does in libstdc++; real times would then compare as
    // older than the start value.
    fs::file_time_type newest = fs::file_time_type::min();
    for (const auto& e : fs::directory_iterator(data_ / "launcherdata/game-logs")) {
      if (e.last_write_time() >= newest) {
        newest = e.last_write_time();
        text = core::ReadFile(e.path()).value_or("");
      }
    }
    return text;
  }

  // The arguments as the game reads them: from the argument file it was given.
  std::vector<std::string> GameArgs() {
    return testsupport::ParseArgFile(core::ReadFile(Root() / "game-argfile.txt").value_or(""));
  }
  // The command line, as every local user can read it.
  std::string CommandLine() { return core::ReadFile(Root() / "game-cmdline.txt").value_or(""); }

  // What AddFile returned for the runtime archive, with its "size" and "sha256"; Manifest() puts
  // it into each release.
  core::Json runtime_;
  // Guards events_ between the emit callback and the test's own reads.
  std::mutex events_mu_;
  std::vector<Event> events_;
};

TEST_F(LaunchTest, FreshThenInstalledClient) {
  Publish("main", Manifest());
  launcher::Service svc(Opts());
  ASSERT_TRUE(svc.LaunchWithEvents({}, "main", "player", Launch()).has_value());
  EXPECT_EQ(Stages(), (std::vector<std::string>{"manifest", "java", "scan", "files", "cleanup", "classpath", "launch"}));
  EXPECT_GT(ProgressEvents(), 0);
  {
    std::lock_guard lock(events_mu_);
    const auto& files = *std::find_if(events_.begin(), events_.end(),
                                      [](auto& e) { return e.name == "launch:stage" && e.payload["stage"] == "files"; });
    EXPECT_EQ(files.payload["message"], "Начинаем скачивать обновление");
    // config/c.txt, the two jars and the mod make 5013 bytes. The runtime archive is not part of
    // this sum, as the java stage reports its size separately.
    EXPECT_EQ(files.payload["total_bytes"], 5000 + 5 + 5 + 3);
    EXPECT_EQ(events_.back().name, "launch:stage");
    EXPECT_EQ(events_.back().payload, (core::Json{{"stage", "launch"}, {"code", "launch.stage.launch"},
                                                  {"message", "Запускаем игру"}, {"cancellable", false},
                                                  {"progress", 100}}));
    // Searching from the back finds the final progress event, which must be the closing summary of
    // the file download and not one more partial report.
    const auto last_progress = std::find_if(events_.rbegin(), events_.rend(), [](auto& e) { return e.name == "launch:progress"; });
    EXPECT_EQ(last_progress->payload["message"], "Скачано 4 файлов");
    EXPECT_EQ(last_progress->payload["code"], "launch.progress.filesDone");
    EXPECT_EQ(last_progress->payload["file_count"], 4);
    EXPECT_EQ(last_progress->payload["progress"], 100);
    // Every stage and progress line names its code; the Java stage knows the runtime's size from the
    // start, and its download reports bytes.
    for (const auto& e : events_) {
      if (e.name != "launch:stage" && e.name != "launch:progress") continue;
      const std::string code = e.payload.value("code", "");
      EXPECT_TRUE(code.starts_with(e.name == "launch:stage" ? "launch.stage." : "launch.progress.")) << e.payload.dump();
      if (code == "launch.progress.files") {
        // The index counts from 1. The default of 0 makes an event without the field fail here
        // too.
        EXPECT_GE(e.payload.value("file_index", 0), 1) << e.payload.dump();
        EXPECT_EQ(e.payload.value("file_count", 0), 4) << e.payload.dump();
      }
    }
    const auto java = std::find_if(events_.begin(), events_.end(),
                                   [](auto& e) { return e.name == "launch:stage" && e.payload["stage"] == "java"; });
    EXPECT_EQ(java->payload["code"], "launch.stage.java");
    EXPECT_EQ(java->payload["total_bytes"], runtime_["size"]) << java->payload.dump();
    EXPECT_EQ(java->payload["downloaded_bytes"], 0);
    EXPECT_EQ(java->payload["progress"], 0);
    // The search starts at the java stage event, so it finds the first progress after it, which
    // has to belong to the runtime download and not to the files.
    const auto java_progress = std::find_if(java, events_.end(), [](auto& e) { return e.name == "launch:progress"; });
    ASSERT_NE(java_progress, events_.end());
    EXPECT_EQ(java_progress->payload["code"], "launch.progress.java");
    EXPECT_EQ(java_progress->payload["total_bytes"], runtime_["size"]);
  }
  AwaitGameEnd();
  const auto args = GameArgs();
  const auto cp = std::find(args.begin(), args.end(), "-cp");
  ASSERT_NE(cp, args.end());
  // The manifest lists net/a.jar first, yet the class path has b.JAR first: the entries are sorted
  // by path, joined with ":".
  EXPECT_EQ(*(cp + 1), (Root() / "libraries/b.JAR").string() + ":" + (Root() / "libraries/net/a.jar").string());
  EXPECT_NE(std::find(args.begin(), args.end(), "-Xmx1536M"), args.end());
  EXPECT_EQ(core::ReadFile(Root() / "options.txt").value(), "fullscreen:true\n");
  // The game's output went to a per-launch log under the data root (written as the launcher reads
  // it, so a moment after the game has ended).
  const std::string game_log = AwaitGameLog();
  // Two streams: each keeps its order, not the order between them.
  EXPECT_TRUE(game_log.starts_with("game started\n")) << game_log;
  // The newline on both sides makes sure that the warning is a whole line of its own, not mixed
  // into the output of the other stream.
  EXPECT_NE(game_log.find("\ngame warning\n"), std::string::npos) << game_log;
  EXPECT_NE(game_log.find("\ngame arguments: -Xms1024M "), std::string::npos) << game_log;

  // Installed: nothing to download, no progress, and the install is recorded again.
  {
    std::lock_guard lock(events_mu_);
    // Emptied so that Stages(), ProgressEvents() and the index used below describe the second
    // launch alone.
    events_.clear();
  }
  // Without removing these, AwaitGameEnd could pass on the first launch's files before the second
  // game has written its own.
  fs::remove(Root() / "game-args.txt");
  fs::remove(Root() / "game-env.txt");
  ASSERT_TRUE(svc.LaunchWithEvents({}, "main", "player", Launch()).has_value());
  EXPECT_EQ(Stages(), (std::vector<std::string>{"manifest", "java", "scan", "files", "cleanup", "classpath", "launch"}));
  EXPECT_EQ(ProgressEvents(), 0);
  {
    std::lock_guard lock(events_mu_);
    // Index 3 is the files stage, after manifest, java and scan. With no progress events in
    // between, the position in the list is fixed.
    EXPECT_EQ(events_[3].payload, (core::Json{{"stage", "files"}, {"code", "launch.stage.filesCurrent"},
                                              {"message", "Все файлы клиента актуальны"},
                                              {"cancellable", false}, {"progress", 100}, {"downloaded_bytes", 0},
                                              {"total_bytes", 0}}));
  }
  AwaitGameEnd();
  EXPECT_EQ(LogLines("launch stage completed").size(), 7u + 6u);  // no files stage the second time
}

TEST_F(LaunchTest, ADiskTooSmallForTheBootstrapArchiveFallsBackToFileByFileSync) {
  core::Json m = Manifest();
  // The content is not a zip file, so an attempt to fetch and unpack it could not succeed.
  m["bootstrap"] = AddFile("bootstrap/base.zip", "never fetched");
  Publish("main", m);
  auto o = Opts();
  // Reports a full disk. The runtime and the files are still installed, so here the figure decides
  // about the bootstrap archive and does not stop the launch.
  o.free_bytes = [](const fs::path&) -> core::Result<int64_t> { return 0; };
  launcher::Service svc(o);
  ASSERT_TRUE(svc.LaunchWithEvents({}, "main", "player", Launch()).has_value());
  // The bootstrap stage is announced before the lack of room is found, and the launch then moves
  // on to files without announcing another scan.
  EXPECT_EQ(Stages(), (std::vector<std::string>{"manifest", "java", "scan", "bootstrap", "files", "cleanup", "classpath",
                                                "launch"}));
  EXPECT_EQ(core::ReadFile(Root() / "config/c.txt").value(), std::string(5000, 'c'));
  EXPECT_EQ(LogLines("no room for the bootstrap archive, fetching files one by one").size(), 1u);
  AwaitGameEnd();
}

TEST_F(LaunchTest, OnlineModeHandsTheSessionToTheGameAndReportsItsEnd) {
  Publish("main", Manifest("tavrolin_online"));
  // Makes the script exit with status 1. The file can be put into the game root before the install
  // because mods is the sole managed directory, so the cleanup leaves it alone.
  ASSERT_TRUE(core::WriteFileAtomic(Root() / "exit-code", "1"));
  ::setenv("TAVROLIN_LAUNCH_USERNAME", "from-launcher-env", 1);
  std::atomic<int> started_pid{0}, exits{0};
  std::mutex mu;
  std::optional<core::Error> exit_error;
  uint64_t prepared_sequence = 0;
  auto prepare = [&](const launcher::Manifest& m) -> core::Result<std::shared_ptr<launcher::ProcessLaunchContext>> {
    prepared_sequence = m.sequence;
    auto c = std::make_shared<launcher::ProcessLaunchContext>();
    // The user name variable is in lower case here, while the launcher's own environment holds it
    // in upper case with another value. The game must see this one and not both.
    c->environment = {{"TAVROLIN_LAUNCH_PRIVATE_KEY", "pk"}, {"TAVROLIN_LAUNCH_SESSION_ID", "ls_1"},
                      {"TAVROLIN_LAUNCH_SERVER_CODE", "main"}, {"tavrolin_launch_username", "player"},
                      {"TAVROLIN_LAUNCH_CLIENT_IP", "127.0.0.1"}};
    c->access_token = "dnl_token";
    c->minecraft_uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    c->auth_mode = "tavrolin_online";
    // Nothing has to listen at these addresses, as the script merely records its arguments. They
    // need to be well formed and outside the denied domains.
    c->session_host = "http://127.0.0.1:1/api/v1/minecraft/sessionserver";
    c->services_host = "http://127.0.0.1:1/api/v1/minecraft/services";
    c->profiles_host = "http://127.0.0.1:1/api/v1/minecraft/profiles";
    c->on_started = [&](int pid) { started_pid = pid; };
    // The error is stored before the counter goes up, both under mu, so a test that sees exits
    // above 0 finds exit_error already set.
    c->on_exit = [&](const std::optional<core::Error>& err) {
      std::lock_guard lock(mu);
      exit_error = err;
      ++exits;
    };
    return c;
  };
  launcher::Service svc(Opts());
  auto st = svc.LaunchWithEvents({}, "main", "player", Launch(prepare));
  ::unsetenv("TAVROLIN_LAUNCH_USERNAME");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(prepared_sequence, 7u);
  EXPECT_GT(started_pid.load(), 0);
  AwaitGameEnd();
  // The lease can be free before the exit callback has run, so the callback gets a wait of its
  // own, up to about 3 seconds.
  for (int i = 0; i < 300 && exits == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(exits.load(), 1);
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(exit_error.has_value());
    EXPECT_EQ(exit_error->Message(), "exit status 1");
  }
  const auto args = GameArgs();
  EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
            (std::vector<std::string>{"--accessToken", "dnl_token", "--uuid", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}));
  // The token and the authentication endpoints reached the game through its argument file; its
  // command line, which every local user can read, holds only the Java launcher and "@file".
  const std::string cmdline = CommandLine();
  EXPECT_EQ(cmdline.find("dnl_token"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("sessionserver"), std::string::npos) << cmdline;
  // The script turned the NUL bytes between arguments into newlines, so "\n@" means that an
  // argument begins with "@", not that the sign occurs somewhere inside one.
  EXPECT_NE(cmdline.find("\n@" + launcher::ArgFileDir(data_.path()).string() + "/args-"), std::string::npos) << cmdline;
  EXPECT_TRUE(fs::is_empty(launcher::ArgFileDir(data_.path()))) << "the file outlived the start";
  const std::string env = core::ReadFile(Root() / "game-env.txt").value();
  EXPECT_NE(env.find("tavrolin_launch_username=player\n"), std::string::npos);
  EXPECT_EQ(env.find("from-launcher-env"), std::string::npos);  // replaced, whatever its case
  EXPECT_NE(env.find("TAVROLIN_LAUNCH_PRIVATE_KEY=pk\n"), std::string::npos);
  const auto exited = LogLines("Minecraft process exited with error");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_NE(exited[0].find("exit_code=1"), std::string::npos);
  EXPECT_NE(exited[0].find("success=false"), std::string::npos);
  // The start record names the variables, never their values; the token is redacted.
  const auto requested = LogLines("Minecraft process start requested");
  ASSERT_EQ(requested.size(), 1u);
  // The context gave the private key first; the record lists the names sorted, which puts
  // CLIENT_IP right before PRIVATE_KEY.
  EXPECT_NE(requested[0].find("TAVROLIN_LAUNCH_CLIENT_IP,TAVROLIN_LAUNCH_PRIVATE_KEY"), std::string::npos);
  EXPECT_EQ(LogText().find("=pk"), std::string::npos);
  // The game printed its arguments: the game log has the token replaced.
  const std::string game_log = AwaitGameLog();
  // The neighbours are matched too: the token alone is replaced, and the option before it and the
  // one after it stay readable.
  EXPECT_NE(game_log.find("--accessToken <redacted> --uuid"), std::string::npos) << game_log;
  EXPECT_EQ(game_log.find("dnl_token"), std::string::npos);
}

TEST_F(LaunchTest, TheGameKeepsOnlyItsStandardStreamsAndTheLease) {
  // Descriptors of the launcher's own that a library opened without close-on-exec; the content
  // downloads also leave the HTTP client's kept-alive connections open.
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  const int urandom = ::open("/dev/urandom", O_RDONLY);
  ASSERT_GE(socket, 0);
  Publish("main", Manifest());
  launcher::Service svc(Opts());
  ASSERT_TRUE(svc.LaunchWithEvents({}, "main", "player", Launch()).has_value());
  AwaitGameEnd();
  ::close(socket);
  ::close(urandom);
  std::map<int, std::string> fds;
  const std::string listing = core::ReadFile(Root() / "game-fds.txt").value_or("");
  for (size_t pos = 0, end; pos < listing.size(); pos = end + 1) {
    // find gives npos for a last line without a newline; min turns that into the end of the text,
    // so the line is still read and the loop then stops.
    end = std::min(listing.find('\n', pos), listing.size());
    const std::string line = listing.substr(pos, end - pos);
    const auto arrow = line.find(" -> ");
    // The "total" line that ls prints first has no arrow.
    if (arrow == std::string::npos) continue;
    const std::string target = line.substr(arrow + 4);
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;  // ls reading the directory
    // The number is the last word before the arrow. For a line ending in "10:00 3 -> /dev/null"
    // the substring is "3 -> /dev/null", and stoi stops after the 3.
    fds[std::stoi(line.substr(line.rfind(' ', arrow - 1) + 1))] = target;
  }
  // Standard input, output and error plus the lease make four.
  ASSERT_EQ(fds.size(), 4u) << listing;
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[1], (Root() / "game-fds.txt").string());  // where the listing went
  EXPECT_TRUE(fds[2].starts_with("pipe:")) << fds[2];
  // The number of the lease descriptor is not fixed, but the map is ordered, so it is the entry
  // after the three standard streams.
  EXPECT_EQ(std::prev(fds.end())->second, (data_ / "lock" / std::string(gameprocess::kLockFileName)).string());
}

TEST_F(LaunchTest, GameLogsArePrunedByTimeNotByName) {
  // Launch ids are random: here the names sort against their times (log-00 is the newest).
  const fs::path dir = data_ / "launcherdata/game-logs";
  fs::create_directories(dir);
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 24; ++i) {
    const fs::path log = dir / fmt::format("log-{:02d}.log", i);
    ASSERT_TRUE(core::WriteFileAtomic(log, "old game\n"));
    // Set after the write, which would otherwise leave the current time. log-00 becomes one hour
    // old and log-23 a full day, so pruning by name from the lowest up would remove the newest
    // logs first.
    fs::last_write_time(log, now - std::chrono::hours(i + 1));
  }
  Publish("main", Manifest());
  launcher::Service svc(Opts());
  ASSERT_TRUE(svc.LaunchWithEvents({}, "main", "player", Launch()).has_value());
  AwaitGameEnd();
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Leaves out the log of this launch, whose random id is not known in advance.
    if (e.path().filename().string().starts_with("log-")) kept.push_back(e.path().filename().string());
  }
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> newest;
  // The new log takes one of the places, so one fewer of the old ones survives. With kGameLogsKept
  // above 25 this list would name logs that were not created, as the loop above makes 24.
  for (int i = 0; i < launcher::kGameLogsKept - 1; ++i) newest.push_back(fmt::format("log-{:02d}.log", i));
  EXPECT_EQ(kept, newest);  // with the new log, kGameLogsKept in all
}

TEST_F(LaunchTest, ADataRootHoldingTheClassPathSeparatorIsRefusedBeforeTheGameStarts) {
  Publish("main", Manifest());
  auto o = Opts();
  // A colon is legal in a Linux path but separates class path entries, so /x/games:1/main/a.jar
  // would be read as two paths.
  o.data_root = data_ / "games:1";
  launcher::Service svc(o);
  auto st = svc.LaunchWithEvents({}, "main", "player", Launch());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the game directory " + (data_ / "games:1/main").string() +
                                      " contains \":\", which Java cannot take in its class path; choose a data "
                                      "directory without it");
  // The refusal comes at the classpath stage, after the files have been installed, and the launch
  // stage is not announced.
  EXPECT_EQ(Stages().back(), "classpath");
  EXPECT_FALSE(fs::exists(data_ / "games:1/main/game-args.txt"));
}

TEST_F(LaunchTest, TheConsoleLearnsHowTheGameEndedAndOfTheCrashReportItWrote) {
  Publish("main", Manifest());
  // An earlier report lies there before the launch. The console must name the one written during
  // this run, not just any file in the directory.
  ASSERT_TRUE(core::WriteFileAtomic(Root() / "crash-reports/crash-old-client.txt", "an earlier crash"));
  ASSERT_TRUE(core::WriteFileAtomic(Root() / "crash", ""));
  ASSERT_TRUE(core::WriteFileAtomic(Root() / "exit-code", "255"));
  auto opts = Launch();
  opts.console = std::make_shared<gameconsole::Console>("game-1", "main", gameconsole::Limits{}, nullptr);
  launcher::Service svc(Opts());
  ASSERT_TRUE(svc.LaunchWithEvents({}, "main", "player", opts).has_value());
  AwaitGameEnd();
  // The exit reaches the console separately from the release of the lease that AwaitGameEnd
  // watches.
  for (int i = 0; i < 300 && !opts.console->Exited(); ++i) std::this_thread::sleep_for(10ms);
  const auto exit = opts.console->Exited();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 255);
  // The script ended through exit, so the code is 255 and no signal is reported.
  EXPECT_EQ(exit->signal, 0);
  EXPECT_GT(exit->duration_ms, 0);
  EXPECT_EQ(exit->crash_report, "crash-new-client.txt");
  EXPECT_EQ(exit->crash_report_path, Root() / "crash-reports/crash-new-client.txt");
  EXPECT_EQ(opts.console->LogPath().parent_path(), data_ / "launcherdata/game-logs");
  auto tail = opts.console->Tail(3);
  // Sorted, the lines are in the fixed order "arguments", "started", "warning", which the checks
  // by index rely on.
  std::sort(tail.begin(), tail.end());  // two streams: the order between them is not kept
  ASSERT_EQ(tail.size(), 3u);
  EXPECT_TRUE(tail[0].starts_with("game arguments: -Xms1024M ")) << tail[0];
  EXPECT_EQ(tail[1], "game started");
  EXPECT_EQ(tail[2], "game warning");
  // The console hears of the end before the log line is written.
  for (int i = 0; i < 300 && LogLines("Minecraft process exited").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(LogLines("crash_report=crash-new-client.txt").size(), 1u);
}

TEST_F(LaunchTest, FailuresAfterPreparationCallOnExitOnce) {
  struct Case {
    const char* name;
    std::string mode;
    bool with_prepare;
    // Spoils one field of an otherwise valid context. It is called just when with_prepare is set,
    // so the cases without a provider can leave it null.
    std::function<void(launcher::ProcessLaunchContext&)> edit;
    bool hold_lease;
    std::string error;
    // It is 1 where a context was handed over and 0 where none was made. Whoever prepared a
    // session thus hears of its end even if the game did not start.
    int exits;  // OnExit calls
  };
  const auto valid = [](launcher::ProcessLaunchContext&) {};
  const Case cases[] = {
      {"no provider", "tavrolin_online", false, nullptr, false,
       "prepare Minecraft authentication: launch context provider is not configured", 0},
      {"bad uuid", "tavrolin_online", true, [](auto& c) { c.minecraft_uuid = "nope"; }, false,
       "build Minecraft launch arguments: Tavrolin Minecraft UUID is invalid", 1},
      {"vendor host", "tavrolin_online", true, [](auto& c) { c.session_host = "https://sessionserver.mojang.com/x"; }, false,
       "build Minecraft launch arguments: Tavrolin authentication session host points to a Mojang/Microsoft host", 1},
      {"game already running", "tavrolin_online", true, valid, true, "Minecraft client is already running", 1},
      {"game already running, no session", "none", false, nullptr, true, "Minecraft client is already running", 0},
  };
  uint64_t sequence = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Publish("main", Manifest(c.mode, sequence++));  // each release is newer than the one installed
    std::atomic<int> exits{0};
    std::atomic<int> starts{0};
    // Stays empty when the case has no provider. That is an error in online mode, while mode
    // "none" gets as far as the lease check without it.
    launcher::PrepareProcessFn prepare;
    if (c.with_prepare) {
      prepare = [&](const launcher::Manifest&) -> core::Result<std::shared_ptr<launcher::ProcessLaunchContext>> {
        auto ctx = std::make_shared<launcher::ProcessLaunchContext>();
        ctx->environment = {{"TAVROLIN_LAUNCH_PRIVATE_KEY", "pk"}, {"TAVROLIN_LAUNCH_SESSION_ID", "ls_1"},
                            {"TAVROLIN_LAUNCH_SERVER_CODE", "main"}, {"TAVROLIN_LAUNCH_USERNAME", "player"},
                            {"TAVROLIN_LAUNCH_CLIENT_IP", "127.0.0.1"}};
        ctx->access_token = "t";
        ctx->minecraft_uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
        ctx->auth_mode = "tavrolin_online";
        ctx->session_host = ctx->services_host = ctx->profiles_host = "https://auth.example.net/x";
        c.edit(*ctx);
        ctx->on_started = [&](int) { ++starts; };
        ctx->on_exit = [&](const std::optional<core::Error>& e) {
          EXPECT_TRUE(e.has_value());
          ++exits;
        };
        return ctx;
      };
    }
    // Declared inside the loop, so the lease is released at the end of each round and does not
    // block the next case.
    std::unique_ptr<gameprocess::Lease> held;
    if (c.hold_lease) held = gameprocess::Acquire(data_ / "lock").value();
    launcher::Service svc(Opts());
    auto st = svc.LaunchWithEvents({}, "main", "player", Launch(prepare));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(exits.load(), c.exits);
    // No start is reported in any case, so a context can receive on_exit without an earlier
    // on_started.
    EXPECT_EQ(starts.load(), 0);
    EXPECT_FALSE(fs::exists(Root() / "game-args.txt"));
    EXPECT_EQ(Stages().back(), "launch");
  }
}

// A runtime that fails to start (not executable, not a program) is checked against its record,
// installed again and started once more; the failed start still ends its launch context.
TEST_F(LaunchTest, ARuntimeThatFailsToStartIsReinstalledAndStartedAgain) {
  Publish("main", Manifest("tavrolin_online"));
  // Where the first launch below installs the script, and the file that each case damages.
  const fs::path java = data_.path() / "runtime/main/bin/java";
  struct Case {
    const char* name;
    // Each damage leaves the path in place, so the runtime still looks installed and the fault
    // shows when the program is started. Emptying the file keeps its execute bits, which is why
    // that case fails with ENOEXEC and not EACCES.
    std::function<void()> damage;
  } cases[] = {
      {"not executable (EACCES)", [&] { fs::permissions(java, fs::perms::owner_read | fs::perms::owner_write); }},
      {"not a program (ENOEXEC)", [&] { ASSERT_TRUE(core::WriteFileAtomic(java, "garbage", {.mode = 0755})); }},
      {"emptied (ENOEXEC)", [&] { fs::resize_file(java, 0); }},
  };
  launcher::Service svc(Opts());
  std::atomic<int> prepared{0}, started{0}, exits{0};
  auto prepare = [&](const launcher::Manifest&) -> core::Result<std::shared_ptr<launcher::ProcessLaunchContext>> {
    ++prepared;
    auto c = std::make_shared<launcher::ProcessLaunchContext>();
    c->environment = {{"TAVROLIN_LAUNCH_PRIVATE_KEY", "pk"}, {"TAVROLIN_LAUNCH_SESSION_ID", "ls_1"},
                      {"TAVROLIN_LAUNCH_SERVER_CODE", "main"}, {"TAVROLIN_LAUNCH_USERNAME", "player"},
                      {"TAVROLIN_LAUNCH_CLIENT_IP", "127.0.0.1"}};
    c->access_token = "t";
    c->minecraft_uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    c->auth_mode = "tavrolin_online";
    c->session_host = c->services_host = c->profiles_host = "https://auth.example.net/x";
    c->on_started = [&](int) { ++started; };
    c->on_exit = [&](const std::optional<core::Error>&) { ++exits; };
    return c;
  };
  ASSERT_TRUE(svc.LaunchWithEvents({}, "main", "player", Launch(prepare)).has_value());
  AwaitGameEnd();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Waits until each context from the previous launch has ended. A late on_exit after the reset
    // would otherwise count towards the next case.
    for (int i = 0; i < 300 && exits < prepared; ++i) std::this_thread::sleep_for(10ms);
    prepared = started = exits = 0;
    fs::remove(Root() / "game-args.txt");
    fs::remove(Root() / "game-env.txt");
    {
      std::lock_guard lock(events_mu_);
      events_.clear();
    }
    c.damage();
    auto st = svc.LaunchWithEvents({}, "main", "player", Launch(prepare));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    AwaitGameEnd();
    EXPECT_EQ(::access(java.c_str(), X_OK), 0);
    EXPECT_EQ(prepared.load(), 2);  // a fresh launch context for the second start
    EXPECT_EQ(started.load(), 1);
    for (int i = 0; i < 300 && exits < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(exits.load(), 2);  // the failed start and the game's end
    // The repair repeats java and launch alone; the game files and the class path from the first
    // pass are used again.
    EXPECT_EQ(Stages(), (std::vector<std::string>{"manifest", "java", "scan", "files", "cleanup", "classpath", "launch",
                                                  "java", "launch"}));
  }
}

TEST_F(LaunchTest, CancellationDuringTheFileStage) {
  Publish("main", Manifest());
  std::stop_source stop;
  auto opts = Launch();
  // A copy of the recording callback, taken before it is replaced. The wrapper records the event
  // first and then requests the stop, so "files" is in the list when the launch breaks off.
  auto emit = opts.emit;
  opts.emit = [&](std::string_view name, const core::Json& payload) {
    emit(name, payload);
    if (name == "launch:stage" && payload["stage"] == "files") stop.request_stop();
  };
  launcher::Service svc(Opts());
  auto st = svc.LaunchWithEvents(stop.get_token(), "main", "player", opts);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kCancelled)) << st.error().Message();
  EXPECT_EQ(Stages().back(), "files");
  EXPECT_FALSE(fs::exists(Root() / "game-args.txt"));
  // Nothing half-written is left in the game root.
  for (const auto& e : fs::recursive_directory_iterator(Root())) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.find(".part") != std::string::npos || name.find(".tmp") != std::string::npos) << e.path();
  }
}

// The name from the context is trimmed, then compared without regard to case, so the launcher's
// upper-case entry is dropped. The remaining entries keep their order and the context's own follow
// sorted by name, which puts B first although it was given second.
TEST(LaunchEnvironment, ContextReplacesLauncherVariablesOfAnyCase) {
  const auto env = launcher::detail::MergeProcessEnvironment(
      {"PATH=/bin", "TAVROLIN_LAUNCH_USERNAME=old", "HOME=/h"}, {{" tavrolin_launch_username ", "new"}, {"B", "2"}});
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "HOME=/h", "B=2", "tavrolin_launch_username=new"}));
}

}  // namespace
