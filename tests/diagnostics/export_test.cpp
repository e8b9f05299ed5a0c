#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <ctime>
#include <filesystem>
#include <map>

#include "core/fileio.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "diagnostics/diagnostics.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMiB = 1048576;

struct Entry {
  std::string name{};
  std::string data{};
  uint16_t method = 0;
  time_t mtime = 0;
  uint8_t opsys = 0;
  uint32_t attributes = 0;
  std::string timestamp_local{}, timestamp_central{};  // extended-timestamp extra field (0x5455)
};

std::string ExtraField(zip_t* z, zip_uint64_t i, zip_flags_t where) {
  zip_uint16_t len = 0;
  const zip_uint8_t* p = zip_file_extra_field_get_by_id(z, i, 0x5455, 0, &len, where);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : "<none>";
}

// Reads the archive back with libzip, entries in archive order.
std::vector<Entry> ReadZip(const fs::path& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (z == nullptr) {
    ADD_FAILURE() << "zip_open " << path << " failed: " << err;
    return {};
  }
  std::vector<Entry> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, zip_uint64_t(i), 0, &st);
    Entry e{.name = st.name, .method = st.comp_method, .mtime = st.mtime};
    zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
    e.data.resize(st.size);
    EXPECT_EQ(zip_fread(f, e.data.data(), st.size), zip_int64_t(st.size));
    zip_fclose(f);
    zip_file_get_external_attributes(z, zip_uint64_t(i), 0, &e.opsys, &e.attributes);
    e.timestamp_local = ExtraField(z, zip_uint64_t(i), ZIP_FL_LOCAL);
    e.timestamp_central = ExtraField(z, zip_uint64_t(i), ZIP_FL_CENTRAL);
    out.push_back(std::move(e));
  }
  zip_close(z);
  return out;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) text.replace(pos, from.size(), to);
  return text;
}

class ExportTest : public ::testing::Test {
 protected:
  diagnostics::Service Make(fs::path root = {}) {
    return diagnostics::Service({.root = root.empty() ? root_ : root,
                                 .version = " 1.0.31\n",
                                 .home = home_,
                                 .now = [] { return core::ParseRFC3339("2025-03-14T09:26:53.75Z").value(); },
                                 .session_id = [] { return std::string("0123456789ab"); }});
  }
  void Put(const std::string& rel, std::string_view text) {
    ASSERT_TRUE(core::WriteFileAtomic(root_ / "launcherdata" / rel, text));
  }
  void PutFixture(const std::string& rel, const std::string& fixture) {
    std::string text = core::ReadFile(fs::path(TAVROLIN_TEST_DATA) / "diagnostics" / fixture).value();
    Put(rel, Replace(Replace(text, "{root}", root_.string()), "{home}", home_.string()));
  }
  fs::path ArchiveDir() const { return root_ / "launcherdata/diagnostics"; }
  fs::path ArchivePath() const { return ArchiveDir() / "tavrolin-diagnostics-20250314-092653.zip"; }
  std::vector<std::string> ArchiveDirNames() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(ArchiveDir())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path root_ = home_ / ".tavrolin";
};

TEST_F(ExportTest, PacksTheSanitisedSourcesWithFixedEntryHeaders) {
  PutFixture("logs/launcher.log", "launcher.log");
  Put("logs/launcher.1.log", "older run\n");
  Put("logs/launcher.log.bak", "backup\n");
  Put("logs/notes.txt", "not a log");
  fs::create_directories(root_ / "launcherdata/logs/archive.log");
  Put("logs/archive.log/inner.log", "inside a subdirectory");
  PutFixture("settings.json", "settings.json");
  Put("client-settings/main.json", R"({"serverCode": "main"})");
  Put("client-settings/README.txt", "x");
  Put("misc/client_manifest_main.json", "{}");
  Put("misc/LAUNCHER_UPDATE_last.JSON", "{}");
  Put("misc/launcher_release_state.json", "{}");
  Put("misc/launcher.endpoint", "127.0.0.1:1");
  fs::create_symlink(root_ / "launcherdata/logs/gone", root_ / "launcherdata/logs/broken.log");

  const auto result = Make().Export();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->path, ArchivePath());
  EXPECT_EQ(diagnostics::ToJson(*result).dump(),
            fmt::format(R"({{"path":"{}","fileCount":8,"totalBytes":{}}})", ArchivePath().string(), result->total_bytes));
  EXPECT_EQ(result->file_count, 8);

  const auto entries = ReadZip(result->path);
  std::vector<std::string> names;
  int64_t total = 0;
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    names.push_back(e.name);
    total += int64_t(e.data.size());
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE);
    EXPECT_EQ(e.opsys, ZIP_OPSYS_UNIX);
    EXPECT_EQ(e.attributes, uint32_t(S_IFREG | 0600) << 16);
    EXPECT_EQ(e.timestamp_local, std::string("\x01\0\0\0\0", 5));
    EXPECT_EQ(e.timestamp_central, std::string("\x01\0\0\0\0", 5));
    std::tm dos_epoch{};
    dos_epoch.tm_mday = 1;
    dos_epoch.tm_year = 80;
    dos_epoch.tm_isdst = -1;
    EXPECT_EQ(e.mtime, std::mktime(&dos_epoch));
    for (const auto& secret : {dir_.path().string(), std::string("tok-"), std::string("player@example.com")}) {
      EXPECT_EQ(e.data.find(secret), std::string::npos) << secret << " in\n" << e.data;
    }
  }
  EXPECT_EQ(total, result->total_bytes);
  EXPECT_EQ(names, (std::vector<std::string>{"logs/launcher.1.log", "logs/launcher.log", "logs/launcher.log.bak",
                                             "settings/client/main.json", "settings/settings.json",
                                             "state/LAUNCHER_UPDATE_last.JSON", "state/client_manifest_main.json",
                                             "metadata.json"}));

  const std::string log = entries[1].data;
  EXPECT_NE(log.find("launcher started root=<launcher-root> exe=<launcher-root>/Tavrolin\n"), std::string::npos) << log;
  EXPECT_NE(log.find("opening <home>/Downloads for <redacted-email>"), std::string::npos) << log;
  EXPECT_NE(log.find("{\"refresh_token\":\"<redacted>\",\"username\":\"steve\"}"), std::string::npos) << log;
  EXPECT_NE(entries[4].data.find("\"password\": \"<redacted>\""), std::string::npos) << entries[4].data;

  const std::string broken = root_.string() + "/launcherdata/logs/broken.log";
  EXPECT_EQ(entries.back().data,
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"createdAt\": \"2025-03-14T09:26:53Z\",\n"
            "  \"launcherVersion\": \"1.0.31\",\n"
            "  \"sessionId\": \"0123456789ab\",\n"
            "  \"os\": \"linux\",\n"
            "  \"architecture\": \"amd64\",\n"
            "  \"compilerVersion\": \"" +
                core::ParseJson(entries.back().data).value()["compilerVersion"].get<std::string>() +
                "\",\n"
                "  \"included\": [\n"
                "    \"logs/launcher.1.log\",\n"
                "    \"logs/launcher.log\",\n"
                "    \"logs/launcher.log.bak\",\n"
                "    \"settings/client/main.json\",\n"
                "    \"settings/settings.json\",\n"
                "    \"state/LAUNCHER_UPDATE_last.JSON\",\n"
                "    \"state/client_manifest_main.json\"\n"
                "  ],\n"
                "  \"skipped\": [\n"
                "    \"logs/broken.log: open <launcher-root>/launcherdata/logs/broken.log: no such file or directory\"\n"
                "  ]\n"
                "}\n");

  struct stat st {};
  ASSERT_EQ(::stat(result->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(ArchiveDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ArchiveDirNames(), std::vector<std::string>{ArchivePath().filename()});
}

TEST_F(ExportTest, EmptyRootGivesOnlyMetadataAndASecondExportInTheSameSecondReplacesTheFirst) {
  fs::create_directories(root_ / "launcherdata/misc");
  auto service = Make();
  const auto first = service.Export();
  ASSERT_TRUE(first) << first.error().Message();
  Put("misc/launcher_update_last.json", "{\"state\": \"done\"}");
  const auto second = service.Export();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(first->path, second->path);
  EXPECT_EQ(ArchiveDirNames(), std::vector<std::string>{ArchivePath().filename()});

  EXPECT_EQ(first->file_count, 1);
  EXPECT_EQ(second->file_count, 2);
  const auto entries = ReadZip(second->path);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "state/launcher_update_last.json");

  // The first archive's metadata, rebuilt from the first result: only metadata, empty "included".
  diagnostics::Service other({.root = dir_.path() / "empty", .version = "1.0.31", .session_id = [] { return ""; }});
  const auto bare = other.Export();
  ASSERT_TRUE(bare) << bare.error().Message();
  const auto bare_entries = ReadZip(bare->path);
  ASSERT_EQ(bare_entries.size(), 1u);
  EXPECT_EQ(bare_entries[0].name, "metadata.json");
  EXPECT_EQ(bare->total_bytes, int64_t(bare_entries[0].data.size()));
  const auto meta = core::ParseJson(bare_entries[0].data).value();
  EXPECT_EQ(meta["included"], core::Json::array());
  EXPECT_FALSE(meta.contains("skipped"));
  EXPECT_FALSE(meta.contains("sessionId"));
}

TEST_F(ExportTest, RootWrittenAsAJsonStringIsReplacedToo) {
  // A backslash in a directory name shows up doubled inside JSON strings.
  root_ = dir_.path() / "data\\games" / ".tavrolin";
  Put("settings.json", core::Json{{"root", root_.string()}, {"java", (root_ / "runtime").string()}}.dump());
  const auto result = Make().Export();
  ASSERT_TRUE(result) << result.error().Message();
  const auto entries = ReadZip(result->path);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].data, R"({"root":"<launcher-root>","java":"<launcher-root>/runtime"})");
}

TEST_F(ExportTest, SizeLimitsSkipFilesButNeverFailTheExport) {
  const std::string five(size_t(5 * kMiB), 'a');
  Put("logs/a.log", five);  // exactly the per-file limit: taken
  Put("logs/b.log", five);
  Put("logs/c.log", five);
  Put("logs/d.log", five);                                // 20 MiB so far
  Put("logs/e.log", five);                                // would make 25 MiB
  Put("logs/f.log", "small\n");                           // later and smaller: still taken
  Put("logs/launcher.1.log", std::string(size_t(6 * kMiB), 'b'));  // over the per-file limit
  const auto result = Make().Export();
  ASSERT_TRUE(result) << result.error().Message();
  const auto entries = ReadZip(result->path);
  const auto meta = core::ParseJson(entries.back().data).value();
  EXPECT_EQ(meta["included"], (core::Json{"logs/a.log", "logs/b.log", "logs/c.log", "logs/d.log", "logs/f.log"}));
  EXPECT_EQ(meta["skipped"],
            (core::Json{"logs/e.log: archive size limit reached", "logs/launcher.1.log: file is too large"}));
  EXPECT_EQ(result->file_count, 6);
  EXPECT_EQ(result->total_bytes, 4 * 5 * kMiB + 6 + int64_t(entries.back().data.size()));
  EXPECT_EQ(entries[0].data, five);
}

// The last game log (its end, when it is long) and the newest crash report of any game root, named
// in the metadata; older ones stay out.
TEST_F(ExportTest, TheLastGameLogAndTheNewestCrashReportGoInToo) {
  const auto put_at = [&](const fs::path& path, const std::string& text, int hours_ago) {
    ASSERT_TRUE(core::WriteFileAtomic(path, text));
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(hours_ago));
  };
  const fs::path logs = root_ / "launcherdata/game-logs";
  put_at(logs / "launch-b.log", "[main/INFO]: the game before\n", 5);
  // The newest by time, named to sort first; larger than the per-file limit.
  std::string big = "[main/INFO]: opening " + root_.string() + "/main\n";
  while (big.size() < size_t(6 * kMiB)) big += "[Render thread/INFO]: " + std::string(100, 'x') + "\n";
  big += "[Render thread/ERROR]: the last words at " + home_.string() + "\n";
  put_at(logs / "launch-a.log", big, 1);
  put_at(root_ / "main/crash-reports/crash-2025-03-14_09.00.00-client.txt", "the old crash", 9);
  put_at(root_ / "classic/crash-reports/crash-2025-03-14_10.00.00-client.txt", "---- Minecraft Crash Report ----\n", 2);
  put_at(root_ / "launcherdata/crash-reports/crash-launcher.txt", "not a game root", 0);
  // A crash-reports folder that is a link (a mod could make one) leads nowhere, however new its files.
  put_at(home_ / ".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----", 0);
  fs::create_directories(root_ / "evil");
  fs::create_directory_symlink(home_ / ".ssh", root_ / "evil/crash-reports");

  const auto result = Make().Export();
  ASSERT_TRUE(result) << result.error().Message();
  const auto entries = ReadZip(result->path);
  const auto meta = core::ParseJson(entries.back().data).value();
  EXPECT_EQ(meta["gameLog"], "launch-a.log");
  EXPECT_EQ(meta["crashReport"], "classic/crash-reports/crash-2025-03-14_10.00.00-client.txt");
  EXPECT_EQ(meta["included"], (core::Json{"game/classic/crash-reports/crash-2025-03-14_10.00.00-client.txt",
                                          "game/launch-a.log"}));
  EXPECT_FALSE(meta.contains("skipped"));
  ASSERT_EQ(entries.size(), 3u);  // the log, the report, the metadata
  const std::string& log = entries[0].data;
  EXPECT_LE(log.size(), size_t(5 * kMiB) + 100);
  EXPECT_TRUE(log.starts_with("[the first ")) << log.substr(0, 100);
  EXPECT_NE(log.find(" bytes of this log are left out]\n[Render thread/INFO]: xxx"), std::string::npos);
  EXPECT_TRUE(log.ends_with("[Render thread/ERROR]: the last words at <home>\n")) << log.substr(log.size() - 100);
  EXPECT_EQ(entries[1].data, "---- Minecraft Crash Report ----\n");
}

TEST_F(ExportTest, AFifoNamedLikeALogIsSkippedNotWaitedOn) {
  Put("logs/a.log", "first\n");
  ASSERT_EQ(::mkfifo((root_ / "launcherdata/logs/b.log").c_str(), 0600), 0);
  Put("logs/c.log", "third\n");
  const auto result = Make().Export();
  ASSERT_TRUE(result) << result.error().Message();
  const auto entries = ReadZip(result->path);
  const auto meta = core::ParseJson(entries.back().data).value();
  EXPECT_EQ(meta["included"], (core::Json{"logs/a.log", "logs/c.log"}));
  ASSERT_EQ(meta["skipped"].size(), 1u);
  EXPECT_TRUE(meta["skipped"][0].get<std::string>().starts_with("logs/b.log: ")) << meta["skipped"];
  EXPECT_NE(meta["skipped"][0].get<std::string>().find("not a regular file"), std::string::npos) << meta["skipped"];
}

TEST_F(ExportTest, FailuresLeaveNoArchiveBehind) {
  for (const fs::path& root : {fs::path(), fs::path(".")}) {
    const auto r = diagnostics::Service({.root = root, .version = "1"}).Export();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "diagnostics root is required");
  }

  // The diagnostics directory cannot be created.
  Put("diagnostics", "a file in the way");
  auto r = Make().Export();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("create diagnostics directory: ")) << r.error().Message();
  fs::remove(root_ / "launcherdata/diagnostics");

  // A directory under the final name blocks publishing; the temporary archive goes away.
  fs::create_directories(ArchivePath() / "inner");
  r = Make().Export();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("publish diagnostics archive: ")) << r.error().Message();
  EXPECT_EQ(ArchiveDirNames(), std::vector<std::string>{ArchivePath().filename()});
  fs::remove_all(ArchivePath());

  // A state "directory" that cannot be listed is reported and the export goes on.
  Put("misc", "not a directory");
  r = Make().Export();
  ASSERT_TRUE(r) << r.error().Message();
  const auto meta = core::ParseJson(ReadZip(r->path).back().data).value();
  EXPECT_EQ(meta["skipped"], (core::Json{"state: open directory <launcher-root>/launcherdata/misc: not a directory"}));
}

}  // namespace
