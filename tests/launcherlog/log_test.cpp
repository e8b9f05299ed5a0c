#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "core/fileio.h"
#include "launcherlog/launcherlog.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using launcherlog::Fields;
using launcherlog::Level;

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { launcherlog::SetDebug(false); }
  void TearDown() override {
    launcherlog::Close();
    launcherlog::SetDebug(false);
  }
  fs::path LogDir() const { return dir_ / "launcherdata/logs"; }
  fs::path LivePath() const { return LogDir() / "launcher.log"; }
  std::string Live() const { return core::ReadFile(LivePath()).value_or(""); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(Live());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  testsupport::TempDir dir_;
};

TEST_F(LogTest, InitWritesTheOpeningRecordInTheFileFormat) {
  ASSERT_TRUE(launcherlog::Init(dir_.path()));
  const std::string sid = launcherlog::SessionID();
  ASSERT_EQ(sid.size(), 12u);
  launcherlog::Write(Level::kInfo, "  ", "   ", {});
  launcherlog::Close();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::regex first(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[INFO\] \[session=)" + sid +
                         R"(\] \[logger\] logger initialized max_bytes=5242880 max_files=5 path=\S+launcher\.log session_id=)" + sid);
  EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("[INFO] [session=" + sid + "] [app] event")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("[logger] logger closed")) << lines[2];
  struct stat st {};
  ASSERT_EQ(::stat(LivePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(LogDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LogTest, FieldsAreSortedQuotedRedactedAndAbsentOnesSkipped) {
  ASSERT_TRUE(launcherlog::Init(dir_.path()));
  launcherlog::Write(Level::kWarn, "http", "request failed",
                     Fields{{"b", 1},
                            {"a", "two words"},
                            {"empty", ""},
                            {"nil_error", std::optional<core::Error>()},
                            {"error", core::Error("boom")},
                            {"Access_Token", "plain"},
                            {"Machine GUID", 5},
                            {"multi", "line1\nline2"},
                            {"ru", "Привет мир"},
                            {"ratio", 0.00001},
                            {"big", 1e21},
                            {"small", 1.5},
                            {"ok", true},
                            {"nested", Fields{{"y", 2}, {"x", "1"}}},
                            {"note", "user bob@example.com"}});
  const auto lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  const std::string& l = lines[1];
  const std::string expected =
      "[WARN] [session=" + launcherlog::SessionID() +
      "] [http] request failed Access_Token=<redacted> Machine GUID=<redacted> a=\"two words\" b=1 big=1e+21 "
      "empty= error=boom multi=\"line1\\nline2\" nested=\"map[x:1 y:2]\" note=\"user <redacted-email>\" ok=true "
      "ratio=1e-05 ru=\"Привет мир\" small=1.5";
  EXPECT_TRUE(l.ends_with(expected)) << l;
}

TEST_F(LogTest, DebugRecordsAppearOnlyAfterSetDebugWithOneLevelChange) {
  ASSERT_TRUE(launcherlog::Init(dir_.path()));
  launcherlog::Debugf("app", "hidden {}", 1);
  launcherlog::SetDebug(true);
  launcherlog::SetDebug(true);
  launcherlog::Debugf("app", "shown {}", 2);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].ends_with("[logger] log level changed level=DEBUG")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("[DEBUG] [session=" + launcherlog::SessionID() + "] [app] shown 2")) << lines[2];
  EXPECT_EQ(Live().find("hidden"), std::string::npos);
}

TEST_F(LogTest, InitRotatesAFullLiveFileAndShiftsTheOlderOnes) {
  fs::create_directories(LogDir());
  std::ofstream(LivePath()) << std::string(launcherlog::kMaxBytes, 'L');
  for (int n = 1; n <= 4; ++n) std::ofstream(LogDir() / ("launcher." + std::to_string(n) + ".log")) << "old" << n;
  ASSERT_TRUE(launcherlog::Init(dir_.path()));
  EXPECT_EQ(fs::file_size(LogDir() / "launcher.1.log"), size_t(launcherlog::kMaxBytes));
  EXPECT_EQ(core::ReadFile(LogDir() / "launcher.2.log").value(), "old1");
  EXPECT_EQ(core::ReadFile(LogDir() / "launcher.4.log").value(), "old3");
  EXPECT_FALSE(fs::exists(LogDir() / "launcher.5.log"));
  EXPECT_NE(Live().find("logger initialized"), std::string::npos);
}

TEST_F(LogTest, ARecordThatWouldReachTheLimitStartsAFreshFile) {
  // size + body + 64 one byte under the limit stays; reaching the limit exactly rotates.
  struct Case {
    int64_t room;  // limit minus (size + body + 64)
    bool rotates;
  };
  for (const Case c : {Case{1, false}, Case{0, true}}) {
    SCOPED_TRACE(c.room);
    fs::remove_all(LogDir());
    ASSERT_TRUE(launcherlog::Init(dir_.path()));
    const std::string sid = launcherlog::SessionID();
    const std::string body_prefix = "[INFO] [session=" + sid + "] [app] ";
    const std::string msg(100, 'm');
    const int64_t body = int64_t(body_prefix.size() + msg.size());
    const int64_t used = int64_t(fs::file_size(LivePath()));
    const int64_t fill = launcherlog::kMaxBytes - c.room - body - 64 - used;
    {
      std::ofstream(LivePath(), std::ios::app) << std::string(size_t(fill - 1), 'f') << "\n";
    }
    ASSERT_EQ(int64_t(fs::file_size(LivePath())) + body + 64, launcherlog::kMaxBytes - c.room);
    launcherlog::Infof("app", "{}", msg);
    EXPECT_EQ(fs::exists(LogDir() / "launcher.1.log"), c.rotates);
    const auto lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with(body_prefix + msg)) << lines.back();
    EXPECT_EQ(lines.size() == 1, c.rotates);
    launcherlog::Close();
  }
}

// Another launcher process writing the same log rotates it under this one: records follow the
// file now at the log's path, and the rotation decision uses that file's size.
TEST_F(LogTest, RotationFollowsTheLiveFileWhenAnotherWriterRotated) {
  ASSERT_TRUE(launcherlog::Init(dir_.path()));
  fs::rename(LivePath(), LogDir() / "launcher.1.log");  // the other process rotated
  { std::ofstream(LivePath()) << "other process\n"; }
  launcherlog::Infof("app", "after the other rotation");
  EXPECT_NE(Live().find("after the other rotation"), std::string::npos);
  EXPECT_EQ(core::ReadFile(LogDir() / "launcher.1.log").value().find("after the other rotation"), std::string::npos);

  // The live file filled up by the other process: the next record rotates even though little
  // went through this process's own descriptor.
  { std::ofstream(LivePath(), std::ios::app) << std::string(size_t(launcherlog::kMaxBytes), 'o') << "\n"; }
  launcherlog::Infof("app", "fresh file");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("fresh file"));
  EXPECT_GE(fs::file_size(LogDir() / "launcher.1.log"), size_t(launcherlog::kMaxBytes));
}

TEST_F(LogTest, ControlCharactersCannotForgeARecord) {
  ASSERT_TRUE(launcherlog::Init(dir_.path()));
  const std::string sid = launcherlog::SessionID();
  launcherlog::Write(Level::kInfo, "app\nx", "user said hi\n2025/01/01 00:00:00.000000 [ERROR] [session=x] [auth] forged\r\x1b[2J",
                     {{"v", std::string("a\x07" "b")}});
  launcherlog::Close();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);  // opened, the record, closed
  EXPECT_TRUE(lines[1].ends_with("[app\\nx] user said hi\\n2025/01/01 00:00:00.000000 [ERROR] [session=x] [auth] "
                                 "forged\\r\\x1b[2J v=\"a\\ab\"")) << lines[1];
}

// A record cut short by a full disk leaves a torn line; the next record starts on a line of its
// own instead of merging into it, also when the next writer is another run.
TEST_F(LogTest, ATornRecordIsEndedBeforeTheNextOne) {
  ASSERT_TRUE(launcherlog::Init(dir_.path()));
  {
    // Far above what the captured standard output will hold, which the same limit applies to.
    std::ofstream(LivePath(), std::ios::app) << std::string(64 << 10, 'p') << "\n";
  }
  const auto size = fs::file_size(LivePath());
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = rlim_t(size + 40);  // the next record gets 40 bytes in, then EFBIG
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  testing::internal::CaptureStdout();
  launcherlog::Infof("app", "{}", std::string(200, 't'));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::sigaction(SIGXFSZ, &old, nullptr);
  const std::string fallback = testing::internal::GetCapturedStdout();
  EXPECT_NE(fallback.find(std::string(200, 't')), std::string::npos);  // the record still went somewhere
  EXPECT_EQ(fs::file_size(LivePath()), size + 40);

  launcherlog::Infof("app", "next record");
  launcherlog::Close();
  {
    std::ofstream(LivePath(), std::ios::app) << "torn by a killed writer";
  }
  ASSERT_TRUE(launcherlog::Init(dir_.path()));  // the next run finds the file torn
  launcherlog::Close();
  const std::regex record(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[\w+\] \[session=\w+\] .*)");
  std::vector<std::string> odd;
  for (const auto& line : Lines()) {
    if (!std::regex_match(line, record) && line != std::string(64 << 10, 'p')) odd.push_back(line);
  }
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_EQ(odd[0].size(), 40u) << odd[0];  // the piece the full disk cut off, and nothing merged into it
  EXPECT_EQ(odd[1], "torn by a killed writer");
  EXPECT_NE(Live().find("] [app] next record\n"), std::string::npos);
}

TEST_F(LogTest, RecoverLogsPanicWithStackAndLetsTheCallerGoOn) {
  ASSERT_TRUE(launcherlog::Init(dir_.path()));
  bool after = false;
  launcherlog::Recover("launch", [] { throw std::runtime_error("index out of range"); });
  launcherlog::Recover("launch", [&] { after = true; });
  EXPECT_TRUE(after);
  const std::string live = Live();
  EXPECT_NE(live.find("[PANIC] [session=" + launcherlog::SessionID() + "] [launch] unhandled panic: index out of range stack="),
            std::string::npos)
      << live;
  EXPECT_EQ(live.find("PANIC", live.find("PANIC") + 1), std::string::npos);  // only one
}

TEST_F(LogTest, InitFailsWhenTheLogDirectoryCannotBeCreated) {
  std::ofstream(dir_ / "launcherdata") << "a file in the way";
  auto st = launcherlog::Init(dir_.path());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("create log directory: ")) << st.error().Message();
}

}  // namespace
