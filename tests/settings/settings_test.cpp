/*
 * Checks how launcher and per-server client settings are loaded, repaired, saved and reset, using
 * real files in a temporary directory. Most tests place a file or call the service, then compare
 * the returned value, the bytes on disk and the log text. The physical memory size is injected,
 * which fixes the memory limits that client settings are checked against. Launcher settings do not
 * depend on that size, but their developer mode switches the process-wide debug level, so the
 * fixture resets it around each test.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "core/fileio.h"
#include "launcherlog/launcherlog.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using settings::ClientSettings;
using settings::LauncherSettings;

namespace {

constexpr uint64_t kMiB = 1048576;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    launcherlog::SetDebug(false);
    // The log gets its own root, because logs and settings both live in a "launcherdata"
    // directory.
    ASSERT_TRUE(launcherlog::Init(dir_.path() / "logroot"));
  }
  void TearDown() override {
    launcherlog::Close();
    launcherlog::SetDebug(false);
  }

  settings::Service Make(uint64_t total_mb = 16384) {
    return settings::Service(root_, [this, total_mb]() -> core::Result<uint64_t> {
      // Counts the queries, so that a test can prove the size is read only once.
      ++memory_calls_;
      return total_mb * kMiB + 12345;  // a few bytes past whole mebibytes round down
    });
  }
  // Reads the whole file anew at each call while the log stays open. A missing log reads as empty,
  // so the absence of a text proves something only where other records are known to be there.
  std::string Log() const { return core::ReadFile(dir_.path() / "logroot/launcherdata/logs/launcher.log").value_or(""); }
  bool Logged(std::string_view text) const { return Log().find(text) != std::string::npos; }
  static void Put(const fs::path& path, std::string_view text) {
    // A failed ASSERT in a helper ends only the helper, not the calling test.
    ASSERT_TRUE(core::WriteFileAtomic(path, text));
  }
  // The marker text tells a missing file from an empty one.
  static std::string Get(const fs::path& path) { return core::ReadFile(path).value_or("<missing>"); }
  // Names of temporary files left in a directory.
  static std::vector<std::string> Leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    // The directory must exist, since the iterator throws otherwise.
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(".settings-")) out.push_back(e.path().filename());
    }
    return out;
  }

  testsupport::TempDir dir_;
  // These paths are built from dir_ and from each other, so the order of declaration matters:
  // members are initialised from top to bottom.
  fs::path root_ = dir_.path() / "root";
  fs::path launcher_file_ = root_ / "launcherdata/settings.json";
  fs::path client_dir_ = root_ / "launcherdata/client-settings";
  std::atomic<int> memory_calls_{0};
};

// ---- memory limits ----

TEST(MemoryLimits, WorkedValues) {
  // The rows stand on both sides of each step: 4096 allows 2048, but 4097 only 1024; the
  // recommendation doubles at 8192 and again at 16384. The maximum is a multiple of 256: for 8072
  // the numbers fit 8072 - 3072 = 5000, rounded down to 19 * 256 = 4864. It stays at 16384 for
  // larger machines, and the minimum of 2048 drops to the maximum when that is lower.
  struct Case {
    int64_t total, maximum, minimum, recommended;
  } cases[] = {
      {1024, 1024, 1024, 1024},    {2048, 1024, 1024, 1024},    {4096, 2048, 2048, 2048},
      {4097, 1024, 1024, 1024},    {8072, 4864, 2048, 2048},    {8192, 5120, 2048, 4096},
      {16260, 12032, 2048, 4096},  {16384, 12288, 2048, 8192},  {32768, 16384, 2048, 8192},
      {24000, 16384, 2048, 8192},  {65536, 16384, 2048, 8192},
  };
  for (const auto& c : cases) {
    const auto m = settings::ComputeMemoryLimits(c.total);
    // The result lists its fields as total, recommended, minimum, maximum, step, which is not the
    // order of the table.
    EXPECT_EQ(m, (settings::MemoryLimits{c.total, c.recommended, c.minimum, c.maximum, 256})) << "total=" << c.total;
  }
}

TEST_F(SettingsTest, MemoryLimitsAreComputedOnceFromWholeMebibytes) {
  auto service = Make(8192);
  const auto first = service.MemoryLimits();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, (settings::MemoryLimits{8192, 4096, 2048, 5120, 256}));
  EXPECT_EQ(service.MemoryLimits().value(), *first);
  // The second call returned the stored result without asking for the memory size again.
  EXPECT_EQ(memory_calls_, 1);
  EXPECT_TRUE(Logged("memory limits calculated maximum_mb=5120 minimum_mb=2048 recommended_mb=4096 step_mb=256 total_mb=8192"))
      << Log();
  EXPECT_EQ(settings::ToJson(*first).dump(),
            R"({"totalMemoryMb":8192,"recommendedMemoryMb":4096,"minimumMemoryMb":2048,"maximumMemoryMb":5120,"sliderStepMb":256})");
}

TEST_F(SettingsTest, MemoryFailuresStickAndOnlyClientOperationsFail) {
  // The first source is one byte short of 1024 MiB. It rounds down to 1023, just below the
  // smallest total that has limits.
  struct Case {
    std::string name;
    settings::PhysicalMemoryFunc source;
    std::string error;
  } cases[] = {
      {"small", [] { return core::Result<uint64_t>(1023 * kMiB + kMiB - 1); }, "invalid physical memory size: 1023 MB"},
      {"system", [] { return core::Result<uint64_t>(core::Fail(core::Error::FromErrno("sysinfo", EFAULT))); },
       "sysinfo: bad address"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    // Each case has its own root, so files written by one cannot hide a failure in the other.
    settings::Service service(root_ / c.name, [&] {
      ++calls;
      return c.source();
    });
    EXPECT_EQ(service.MemoryLimits().error().Message(), c.error);
    EXPECT_EQ(service.MemoryLimits().error().Message(), c.error);
    // Client operations need the limits and put their own prefix before the same stored error.
    EXPECT_EQ(service.LoadClientSettings("main").error().Message(), "read memory limits: " + c.error);
    EXPECT_EQ(service.SaveClientSettings("main", {}).error().Message(), "read memory limits: " + c.error);
    // Four failing calls asked for the size once: the failure is kept just as a result would be,
    // and a later call does not try again.
    EXPECT_EQ(calls, 1);
    // The limits are checked before anything is written, so not even the directory appears.
    EXPECT_FALSE(fs::exists(root_ / c.name / "launcherdata/client-settings"));
    // Launcher settings hold no memory value and keep working.
    EXPECT_TRUE(service.SaveLauncherSettings({}).has_value());
    EXPECT_TRUE(service.LoadLauncherSettings().has_value());
  }
  const std::string error = "[ERROR] [session=" + launcherlog::SessionID() + "] [settings] ";
  // The newline in the searched text shows that the record ends there, with no further fields.
  EXPECT_TRUE(Logged(error + "invalid physical memory size: 1023 MB\n")) << Log();
  EXPECT_TRUE(Logged(error + "read physical memory failed: sysinfo: bad address\n")) << Log();
}

// ---- launcher settings ----

TEST_F(SettingsTest, LauncherSettingsAreNormalisedOnLoadWithoutRewritingTheFile) {
  // The longest theme name accepted: 64 characters are kept, while the same name with one more
  // falls back to "dark".
  const std::string k64(64, 'a');
  // Values are listed as theme, language, developer mode and launch behaviour. Each field is
  // repaired alone: with an unknown language "de", developer mode still stays true. A null or
  // absent key gives the default.
  struct Case {
    std::string json;
    LauncherSettings want;
  } cases[] = {
      {R"({"theme": "  Midnight-Blue_2 ", "language": " EN ", "gameLaunchBehavior": "TRAY"})",
       {"midnight-blue_2", "en", false, "tray"}},
      {R"({"theme": "-dark", "language": "de", "gameLaunchBehavior": "minimize", "developerMode": true})",
       {"dark", "ru", true, "default"}},
      {R"({"theme": "", "language": "", "gameLaunchBehavior": " close "})", {"dark", "ru", false, "close"}},
      {R"({"theme": ")" + k64 + R"("})", {k64, "ru", false, "default"}},
      {R"({"theme": ")" + k64 + R"(b"})", {"dark", "ru", false, "default"}},
      {R"({"theme": "ocean blue"})", {"dark", "ru", false, "default"}},
      {R"({"language": "en", "unknown": [1, 2], "developerMode": null})", {"dark", "en", false, "default"}},
      {"{}", {}},
  };
  auto service = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Put(launcher_file_, c.json);
    const auto got = service.LoadLauncherSettings();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    // Loading repairs only the returned value; the file keeps its bytes, including unknown keys.
    EXPECT_EQ(Get(launcher_file_), c.json);
  }
  // A changed field is logged with its value before and after, and a value with blanks is quoted
  // so that they remain visible.
  EXPECT_TRUE(Logged("[WARN] [session=" + launcherlog::SessionID() + "] [settings] "
                     "launcher settings normalized game_launch_behavior_after=tray game_launch_behavior_before=TRAY "
                     "language_after=en language_before=\" EN \""))
      << Log();
}

TEST_F(SettingsTest, MissingLauncherFileGivesDefaultsAndResetWritesThem) {
  auto service = Make();
  EXPECT_EQ(service.LauncherSettingsPath(), root_ / "launcherdata" / "settings.json");
  EXPECT_EQ(service.ClientSettingsDir(), root_ / "launcherdata" / "client-settings");
  EXPECT_EQ(service.LoadLauncherSettings().value(), LauncherSettings{});
  // Unlike client settings, a missing launcher file is not created by loading.
  EXPECT_FALSE(fs::exists(launcher_file_));
  EXPECT_TRUE(Logged("launcher settings file is missing; defaults applied developer_mode=false")) << Log();

  // Starts from values that differ from the defaults, so that the reset has something to undo.
  Put(launcher_file_, R"({"theme": "light", "developerMode": true})");
  EXPECT_EQ(service.ResetLauncherSettings().value(), LauncherSettings{});
  EXPECT_EQ(Get(launcher_file_),
            "{\n  \"theme\": \"dark\",\n  \"language\": \"ru\",\n  \"developerMode\": false,\n"
            "  \"gameLaunchBehavior\": \"default\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(launcher_file_.c_str(), &st), 0);
  // The file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Leftovers(launcher_file_.parent_path()).empty());
  EXPECT_TRUE(Logged("launcher settings reset path=" + launcher_file_.string())) << Log();
}

TEST_F(SettingsTest, UnreadableLauncherFileFailsWithDefaultsLeftToTheCallerAndIsKept) {
  // Covers empty text, broken JSON, a wrong outer type, wrong field types and a second document
  // after the first. A value of the wrong type fails the load, whereas a string that is merely
  // unknown is replaced by its default.
  const std::string cases[] = {"", "{not json", "[1]", R"({"developerMode": "yes"})", R"({"theme": 5})", "{} {}"};
  auto service = Make();
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    Put(launcher_file_, text);
    const auto got = service.LoadLauncherSettings();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with("read launcher settings: ")) << got.error().Message();
    EXPECT_EQ(Get(launcher_file_), text);
  }
  EXPECT_TRUE(Logged("read launcher settings failed path=" + launcher_file_.string() + " error=")) << Log();
}

TEST_F(SettingsTest, SaveNormalisesWritesAtomicallyAndKeepsTheOldFileOnFailure) {
  auto service = Make();
  const auto saved = service.SaveLauncherSettings({" Light ", "EN", true, "Close"});
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(*saved, (LauncherSettings{"light", "en", true, "close"}));
  EXPECT_EQ(Get(launcher_file_),
            "{\n  \"theme\": \"light\",\n  \"language\": \"en\",\n  \"developerMode\": true,\n"
            "  \"gameLaunchBehavior\": \"close\"\n}\n");
  // Saving returns the repaired values and stores the same, so loading gives them back unchanged.
  EXPECT_EQ(service.LoadLauncherSettings().value(), *saved);
  EXPECT_TRUE(Logged("launcher settings normalized before save path=" + launcher_file_.string())) << Log();
  EXPECT_TRUE(Leftovers(launcher_file_.parent_path()).empty());

  // A directory where the client file should go makes the final rename fail.
  const fs::path blocked = client_dir_ / "blocked.json";
  // The inner directory keeps the target from being empty, so a plain remove could not clear the
  // way for the file.
  fs::create_directories(blocked / "inner");
  auto client = service.SaveClientSettings("blocked", {.server_code = "blocked", .memory_mb = 4096});
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().Message().starts_with("write client settings: ")) << client.error().Message();
  // A failed save must also take away its temporary file.
  EXPECT_TRUE(Leftovers(client_dir_).empty());
  EXPECT_TRUE(Logged("write client settings failed server=blocked path=" + blocked.string())) << Log();

  // The same for the launcher file: the previous content stays.
  fs::create_directories(dir_.path() / "root2/launcherdata/settings.json/inner");
  // A second service with its own root, because the first one already has a working launcher file.
  settings::Service other(dir_.path() / "root2", [] { return core::Result<uint64_t>(8192 * kMiB); });
  auto failed = other.SaveLauncherSettings({});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("write launcher settings: ")) << failed.error().Message();
  // Resetting writes the same file but reports under its own prefix, so the caller can tell which
  // operation failed.
  auto reset = other.ResetLauncherSettings();
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().Message().starts_with("reset launcher settings: ")) << reset.error().Message();
  EXPECT_TRUE(Leftovers(dir_.path() / "root2/launcherdata").empty());
}

TEST_F(SettingsTest, DeveloperModeSwitchesDebugLoggingOnLoadSaveAndReset) {
  auto service = Make();
  // Writes a debug record and looks for it in the log. The log only grows, so each marker must be
  // used once; a repeated one would be found from the earlier call.
  auto debug_visible = [&](std::string_view marker) {
    launcherlog::Debugf("test", "{}", marker);
    return Logged(marker);
  };
  ASSERT_TRUE(service.SaveLauncherSettings({.developer_mode = true}));
  EXPECT_TRUE(debug_visible("after-save-on"));
  EXPECT_TRUE(Logged("[logger] log level changed level=DEBUG")) << Log();
  // The defaults have developer mode off, so a reset also ends debug logging.
  ASSERT_TRUE(service.ResetLauncherSettings());
  EXPECT_FALSE(debug_visible("after-reset"));
  // Written past the service, so that only the load below can switch the level.
  Put(launcher_file_, R"({"developerMode": true})");
  ASSERT_TRUE(service.LoadLauncherSettings());
  EXPECT_TRUE(debug_visible("after-load-on"));
  // A broken file leaves the level alone; a missing one switches debug logging off.
  Put(launcher_file_, "{");
  ASSERT_FALSE(service.LoadLauncherSettings());
  EXPECT_TRUE(debug_visible("after-broken-load"));
  fs::remove(launcher_file_);
  ASSERT_TRUE(service.LoadLauncherSettings());
  EXPECT_FALSE(debug_visible("after-missing-load"));
}

// ---- client settings ----

TEST_F(SettingsTest, ServerCodesAreTrimmedAndLowerCasedOrRejected) {
  auto service = Make();
  const auto loaded = service.LoadClientSettings("  Survival_EU-2 \t");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->server_code, "survival_eu-2");
  EXPECT_TRUE(fs::exists(client_dir_ / "survival_eu-2.json"));
  // The code passed as the argument decides the file and the returned value; the one inside the
  // settings is ignored.
  auto saved = service.SaveClientSettings(" SKY ", {.server_code = "ignored", .memory_mb = 3000});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->server_code, "sky");
  EXPECT_TRUE(fs::exists(client_dir_ / "sky.json"));

  // Dots and slashes are refused, so a code cannot name a file outside the settings directory.
  // Letters outside ASCII are refused as well.
  for (const std::string bad : {"", "   ", "sky block", "sky.block", "../sky", "sky/block", "небо"}) {
    SCOPED_TRACE(bad);
    // Loading and saving apply the same check and give the same error.
    for (const auto& result : {service.LoadClientSettings(bad), service.SaveClientSettings(bad, {})}) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().Is(settings::kInvalidServerCode));
      EXPECT_EQ(result.error().Message(), "invalid server code");
    }
  }
  EXPECT_TRUE(Logged("invalid client settings server code value=sky.block")) << Log();
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(client_dir_)) ++files;
  // Only the two valid codes left files; the rejected ones created none.
  EXPECT_EQ(files, 2u);
}

TEST_F(SettingsTest, MissingClientFileIsCreatedWithTheDefaults) {
  auto service = Make(16384);
  const auto got = service.LoadClientSettings("main");
  ASSERT_TRUE(got) << got.error().Message();
  // On a machine with 16384 MB the default memory is the recommended 8192.
  EXPECT_EQ(*got, (ClientSettings{"main", 8192, false, true}));
  // Loading has written the defaults to disk, so the file exists after the first read.
  EXPECT_EQ(Get(client_dir_ / "main.json"),
            "{\n  \"serverCode\": \"main\",\n  \"memoryMb\": 8192,\n  \"fullscreen\": false,\n"
            "  \"autoConnect\": true\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat((client_dir_ / "main.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Logged("default client settings created auto_connect=true fullscreen=false memory_mb=8192 path=")) << Log();
}

TEST_F(SettingsTest, StoredClientValuesAreRepairedOnLoad) {
  struct Case {
    std::string name, json;
    ClientSettings want;
    // Tells whether loading writes the file back. That happens when a stored value had to be
    // corrected, as with 100 raised to 2048, 99999 lowered to 12288 or a server code that differs
    // from the file name. Filling in absent keys is not a correction, and 3001 stays because
    // memory is held to the range, not to the 256 MB steps.
    bool rewritten;
  } cases[] = {
      {"low", R"({"serverCode": "low", "memoryMb": 100, "fullscreen": true, "autoConnect": false})",
       {"low", 2048, true, false}, true},
      {"high", R"({"serverCode": "high", "memoryMb": 99999})", {"high", 12288, false, true}, true},
      {"partial", R"({"fullscreen": true})", {"partial", 8192, true, true}, false},
      {"renamed", R"({"serverCode": "Other", "memoryMb": 4000})", {"renamed", 4000, false, true}, true},
      {"unrounded", R"({"serverCode": "unrounded", "memoryMb": 3001, "extra": "x"})",
       {"unrounded", 3001, false, true}, false},
  };
  auto service = Make(16384);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = client_dir_ / (c.name + ".json");
    Put(file, c.json);
    const auto got = service.LoadClientSettings(c.name);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    if (c.rewritten) {
      auto stored = core::ParseJson(Get(file)).value();
      // Compared as parsed JSON, so layout plays no part; here the file must hold exactly the
      // corrected values.
      EXPECT_EQ(stored, settings::ToJson(c.want));
    } else {
      // An untouched file keeps its bytes, including the unknown "extra" key.
      EXPECT_EQ(Get(file), c.json);
    }
  }
  EXPECT_TRUE(Logged("client settings normalized memory_after_mb=2048 memory_before_mb=100 server=low")) << Log();
  EXPECT_TRUE(Logged("client settings loaded auto_connect=false fullscreen=true memory_mb=2048 server=low")) << Log();
}

TEST_F(SettingsTest, MalformedClientFileFailsAndIsLeftAlone) {
  // An integer outside the memory range is repaired, but a fraction, a string or a number too
  // large for a signed 64-bit value fails the load. A number is not accepted as a bool either.
  const std::string cases[] = {
      "{",
      "[]",
      R"({"memoryMb": 2048.5})",
      R"({"memoryMb": "4096"})",
      R"({"memoryMb": 18446744073709551615})",
      R"({"fullscreen": 1})",
  };
  auto service = Make();
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    Put(client_dir_ / "main.json", text);
    const auto got = service.LoadClientSettings("main");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with("read client settings: ")) << got.error().Message();
    // A failed load must not replace the broken file with defaults.
    EXPECT_EQ(Get(client_dir_ / "main.json"), text);
  }
  EXPECT_TRUE(Logged("read client settings failed server=main path=")) << Log();
  // Saving replaces the broken file.
  ASSERT_TRUE(service.SaveClientSettings("main", {.server_code = "main", .memory_mb = 4096}));
  // The keys not given in the save took their defaults: fullscreen off and auto-connect on.
  EXPECT_EQ(service.LoadClientSettings("main").value(), (ClientSettings{"main", 4096, false, true}));
}

TEST_F(SettingsTest, SavedMemoryIsClampedAndTheWarningNamesBothValues) {
  // Both ends of the range, 2048 and 12288, are valid values and stay. The type is signed, so -5
  // is simply too low and rises to 2048 instead of wrapping to a huge number.
  struct Case {
    int64_t requested, saved;
  } cases[] = {{99999, 12288}, {-5, 2048}, {2048, 2048}, {12288, 12288}, {5000, 5000}};
  auto service = Make(16384);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    const ClientSettings requested{.server_code = "", .memory_mb = c.requested, .fullscreen = true, .auto_connect = false};
    const auto got = service.SaveClientSettings("main", requested);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, (ClientSettings{"main", c.saved, true, false}));
    // The clamped value is what was stored, so loading it needs no further repair.
    EXPECT_EQ(service.LoadClientSettings("main").value(), *got);
  }
  EXPECT_TRUE(Logged("client memory value clamped maximum_mb=12288 minimum_mb=2048 requested_mb=99999 saved_mb=12288 "
                     "server=main"))
      << Log();
  // A value within the range is saved without a warning.
  EXPECT_FALSE(Logged("requested_mb=5000")) << Log();
  EXPECT_TRUE(Leftovers(client_dir_).empty());
}

}  // namespace
