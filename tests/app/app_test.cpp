/*
 * Checks windows, settings, folders, frontend logging and shutdown on one app object per test,
 * called directly or through JSON messages. The shell records window operations and events,
 * FakeSystem records the requests to the operating system, and the log file is read back to check
 * what was reported. SetUp opens the logger before it builds the app, because records written
 * during construction are checked too. Window tests call Startup first, since without a shell the
 * app only logs a warning. The last tests need no fixture and cover the automation switch and the
 * embedded pictures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/events.h"
#include "core/fileio.h"
#include "launcherlog/launcherlog.h"
#include "shell/headless.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Records what the application object asks of the system.
struct FakeSystem {
  std::mutex mu;
  std::vector<std::string> calls;
  // This result and open_result are read when the callback runs, not when Deps is called. A test
  // can therefore change them after the app has been built.
  core::Status normalize_result = core::Ok();
  core::Status open_result = core::Ok();
  // Can be fulfilled once per test. A second request to disable resizing would throw from
  // set_value.
  std::promise<void> resize_disabled;

  // The callbacks hold a pointer to this object, so it must outlive each app built from it.
  app::Deps Deps() {
    app::Deps d;
    d.open_folder = [this](const fs::path& p) {
      Record("open " + p.string());
      return open_result;
    };
    d.normalize = [this](std::string_view title, int w, int h) {
      Record(fmt::format("normalize {} {}x{}", title, w, h));
      return normalize_result;
    };
    d.disable_manual_resize = [this](std::string_view title) {
      // The call is recorded before the promise is fulfilled, so a test that has waited for the
      // promise is sure to find the entry.
      Record(fmt::format("disable-resize {}", title));
      resize_disabled.set_value();
      return core::Ok();
    };
    d.new_tray = [](std::function<void()>) -> core::Result<std::unique_ptr<tray::Service>> {
      // The text is not arbitrary: the tray test expects it word for word in the log.
      return core::Fail(core::ErrorKind::kUnavailable, "no status notifier watcher on the session bus");
    };
    // 16384 MiB in bytes. The memory limits expected further down are based on this amount.
    d.physical_memory = [] { return core::Result<uint64_t>(uint64_t(16384) * 1048576); };
    return d;
  }
  // Takes the lock because the resize request arrives from a background thread while the test
  // thread may be reading the list.
  void Record(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debug records are dropped unless this is on, and the skipped tray is reported at that level
    // while NewApp runs.
    launcherlog::SetDebug(true);
    ASSERT_TRUE(launcherlog::Init(dir_.path()));
    app_ = app::NewApp(dir_.path(), true, sys_.Deps());
    bindings_ = app::Bindings(*app_);
  }
  void TearDown() override {
    // The app goes first, while the logger is still open and the shell still exists. Left to the
    // member order, shell_ would be destroyed before app_.
    app_.reset();
    launcherlog::Close();
    // The debug switch belongs to the whole process, so it is put back for the tests that follow.
    launcherlog::SetDebug(false);
  }
  // Reads the complete file anew on each call, and a missing file gives an empty list. This relies
  // on a record being in the file as soon as the logging call has returned.
  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    std::istringstream in(core::ReadFile(dir_ / "launcherdata/logs/launcher.log").value_or(""));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // A log line without the time and session prefix ("[WARN] [component] ...").
  static std::string Record(const std::string& line) {
    // Cuts everything before the first " [". If there is none, npos + 1 wraps to 0 and the line
    // stays whole.
    std::string rest = line.substr(line.find(" [") + 1);
    auto session = rest.find("[session=");
    // Removes the session field with its closing bracket and the space after it. In "[WARN]
    // [session=ab] [window] x" the field starts at 7 and its bracket is at 18, so 18 + 2 - 7 = 13
    // characters go and "[WARN] [window] x" remains.
    if (session != std::string::npos) rest.erase(session, rest.find("] ", session) + 2 - session);
    return rest;
  }
  std::vector<std::string> Records() {
    std::vector<std::string> out;
    for (const auto& l : LogLines()) out.push_back(Record(l));
    return out;
  }
  // The log line holding `needle`, without the time and session prefix.
  std::string LogLine(std::string_view needle) {
    // The oldest match wins, so a needle must be specific enough when similar records may come
    // earlier. No match gives an empty string, which tests use to check that a record exists.
    for (const auto& l : LogLines()) {
      if (l.find(needle) != std::string::npos) return Record(l);
    }
    return "";
  }
  shell::Outcome Call(std::string_view op, core::Json args = core::Json::array()) {
    core::Json msg{{"id", 1}, {"op", op}, {"args", std::move(args)}};
    return shell::HeadlessShell::Call(bindings_, msg.dump());
  }

  testsupport::TempDir dir_;
  FakeSystem sys_;
  std::unique_ptr<app::App> app_;
  shell::Bindings bindings_;
  shell::HeadlessShell shell_;
};

TEST_F(AppTest, VersionIsTheBuildVersion) {
  auto out = Call("GetLauncherVersion");
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.value, "1.0.31");
}

TEST_F(AppTest, WithoutATrayHostTheObjectRunsWithoutATray) {
  EXPECT_FALSE(app_->HasTray());
  EXPECT_EQ(LogLine("system tray initialization skipped"),
            "[DEBUG] [tray] system tray initialization skipped: no status notifier watcher on the session bus");
  // Restoring from the tray still shows the main window and tells the page.
  app_->Startup(shell_);
  app_->RestoreFromTray();
  // No "centre" appears because the native normalisation succeeded and has already placed the
  // window.
  EXPECT_EQ(shell_.Operations(), (std::vector<std::string>{"unminimise", "size 1010x650", "show"}));
  ASSERT_EQ(shell_.Events().size(), 1u);
  EXPECT_EQ(shell_.Events()[0].name, app::events::kRestoredFromTray);
  EXPECT_FALSE(shell_.Events()[0].payload.has_value());
}

TEST_F(AppTest, FixedWindowsShowAtTheirSizes) {
  app_->Startup(shell_);
  struct Case {
    const char* op;
    const char* size;
    const char* kind;
  };
  // Each operation has its own fixed size, which must reach both the shell and the native
  // normalisation.
  for (const Case& c : {Case{"ShowMainWindow", "1010x650", "main"}, Case{"ShowUpdateWindow", "314x112", "update"},
                        Case{"ShowInstallWindow", "660x500", "install"}}) {
    shell_.Clear();
    sys_.calls.clear();
    ASSERT_TRUE(Call(c.op).ok) << c.op;
    EXPECT_EQ(shell_.Operations(), (std::vector<std::string>{"unminimise", fmt::format("size {}", c.size), "show"}));
    EXPECT_EQ(sys_.Calls(), (std::vector<std::string>{fmt::format("normalize Tavrolin {}", c.size)}));
    // The log is not cleared between the cases. The window kind in the text keeps one case from
    // matching the record of another.
    EXPECT_NE(LogLine(fmt::format("{} window restored, DPI-normalized and centered", c.kind)), "") << c.kind;
  }
}

// Normalisation is an extra, not a condition for showing the window. When it fails, the shell
// centres the window between sizing and showing it, and the failure is only logged.
TEST_F(AppTest, FailedNormalisationCentresThroughTheShellAndStillShows) {
  app_->Startup(shell_);
  sys_.normalize_result = core::Fail(core::ErrorKind::kNotFound, "window \"Tavrolin\" not found");
  app_->ShowMainWindow();
  EXPECT_EQ(shell_.Operations(), (std::vector<std::string>{"unminimise", "size 1010x650", "centre", "show"}));
  EXPECT_EQ(LogLine("normalization failed"),
            "[ERROR] [window] native main window normalization failed: window \"Tavrolin\" not found");
}

// Without a shell nothing may be touched: neither a window operation nor a native call is made,
// and one warning is left in the log.
TEST_F(AppTest, WindowShowBeforeStartupOnlyWarns) {
  app_->ShowUpdateWindow();
  EXPECT_TRUE(shell_.Operations().empty());
  EXPECT_TRUE(sys_.Calls().empty());
  EXPECT_EQ(LogLine("show skipped"),
            "[WARN] [window] update window show skipped because application context is not ready");
}

TEST_F(AppTest, SavingSettingsAnnouncesTheNormalisedRecord) {
  app_->Startup(shell_);
  auto out = Call("SaveLauncherSettings",
                  core::Json::array({{{"theme", " Light "}, {"language", "EN"}, {"developerMode", true},
                                      {"gameLaunchBehavior", "sideways"}}}));
  ASSERT_TRUE(out.ok) << out.value;
  const core::Json expected = {{"theme", "light"}, {"language", "en"}, {"developerMode", true},
                               {"gameLaunchBehavior", "default"}};
  EXPECT_EQ(out.value, expected);
  auto events = shell_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "launcher:settings-changed");
  // The event must carry the cleaned record and not the input, so that listeners and the stored
  // settings agree.
  EXPECT_EQ(events[0].payload, expected);
  // Read back through a separate call, which shows that the cleaned values were kept and not
  // merely returned.
  EXPECT_EQ(Call("GetLauncherSettings").value, expected);

  shell_.Clear();
  out = Call("ResetLauncherSettings");
  ASSERT_TRUE(out.ok);
  const core::Json defaults = {{"theme", "dark"}, {"language", "ru"}, {"developerMode", false},
                               {"gameLaunchBehavior", "default"}};
  // Resetting answers and announces the full default record, so the page can apply it without
  // asking again.
  EXPECT_EQ(out.value, defaults);
  ASSERT_EQ(shell_.Events().size(), 1u);
  EXPECT_EQ(shell_.Events()[0].payload, defaults);
}

TEST_F(AppTest, FailedSettingsWritesAnnounceNothing) {
  // A data root that is a file: nothing can be written under it.
  const fs::path blocked = dir_ / "blocked";
  ASSERT_TRUE(core::WriteFileAtomic(blocked, "x"));
  // Building the app on an unusable root still works; the problem shows only when something is
  // written.
  auto other = app::NewApp(blocked, true, sys_.Deps());
  auto bindings = app::Bindings(*other);
  other->Startup(shell_);
  for (const char* op : {"SaveLauncherSettings", "ResetLauncherSettings"}) {
    // Saving takes one object and resetting takes nothing. With the wrong number of arguments the
    // call could fail before it ever reached the disk.
    core::Json args = std::string_view(op) == "SaveLauncherSettings" ? core::Json::array({core::Json::object()})
                                                                     : core::Json::array();
    auto out = shell::HeadlessShell::Call(bindings, core::Json{{"id", 1}, {"op", op}, {"args", args}}.dump());
    EXPECT_FALSE(out.ok) << op;
    // The prefix shows that the failure came from the settings storage and not from decoding the
    // message.
    EXPECT_TRUE(out.Message().find("launcher settings: ") != std::string::npos) << out.value;
  }
  EXPECT_TRUE(shell_.Events().empty());
  other->Shutdown(shell_);
}

TEST_F(AppTest, ClientSettingsAndMemoryLimitsForwardToTheSettingsService) {
  auto limits = Call("GetMemoryLimits");
  ASSERT_TRUE(limits.ok);
  // With 16384 MB in the machine, the recommended value equals half (8192) and the maximum three
  // quarters (12288).
  EXPECT_EQ(limits.value, (core::Json{{"totalMemoryMb", 16384}, {"recommendedMemoryMb", 8192},
                                      {"minimumMemoryMb", 2048}, {"maximumMemoryMb", 12288}, {"sliderStepMb", 256}}));
  auto saved = Call("SaveClientSettings",
                    core::Json::array({" Survival ", {{"memoryMb", 99999}, {"fullscreen", true}, {"autoConnect", false}}}));
  ASSERT_TRUE(saved.ok) << saved.value;
  // The request is adjusted, not refused: 99999 is lowered to the maximum of 12288, and " Survival
  // " is stored under "survival", the key used to read it back.
  EXPECT_EQ(saved.value, (core::Json{{"serverCode", "survival"}, {"memoryMb", 12288}, {"fullscreen", true},
                                     {"autoConnect", false}}));
  EXPECT_EQ(Call("GetClientSettings", core::Json::array({"survival"})).value, saved.value);
  auto bad = Call("GetClientSettings", core::Json::array({"no such"}));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.Message(), "invalid server code");
  EXPECT_EQ(bad.value["kind"], "invalid_argument");
  // A value out of range is corrected, but one of the wrong type is an error.
  auto wrong = Call("SaveClientSettings", core::Json::array({"survival", {{"memoryMb", "lots"}}}));
  EXPECT_FALSE(wrong.ok);
}

TEST_F(AppTest, FolderOperationsOpenTheirDirectoriesAndReturnFailures) {
  ASSERT_TRUE(Call("OpenLauncherLogsFolder").ok);
  ASSERT_TRUE(Call("OpenLauncherDataFolder").ok);
  EXPECT_EQ(sys_.Calls(), (std::vector<std::string>{"open " + (dir_ / "launcherdata/logs").string(),
                                                    "open " + (dir_ / "launcherdata").string()}));
  // Takes effect on the app that already exists, because the callback reads the field on every
  // call.
  sys_.open_result = core::Fail("start xdg-open: no such file or directory");
  auto out = Call("OpenLauncherDataFolder");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.Message(), "start xdg-open: no such file or directory");
  // The failure is reported twice, to the caller and in the log, where the path is added.
  EXPECT_EQ(LogLine("open launcher data directory failed"),
            fmt::format("[ERROR] [folder] open launcher data directory failed path={} "
                        "error=start xdg-open: no such file or directory",
                        (dir_ / "launcherdata").string()));
}

TEST_F(AppTest, DiagnosticsExportAnswersTheArchive) {
  auto out = Call("ExportDiagnostics");
  ASSERT_TRUE(out.ok) << out.value;
  const fs::path archive = out.value.at("path").get<std::string>();
  // The answer must name a file that really exists, in the diagnostics folder below the data root.
  EXPECT_TRUE(fs::exists(archive));
  EXPECT_EQ(archive.parent_path(), dir_ / "launcherdata/diagnostics");
  EXPECT_GT(out.value.at("fileCount").get<int64_t>(), 0);
  EXPECT_NE(LogLine("launcher diagnostics exported"), "");
}

// Level and component are trimmed and the level ignores case. An unknown level such as "trace"
// counts as info, "fatal" and "panic" share one level, and a blank component leaves plain
// "frontend" without a slash.
TEST_F(AppTest, FrontendRecordsGetTheirLevelAndComponent) {
  struct Case {
    const char* level;
    const char* component;
    const char* message;
    const char* expected;
  };
  const Case cases[] = {
      {"Warning", "ui", "m1", "[WARN] [frontend/ui] m1"},
      {"info", "   ", "m2", "[INFO] [frontend] m2"},
      {"trace", "", "m3", "[INFO] [frontend] m3"},
      {" ERROR ", " console ", "m4", "[ERROR] [frontend/console] m4"},
      {"fatal", "window", "m5", "[PANIC] [frontend/window] m5"},
      {"panic", "window", "m6", "[PANIC] [frontend/window] m6"},
      {"debug", "x", "m7", "[DEBUG] [frontend/x] m7"},
      {"warn", "x", "  m8  ", "[WARN] [frontend/x] m8"},
  };
  for (const auto& c : cases) {
    auto out = Call("LogFrontend", core::Json::array({{{"level", c.level}, {"component", c.component}, {"message", c.message}}}));
    ASSERT_TRUE(out.ok) << out.value;
  }
  // Whole records: a short message such as "m7" may also occur in other records (the temporary
  // directory's name in the logger's first record).
  const auto records = Records();
  for (const auto& c : cases) {
    // Exactly one match: the record must neither be missing nor be written twice.
    EXPECT_EQ(std::count(records.begin(), records.end(), std::string(c.expected)), 1) << c.expected;
  }
}

TEST_F(AppTest, LongFrontendTextsAreCutAndContextBecomesAField) {
  const std::string message(9000, 'm');
  const std::string stack(17000, 's');
  app_->LogFrontend({.level = "error",
                     .component = "promise",
                     .message = message,
                     .stack = stack,
                     .context = {{"filename", "app.js"}, {"line", 12}}});
  const std::string line = LogLine("[frontend/promise]");
  ASSERT_NE(line, "");
  // Of the 9000 characters 8000 remain, followed by an ellipsis. The next check makes sure that no
  // longer run of them appears elsewhere in the line.
  EXPECT_NE(line.find(" " + std::string(8000, 'm') + "… "), std::string::npos);
  EXPECT_EQ(line.find(std::string(8001, 'm')), std::string::npos);
  // The stack has its own, larger limit: 17000 characters are cut to 16000.
  EXPECT_NE(line.find("stack=" + std::string(16000, 's') + "…"), std::string::npos);
  // The context object becomes one quoted field with its entries written as key:value pairs.
  EXPECT_NE(line.find(R"(context="map[filename:app.js line:12]")"), std::string::npos);

  // A cut never ends inside a multi-byte character.
  std::string cyrillic;
  for (int i = 0; i < 4500; ++i) cyrillic += "ж";  // 9000 bytes, cut falls at a boundary
  // Each "ж" takes two bytes and now starts at an odd offset. The one at offset 7999 would be
  // split by a cut after 8000 bytes, so it has to go entirely: "x" plus 7998 bytes remain, 7999 in
  // all.
  cyrillic = "x" + cyrillic;                        // now the 8000th byte is inside a character
  app_->LogFrontend({.level = "info", .component = "cut", .message = cyrillic, .stack = ""});
  const std::string cut = LogLine("[frontend/cut]");
  EXPECT_NE(cut.find("x" + std::string(cyrillic.substr(1, 7998)) + "…"), std::string::npos);
}

TEST_F(AppTest, FrontendEntriesOfTheWrongShapeAreRejected) {
  // Three ways to be wrong: not an object, a message that is a number, and a context that is not
  // an object.
  for (const core::Json& entry : {core::Json("text"), core::Json{{"message", 5}}, core::Json{{"context", "x"}}}) {
    auto out = Call("LogFrontend", core::Json::array({entry}));
    EXPECT_FALSE(out.ok) << entry;
  }
  // The message alone is enough; level, component, stack and context may be left out.
  EXPECT_TRUE(Call("LogFrontend", core::Json::array({{{"message", "only"}}})).ok);
}

TEST_F(AppTest, DomReadyCentresAndDisablesManualResizeInTheBackground) {
  app_->Startup(shell_);
  auto disabled = sys_.resize_disabled.get_future();
  app_->DomReady(shell_);
  // Centring is done before DomReady returns, so it can be checked at once. The resize request
  // comes from another thread and must be waited for.
  EXPECT_EQ(shell_.Operations(), (std::vector<std::string>{"centre"}));
  ASSERT_EQ(disabled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(sys_.Calls(), (std::vector<std::string>{"disable-resize Tavrolin"}));
}

TEST_F(AppTest, ClosingIsAllowedWithoutAGameAndEventsStopAtShutdown) {
  app_->Startup(shell_);
  // False means that the window may close. No game is running, so nothing holds it back, either
  // before or after a forced quit.
  EXPECT_FALSE(app_->BeforeClose(shell_));
  app_->ForceQuit();
  EXPECT_FALSE(app_->BeforeClose(shell_));
  EXPECT_EQ(shell_.Operations(), (std::vector<std::string>{"quit"}));
  app_->Shutdown(shell_);
  // After Shutdown an event is dropped and no longer handed to the shell, which may be on its way
  // out.
  app_->Emit(app::events::kLaunchDone);
  EXPECT_TRUE(shell_.Events().empty());
}

TEST(AutomationFlagTest, OnlyTheExactFlagCounts) {
  EXPECT_TRUE(app::AutomationRequested({"dev", "--automation"}));
  // Neither the bare word nor the form with a value switches automation on; the whole argument
  // must match.
  EXPECT_FALSE(app::AutomationRequested({"dev", "automation", "--automation=1"}));
}

TEST(AutomationFlagTest, ReleaseBuildsRefuseAutomation) {
  EXPECT_TRUE(app::AutomationAllowed("dev"));
  // The decision depends on the build kind alone, so the flag has no effect in a release build.
  EXPECT_FALSE(app::AutomationAllowed("release"));
}

TEST(LauncherIconTest, TheTrayGetsTheLaunchersOwnPicture) {
  const auto pictures = app::LauncherPictures();
  const auto icon = std::find_if(pictures.begin(), pictures.end(), [](const auto& f) { return f.path == "icon.png"; });
  // Stops the test here if the picture is missing, since the next line would otherwise dereference
  // the end iterator.
  ASSERT_NE(icon, pictures.end());
  // Compares the eight signature bytes that begin every PNG file, so a picture in another format
  // under this name would be noticed.
  EXPECT_TRUE(icon->data.starts_with("\x89PNG\r\n\x1a\n"));
}

}  // namespace
