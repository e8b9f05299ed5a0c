// The application object's launch operations with a real launch workflow (see launch_fixture.h).
#include <zip.h>

#include <cstdio>

#include "app/launch_fixture.h"
#include "support/own_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::AppLaunchTest;
using testsupport::kLaunchToken;

TEST_F(AppLaunchTest, BehaviourCloseHidesThenQuitsWhenTheGameEnds) {
  MakeApp("close");
  LaunchHeld();
  auto state = app_->GetMinecraftProcessState();
  EXPECT_TRUE(state.running);
  EXPECT_FALSE(state.external);
  EXPECT_GT(state.pid, 0);
  EXPECT_EQ(state.server_code, "main");
  EXPECT_EQ(state.behavior, "close");
  EXPECT_EQ(state.started_at.size(), 20u);
  ASSERT_NE(Find(app::events::kMinecraftStarted), nullptr);
  EXPECT_EQ(Find(app::events::kMinecraftStarted)->payload->at("behavior"), "close");
  EXPECT_EQ(shell_.Operations(), (std::vector<std::string>{"hide"}));

  // A second launch and client maintenance are refused while the game runs.
  EXPECT_EQ(app_->LaunchMinecraft("main").error().Message(), "Minecraft client is already running");
  EXPECT_EQ(app_->VerifyMinecraftClient("main").error().Message(), "Minecraft client is already running");
  EXPECT_EQ(app_->CancelMinecraftLaunch().error().Message(), "no active launch");
  // Closing the window keeps the launcher alive, hidden, until the game ends.
  EXPECT_TRUE(app_->BeforeClose(shell_));
  EXPECT_EQ(Ends(), 0);

  fs::remove(data_ / "main/hold");
  ASSERT_TRUE(Eventually([&] { return Find(app::events::kMinecraftExited) != nullptr; }));
  ASSERT_TRUE(Eventually([&] { return shell_.Operations().back() == "quit"; }));
  EXPECT_EQ(Ends(), 1);  // the session was closed before quitting
  EXPECT_FALSE(app_->GetMinecraftProcessState().running);
  EXPECT_FALSE(app_->BeforeClose(shell_));
}

TEST_F(AppLaunchTest, TrayWithoutATrayFallsBackToDefault) {
  MakeApp("tray");
  LaunchHeld();
  EXPECT_EQ(Find(app::events::kMinecraftStarted)->payload->at("behavior"), "tray");
  EXPECT_EQ(app_->GetMinecraftProcessState().behavior, "default");
  EXPECT_TRUE(shell_.Operations().empty());  // the window stays visible
  fs::remove(data_ / "main/hold");
  ASSERT_TRUE(Eventually([&] { return Ends() == 1; }));
  EXPECT_TRUE(std::find(shell_.Operations().begin(), shell_.Operations().end(), "quit") == shell_.Operations().end());
}

// The game's launch session lives in the launcher: closing the window must not end it. The launcher
// stays without a window, renewing the session, and quits once the game has ended.
TEST_F(AppLaunchTest, ClosingTheWindowWhileTheGameRunsKeepsItsSessionRenewedUntilTheGameEnds) {
  for (const std::string behavior : {"default", "tray"}) {  // "tray" without a tray host acts as "default"
    SCOPED_TRACE(behavior);
    RenewEvery(20ms);
    MakeApp(behavior);
    LaunchHeld();
    const auto renewals = [&] {
      std::lock_guard lock(mu_);
      return std::count(session_calls_.begin(), session_calls_.end(), "renew");
    };
    EXPECT_TRUE(app_->BeforeClose(shell_));
    EXPECT_EQ(shell_.Operations().back(), "hide");
    const auto at_close = renewals();
    ASSERT_TRUE(Eventually([&] { return renewals() >= at_close + 3; })) << "renewals stopped with the window";
    EXPECT_EQ(Ends(), 0);
    EXPECT_TRUE(app_->BeforeClose(shell_));  // asked again while hidden: still kept
    fs::remove(data_ / "main/hold");
    ASSERT_TRUE(Eventually([&] { return !shell_.Operations().empty() && shell_.Operations().back() == "quit"; }));
    EXPECT_EQ(Ends(), 1);  // ended once, by the game's end
    app_->Shutdown(shell_);
    app_.reset();
    shell_.Clear();
    std::lock_guard lock(mu_);
    session_calls_.clear();
  }
}

TEST_F(AppLaunchTest, OneOperationAtATimeAndAGameOfAnotherInstanceBlocksEverything) {
  MakeApp("default");
  // A stalled manifest keeps the first launch busy.
  std::atomic<bool> release{false};
  server_.Stop();
  testsupport::FakeServer slow;
  slow.http().Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(5ms);
    res.status = 503;
  });
  slow.Start();
  app_ = NewAppWithContentAt(slow.Base(), shell_);

  ASSERT_TRUE(app_->LaunchMinecraft("main"));
  EXPECT_EQ(app_->LaunchMinecraft("main").error().Message(), "launch already in progress");
  EXPECT_EQ(app_->VerifyMinecraftClient("main").error().Message(), "launcher operation already in progress");
  EXPECT_EQ(app_->RepairMinecraftClient("main").status.error().Message(), "launcher operation already in progress");
  release = true;
  app_->WaitForLaunchTask();
  // The failure names the stage that failed and the error's kind beside the message.
  const auto* failed = Find(app::events::kLaunchError);
  ASSERT_NE(failed, nullptr);
  ASSERT_TRUE(failed->payload && failed->payload->is_object()) << failed->payload.value_or(nullptr).dump();
  EXPECT_EQ(failed->payload->value("code", ""), "launch.error.manifest") << failed->payload->dump();
  EXPECT_FALSE(failed->payload->value("message", "").empty());
  EXPECT_FALSE(failed->payload->value("kind", "").empty());

  // Another launcher instance's game: seen as external; launch and repair are refused.
  auto other = gameprocess::Acquire(data_ / "lock");
  ASSERT_TRUE(other);
  const auto state = app_->GetMinecraftProcessState();
  EXPECT_TRUE(state.running && state.external);
  EXPECT_EQ(state.pid, 0);
  EXPECT_EQ(app::ToJson(state), (core::Json{{"running", true}, {"pid", 0}, {"server_code", ""},
                                            {"behavior", "default"}, {"external", true}}));
  EXPECT_EQ(app_->LaunchMinecraft("main").error().Message(), "Minecraft client is already running");
  EXPECT_EQ(app_->RepairMinecraftClient("main").status.error().Message(), "Minecraft client is already running");
  ASSERT_TRUE((*other)->Release());
  EXPECT_FALSE(app_->GetMinecraftProcessState().running);
}

// A launch stopped by the player, or by the launcher quitting, ends with "launch:cancelled" and no
// error; quitting does not wait for the manifest that never comes.
TEST_F(AppLaunchTest, ACancelledLaunchSaysSoWhetherThePlayerOrTheQuitCancelledIt) {
  for (const bool by_quit : {false, true}) {
    SCOPED_TRACE(by_quit ? "the launcher quits" : "the player cancels");
    std::atomic<bool> release{false};
    std::atomic<int> asked{0};
    testsupport::FakeServer slow;
    slow.http().Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
      ++asked;
      for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(5ms);
      res.status = 503;
    });
    slow.Start();
    shell::HeadlessShell shell;
    const auto find = [&](std::string_view name) -> std::optional<core::Json> {
      for (const auto& e : shell.Events()) {
        if (e.name == name) return e.payload.value_or(nullptr);
      }
      return std::nullopt;
    };
    app_ = NewAppWithContentAt(slow.Base(), shell);

    ASSERT_TRUE(app_->LaunchMinecraft("main"));
    ASSERT_TRUE(Eventually([&] { return asked.load() > 0; }));
    if (by_quit) {
      app::ShellOptions(*app_, data_ / "webview", false).on_stopping();
    } else {
      ASSERT_TRUE(app_->CancelMinecraftLaunch());
    }
    ASSERT_TRUE(Eventually([&] { return find(app::events::kLaunchCancelled).has_value(); }));
    EXPECT_EQ(*find(app::events::kLaunchCancelled), core::Json("Скачивание отменено"));
    EXPECT_FALSE(find(app::events::kLaunchError).has_value());
    release = true;
    app_->WaitForLaunchTask();
    app_->Shutdown(shell);
    app_.reset();
  }
}

// One entry of a ZIP archive, or nothing.
std::optional<std::string> ZipEntry(const fs::path& archive, const std::string& name) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!z) return std::nullopt;
  std::optional<std::string> out;
  zip_stat_t st;
  if (zip_stat(z, name.c_str(), 0, &st) == 0) {
    zip_file_t* f = zip_fopen(z, name.c_str(), 0);
    std::string data(st.size, '\0');
    if (f && zip_fread(f, data.data(), st.size) == zip_int64_t(st.size)) out = data;
    if (f) zip_fclose(f);
  }
  zip_close(z);
  return out;
}

// The game's output reaches the page as console batches and through GetMinecraftConsole, and its
// log reaches the diagnostics export, with the launch token the game printed replaced everywhere.
TEST_F(AppLaunchTest, TheConsoleCarriesTheGameOutputWithoutItsTokenToThePageAndTheExport) {
  MakeApp("default");
  EXPECT_TRUE(app_->GetMinecraftConsole().is_null());  // no game yet
  EXPECT_EQ(app_->OpenMinecraftGameLog().error().Message(), "no game log to open");
  ASSERT_TRUE(core::WriteFileAtomic(data_ / "main/exit-code", "3"));
  LaunchHeld();
  const auto console_text = [&] {
    std::string all;
    for (const auto& e : shell_.Events()) {
      if (e.name != app::events::kMinecraftConsole) continue;
      for (const auto& l : (*e.payload)["lines"]) all += l["text"].get<std::string>() + "\n";
    }
    return all;
  };
  // While the game runs.
  ASSERT_TRUE(Eventually([&] { return console_text().find("something went wrong") != std::string::npos; }));
  core::Json ring = app_->GetMinecraftConsole();
  EXPECT_EQ(ring["running"], true);
  EXPECT_EQ(ring["serverCode"], "main");
  EXPECT_EQ(ring["lines"].size(), 2u);
  ASSERT_TRUE(app_->OpenMinecraftGameLog());

  fs::remove(data_ / "main/hold");
  ASSERT_TRUE(Eventually([&] { return Find(app::events::kMinecraftExited) != nullptr; }));
  const core::Json exited = *Find(app::events::kMinecraftExited)->payload;
  EXPECT_EQ(exited["running"], false);  // the state's own members stay
  EXPECT_EQ(exited["exitCode"], 3);
  EXPECT_EQ(exited["signal"], 0);
  EXPECT_FALSE(exited.contains("signalName"));
  EXPECT_GT(exited["durationMs"].get<int64_t>(), 0);
  EXPECT_FALSE(exited.contains("crashReport"));
  const std::string log_name = exited["logName"].get<std::string>();
  ASSERT_TRUE(log_name.ends_with(".log")) << log_name;
  ring = app_->GetMinecraftConsole();
  EXPECT_EQ(ring["running"], false);
  EXPECT_EQ(ring["exit"]["exitCode"], 3);
  EXPECT_EQ(app_->OpenMinecraftCrashReport().error().Message(), "the last game wrote no crash report");
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(opened_files_.size(), 1u);
    EXPECT_EQ(opened_files_[0], data_ / "launcherdata/game-logs" / log_name);
  }

  // The game printed its arguments; the token is nowhere the page or the export can see.
  EXPECT_NE(console_text().find("--accessToken <redacted> --uuid"), std::string::npos) << console_text();
  EXPECT_EQ(core::DumpCompact(ring).find(kLaunchToken), std::string::npos);
  for (const auto& e : shell_.Events()) {
    EXPECT_EQ(core::DumpCompact(e.payload.value_or(nullptr)).find(kLaunchToken), std::string::npos) << e.name;
  }
  auto exported = app_->ExportDiagnostics();
  ASSERT_TRUE(exported) << exported.error().Message();
  const auto game_log = ZipEntry(exported->path, "game/" + log_name);
  ASSERT_TRUE(game_log.has_value());
  EXPECT_NE(game_log->find("--accessToken <redacted>"), std::string::npos) << *game_log;
  EXPECT_EQ(game_log->find(kLaunchToken), std::string::npos);
  const auto meta = core::ParseJson(ZipEntry(exported->path, "metadata.json").value_or("{}")).value();
  EXPECT_EQ(meta["gameLog"], log_name);
}

// A shell that only counts the console batches and when they came (the headless shell would keep
// every payload, and its memory would hide the launcher's).
class CountingShell final : public shell::Context {
 public:
  void Show() override {}
  void Hide() override {}
  void Minimise() override {}
  void Unminimise() override {}
  void Maximise() override {}
  void Unmaximise() override {}
  bool IsMaximised() override { return false; }
  void SetSize(int, int) override {}
  void Centre() override {}
  void SetAlwaysOnTop(bool) override {}
  void Quit() override {}
  core::Status OpenURL(std::string_view) override { return core::Ok(); }
  core::Result<std::string> ChooseDirectory(std::string_view, const fs::path&) override { return std::string(); }
  void Emit(std::string_view event, std::optional<core::Json> payload) override {
    const std::string text = core::DumpCompact(payload.value_or(nullptr));  // what the page would be sent
    std::lock_guard lock(mu);
    if (event == app::events::kMinecraftExited) exited = true;
    if (event != app::events::kMinecraftConsole) return;
    times.push_back(std::chrono::steady_clock::now());
    lines += (*payload)["lines"].size() + (*payload)["skipped"].get<uint64_t>();
    largest = std::max(largest, text.size());
  }

  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> times;
  uint64_t lines = 0;
  size_t largest = 0;
  bool exited = false;
};

constexpr int64_t kBurstBytes = int64_t(50) << 20;

// Runs in a fresh process (started by the test below), so that the peak it reports is the burst's.
TEST_F(AppLaunchTest, DISABLED_BurstChild) {
  CountingShell shell;
  MakeApp("default", &shell);
  ASSERT_TRUE(core::WriteFileAtomic(data_ / "main/burst", std::to_string(kBurstBytes)));
  ASSERT_TRUE(core::WriteFileAtomic(data_ / "main/hold", ""));
  ASSERT_TRUE(app_->LaunchMinecraft("main"));
  app_->WaitForLaunchTask();
  ASSERT_TRUE(app_->GetMinecraftProcessState().running);
  const long before = testsupport::OwnPeakKiB();
  const auto start = std::chrono::steady_clock::now();
  fs::remove(data_ / "main/hold");
  const auto exited = [&] {
    std::lock_guard lock(shell.mu);
    return shell.exited;
  };
  for (int i = 0; i < 12000 && !exited(); ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lock(shell.mu);
  ASSERT_TRUE(shell.exited);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The most batches within any one second, and the shortest gap between two.
  size_t most = 0;
  auto gap = std::chrono::steady_clock::duration::max();
  for (size_t i = 0; i < shell.times.size(); ++i) {
    size_t j = i;
    while (j < shell.times.size() && shell.times[j] - shell.times[i] < 1s) ++j;
    most = std::max(most, j - i);
    if (i > 0) gap = std::min(gap, shell.times[i] - shell.times[i - 1]);
  }
  std::printf("before_kib=%ld peak_kib=%ld batches=%zu most_per_second=%zu shortest_gap_ms=%lld lines=%llu "
              "largest_batch=%zu seconds=%.1f\n",
              before, testsupport::OwnPeakKiB(), shell.times.size(), most,
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(gap).count(),
              (unsigned long long)shell.lines, shell.largest, seconds);
  app_->Shutdown(shell);
  app_.reset();
}

// A game that prints 50 MB in a burst: the launcher keeps its memory bounded (the ring, a batch and
// the pipe, never the output), and the page gets at most ten batches a second.
TEST(GameOutputBurst, KeepsTheLauncherSmallAndThePageAtTenBatchesASecond) {
  const auto run = testsupport::RunThisBinary("AppLaunchTest.DISABLED_BurstChild");
  const std::string& text = run.out;
  const auto at = text.find("before_kib=");
  ASSERT_NE(at, std::string::npos) << text;
  long before = 0, peak = 0, gap_ms = 0;
  size_t batches = 0, most = 0, largest = 0;
  unsigned long long lines = 0;
  double seconds = 0;
  ASSERT_EQ(std::sscanf(text.c_str() + at,
                        "before_kib=%ld peak_kib=%ld batches=%zu most_per_second=%zu shortest_gap_ms=%ld lines=%llu "
                        "largest_batch=%zu seconds=%lf",
                        &before, &peak, &batches, &most, &gap_ms, &lines, &largest, &seconds),
            8)
      << text;
  std::printf("%s", text.substr(at, text.find('\n', at) - at + 1).c_str());
  EXPECT_TRUE(run.ok) << text;
  // Every line of the burst (the two before it and the 150 after it) reached the page or was
  // counted as skipped.
  constexpr int64_t kLine = 86;  // the stand-in's burst line with its line feed
  EXPECT_EQ(lines, uint64_t(kBurstBytes / kLine) + (kBurstBytes % kLine ? 1 : 0) + 2 + 150);
  EXPECT_GT(seconds, 1.5);  // long enough for the pace to show
  EXPECT_LE(most, 10u);
  EXPECT_GE(gap_ms, 100);
  EXPECT_LE(largest, size_t(512) << 10);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's shadow memory is no measure of the launcher
  EXPECT_LT(peak - before, 16 * 1024) << "the burst raised the peak resident size from " << before << " to " << peak
                                      << " KiB";
#endif
}

TEST_F(AppLaunchTest, RepairReportsProgressForItsServerOnly) {
  MakeApp("default");
  auto outcome = app_->RepairMinecraftClient(" MAIN ");
  ASSERT_TRUE(outcome.status) << outcome.status.error().Message();
  std::vector<core::Json> progress;
  for (const auto& e : shell_.Events()) {
    if (e.name == app::events::kRepairProgress) progress.push_back(*e.payload);
  }
  ASSERT_GE(progress.size(), 3u);
  for (const auto& p : progress) EXPECT_EQ(p["serverCode"], "main");
  EXPECT_EQ(progress.front()["progress"], 0);
  // Nothing was installed: the Java runtime (first) and the two client files.
  const core::Json& last = progress.back();
  EXPECT_EQ(last["progress"], 100);
  EXPECT_EQ(last["currentFile"], "");
  EXPECT_EQ(last["fileIndex"], 3);
  EXPECT_EQ(last["fileTotal"], 3);
  EXPECT_EQ(last["downloadedBytes"], last["totalBytes"]);
  EXPECT_GT(last["totalBytes"].get<int64_t>(), 6);  // the runtime's archive and 6 bytes of client files
  EXPECT_EQ(progress[1]["currentFile"], "runtime/main");
  EXPECT_EQ(progress.front()["code"], "client.repair.starting");
  EXPECT_EQ(progress[1]["code"], "client.repair.downloading");
  EXPECT_EQ(last["code"], "client.repair.finished");
  auto verified = app_->VerifyMinecraftClient("main");
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->healthy);
}

}  // namespace
