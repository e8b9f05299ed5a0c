/*
 * Checks how a download is measured, verified and logged, from the single parts up to whole
 * transfers. The two speed meters are given their times as arguments, starting from t0, so the
 * expected speeds are exact and no test has to wait for them. File validation runs on a temporary
 * directory, and the milestone logger is judged by the lines it leaves in the launcher log. The
 * last tests send real HTTP requests through launcher::Service to the fixture's loopback server,
 * where AddFile has to register a file first and serve_file_ can replace the answer.
 */
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "fixture.h"
#include "launcher/detail/internal.h"

namespace {

namespace fs = std::filesystem;
using launcher::DownloadProgress;
using launcher::detail::Clock;
using std::chrono::milliseconds;

TEST(ProgressWriterTest, ThrottlesCallsButAlwaysReportsCompletionAndFlush) {
  std::vector<DownloadProgress> calls;
  const auto t0 = Clock::now();
  launcher::detail::ProgressWriter w(1000, [&](const DownloadProgress& p) { calls.push_back(p); }, t0);
  w.Write(std::string(100, 'x'), t0 + milliseconds(100));  // too soon after the start: no call
  EXPECT_TRUE(calls.empty());
  w.Write(std::string(400, 'x'), t0 + milliseconds(300));  // 250 ms passed: call, speed sampled
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].downloaded_bytes, 500);
  // The first 100 bytes made neither a call nor a speed sample, so this sample covers everything
  // since the start: 500 bytes in 0.3 s.
  EXPECT_DOUBLE_EQ(calls[0].speed_bps, 500 / 0.3);
  w.Write(std::string(300, 'x'), t0 + milliseconds(350));  // throttled
  EXPECT_EQ(calls.size(), 1u);
  w.Write(std::string(200, 'x'), t0 + milliseconds(400));  // last block, 100 ms after the call: still reported
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].downloaded_bytes, 1000);
  EXPECT_EQ(calls[1].total_bytes, 1000);
  w.Flush(t0 + milliseconds(410));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].downloaded_bytes, 1000);
  // Smoothed: first sample 500 B / 0.3 s, then 0.75 × that + 0.25 × (500 B / 0.1 s).
  EXPECT_DOUBLE_EQ(w.FinalSpeed(t0 + milliseconds(500)), 0.75 * (500 / 0.3) + 0.25 * 5000);
}

TEST(SessionProgressMeterTest, SmoothsAndDecaysWhenNothingArrives) {
  const auto t0 = Clock::now();
  launcher::detail::SessionProgressMeter m(t0);
  EXPECT_DOUBLE_EQ(m.Speed(0, t0), 0);  // no time has passed, nothing done
  EXPECT_DOUBLE_EQ(m.Speed(2000, t0 + milliseconds(1000)), 2000);
  EXPECT_DOUBLE_EQ(m.Speed(4000, t0 + milliseconds(2000)), 0.85 * 2000 + 0.15 * 2000);
  // A stall of more than 1.2 s pulls the shown speed down by 8 %.
  EXPECT_DOUBLE_EQ(m.Speed(4000, t0 + milliseconds(3300)), 2000 * 0.92);
  // Below 1 KiB/s it drops to 0, and the average since the start is shown instead.
  launcher::detail::SessionProgressMeter slow(t0);
  EXPECT_DOUBLE_EQ(slow.Speed(1100, t0 + milliseconds(1000)), 1100);
  // After 1.3 s without data the speed falls to 1100 × 0.92 = 1012, which is below 1024 and
  // becomes 0. The average takes its place: 1100 bytes in 2.3 s, about 478 per second.
  EXPECT_DOUBLE_EQ(slow.Speed(1100, t0 + milliseconds(2300)), 1100.0 / 2.3);
  // The 1200 new bytes arrived within one second. As the smoothed speed had dropped to 0, this
  // sample counts in full, as a first one does, and is not weighted by 0.15.
  EXPECT_DOUBLE_EQ(slow.FinalSpeed(2300, t0 + milliseconds(3300)), 1200);
}

TEST(FileValidationTest, ReasonsInOrder) {
  testsupport::TempDir dir;
  const std::string content = "client file content";
  const std::string sha = core::Sha256Hex(content);
  ASSERT_TRUE(core::WriteFileAtomic(dir / "f", content));
  fs::create_directory(dir / "d");
  std::string upper = sha;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // "f/below" treats a plain file as a directory, which the system reports differently from a name
  // that does not exist, hence stat_error and not missing. With the right digest and size 5 the
  // result is size_mismatch, along with the size found. An actual of -1 means the size is not
  // compared, since a directory's size depends on the file system.
  struct Case {
    std::string path, sha;
    int64_t size;
    bool valid;
    std::string reason;
    int64_t actual;
  } cases[] = {
      {"f", sha, int64_t(content.size()), true, "valid", int64_t(content.size())},
      {"f", upper, int64_t(content.size()), true, "valid", int64_t(content.size())},
      {"f", sha, 0, true, "valid", int64_t(content.size())},  // size 0: only the digest counts
      {"f", core::Sha256Hex("x"), 0, false, "sha256_mismatch", int64_t(content.size())},
      {"f", sha, 5, false, "size_mismatch", int64_t(content.size())},
      {"absent", sha, 5, false, "missing", 0},
      {"f/below", sha, 5, false, "stat_error", 0},
      {"d", sha, 5, false, "is_directory", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.reason);
    auto r = launcher::detail::ValidateFile(dir / c.path, c.sha, c.size);
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_EQ(r.reason, c.reason);
    if (c.actual >= 0) {
      EXPECT_EQ(r.actual_size, c.actual);
    }
  }
  if (::geteuid() != 0) {  // root reads anything
    ::chmod((dir / "f").c_str(), 0);
    // Mode 0 blocks reading the content but not asking for the file's size, so validation gets as
    // far as the digest and fails there.
    EXPECT_EQ(launcher::detail::ValidateFile(dir / "f", sha, 0).reason, "sha256_error");
  }
}

// Each test gets a fixture object with its own data root, so the line counts below start from an
// empty log.
class MilestoneTest : public testsupport::ContentTest {};

TEST_F(MilestoneTest, LogsEachQuarterOnceAndSeveralAtATime) {
  launcher::detail::ProgressMilestoneLogger logger("java", "Java runtime download progress",
                                                   {{"launch_id", "launch-1"}, {"server", "alpha"}});
  logger.Report({0, 0, 0});  // no total: ignored
  logger.Report({0, 1000, 0});
  EXPECT_EQ(LogLines("Java runtime download progress").size(), 1u);
  // 800 of 1000 bytes passes 25, 50 and 75 percent at once, which adds three lines to the one for
  // 0. The next report, at 81 percent, passes no new mark.
  logger.Report({800, 1000, 1234.9});
  logger.Report({810, 1000, 0});
  EXPECT_EQ(LogLines("Java runtime download progress").size(), 4u);
  logger.Report({1000, 1000, 99});
  logger.Report({1000, 1000, 99});
  const auto lines = LogLines("Java runtime download progress");
  ASSERT_EQ(lines.size(), 5u);
  const char* want[] = {"progress=0 ", "progress=25 ", "progress=50 ", "progress=75 ", "progress=100 "};
  for (size_t i = 0; i < 5; ++i) EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];
  EXPECT_NE(lines[1].find("[java] Java runtime download progress downloaded_bytes=800 launch_id=launch-1 "),
            std::string::npos)
      << lines[1];
  // The speed of 1234.9 is cut to a whole number, not rounded.
  EXPECT_NE(lines[1].find("speed_bps=1234 total_bytes=1000"), std::string::npos) << lines[1];
}

class DownloadWrapperTest : public testsupport::ContentTest {};

TEST_F(DownloadWrapperTest, ReportsProgressAndLogsRejections) {
  launcher::Service svc(Options());
  const std::string content(200000, 'c');
  const auto entry = AddFile("x", content);
  std::vector<DownloadProgress> calls;
  auto ok = svc.DownloadFileWithContext({}, svc.ClientFileURL("alpha", entry["sha256"].get<std::string>()), data_ / "dl/file",
                                        entry["sha256"].get<std::string>(), int64_t(content.size()),
                                        [&](const DownloadProgress& p) { calls.push_back(p); });
  ASSERT_TRUE(ok.status.has_value()) << ok.status.error().Message();
  EXPECT_EQ(ok.bytes_written, int64_t(content.size()));
  EXPECT_GT(ok.speed_bps, 0);
  ASSERT_GE(calls.size(), 2u);  // completion, then the flush
  EXPECT_EQ(calls.back().downloaded_bytes, int64_t(content.size()));
  EXPECT_EQ(calls[calls.size() - 2].downloaded_bytes, int64_t(content.size()));

  // The address is right but the expected digest is not, so the whole body arrives and is refused
  // afterwards. That is why bytes_written still shows the full size. The empty callback means no
  // progress is reported.
  auto bad = svc.DownloadFileWithContext({}, svc.ClientFileURL("alpha", entry["sha256"].get<std::string>()), data_ / "dl/other",
                                         core::Sha256Hex("nope"), int64_t(content.size()), {});
  ASSERT_FALSE(bad.status.has_value());
  EXPECT_EQ(bad.bytes_written, int64_t(content.size()));
  const auto lines = LogLines("download rejected before installation");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[WARN]"), std::string::npos);
  EXPECT_NE(lines[0].find("error=\"artifact SHA-256 mismatch\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("received_bytes=200000"), std::string::npos) << lines[0];
}

// A transfer cut short is made again from the first byte, and the figure the player sees never goes
// back while the new attempt catches up; a missing file is asked for once.
TEST_F(DownloadWrapperTest, ATransferCutShortIsMadeAgainWithoutTheProgressGoingBack) {
  launcher::ServiceOptions o = Options();
  o.download_retry.first_backoff = milliseconds(1);
  launcher::Service svc(o);
  const std::string content(3 << 20, 'j');
  const auto entry = AddFile("runtime.zip", content);
  const std::string sha = entry["sha256"].get<std::string>();
  std::atomic<int> answers{0};
  // Each answer sends a part, pauses past the progress interval and sends another, so that a report
  // falls inside each attempt: the first at 2 MiB, after which the connection ends; the second at
  // 512 KiB, after which the rest follows.
  serve_file_ = [&](const std::string&, httplib::Response& res) {
    res.set_content_provider(content.size(), "application/octet-stream",
                             [&content, first = ++answers == 1](size_t offset, size_t, httplib::DataSink& sink) {
                               const size_t part = first ? size_t(1 << 20) : size_t(256 << 10);
                               if (offset == 0) {
                                 sink.write(content.data(), part);
                                 std::this_thread::sleep_for(milliseconds(300));
                               } else if (offset == part) {
                                 sink.write(content.data() + offset, part);
                               } else if (first) {
                                 return false;  // the connection ends mid-body
                               } else {
                                 sink.write(content.data() + offset, content.size() - offset);
                               }
                               return true;
                             });
    return true;
  };
  std::vector<DownloadProgress> calls;
  auto ok = svc.DownloadFileWithContext({}, svc.ClientFileURL("alpha", sha), data_ / "dl/runtime.zip", sha,
                                        int64_t(content.size()), [&](const DownloadProgress& p) { calls.push_back(p); });
  ASSERT_TRUE(ok.status.has_value()) << ok.status.error().Message();
  EXPECT_EQ(answers.load(), 2);
  EXPECT_EQ(*core::ReadFile(data_ / "dl/runtime.zip"), content);
  EXPECT_EQ(LogLines("verified file download failed, trying again").size(), 1u);
  ASSERT_FALSE(calls.empty());
  // At its pause the second attempt has 512 KiB, less than the 2 MiB already reported for the
  // first, so passing its raw count on would fail here.
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_GE(calls[i].downloaded_bytes, calls[i - 1].downloaded_bytes) << "report " << i;
  }
  EXPECT_EQ(calls.back().downloaded_bytes, int64_t(content.size()));

  answers = 0;
  // The fixture's handler reads serve_file_ without holding mu_, so the hook is swapped between
  // downloads and not during one.
  serve_file_ = [&](const std::string&, httplib::Response& res) {
    ++answers;
    res.status = 404;
    return true;
  };
  auto missing = svc.DownloadFileWithContext({}, svc.ClientFileURL("alpha", sha), data_ / "dl/again.zip", sha,
                                             int64_t(content.size()), {});
  ASSERT_FALSE(missing.status.has_value());
  EXPECT_TRUE(missing.status.error().Is(core::ErrorKind::kNotFound)) << missing.status.error().Message();
  EXPECT_EQ(answers.load(), 1);
}

}  // namespace
