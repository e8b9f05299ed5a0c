#include <gtest/gtest.h>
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

TEST_F(LogTest, ARecordThatWouldCrossTheLimitStartsAFreshFile) {
  ASSERT_TRUE(launcherlog::Init(dir_.path()));
  const std::string sid = launcherlog::SessionID();
  const auto used = fs::file_size(LivePath());
  const std::string body_prefix = "[INFO] [session=" + sid + "] [app] ";
  // Fill the file to just under the rotation point: one more record of body+64 bytes crosses it.
  const std::string filler(size_t(launcherlog::kMaxBytes) - used - 200, 'f');
  {
    std::ofstream(LivePath(), std::ios::app) << filler << "\n";
  }
  const std::string msg(200 - 64 - body_prefix.size(), 'm');
  launcherlog::Infof("app", "{}", msg);  // size + body + 64 == limit + 1 → rotates
  EXPECT_TRUE(fs::exists(LogDir() / "launcher.1.log"));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(body_prefix + msg));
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
