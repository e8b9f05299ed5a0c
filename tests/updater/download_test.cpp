/*
 * Drives the launcher's update download against a loopback server, first the bare file transfer
 * and then the signed release flow on top of it. In the first half a test lists scripted answers,
 * runs one download and then looks at three records: the requests the server saw, the progress
 * reports and what lies on disk. In the second half a signed release document is published and a
 * fresh service is asked to fetch it. There a refusal must leave neither temporary files nor
 * recorded state behind. Timings are shortened per test so that retries and stalls finish quickly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "core/fileio.h"
#include "core/sha256.h"
#include "core/strings.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "updater/release_fixture.h"
#include "updater/updater.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A fixed pattern that runs through all 256 byte values before it repeats: 17, 148, 23 and so on.
// Bytes resumed at a wrong offset therefore spoil the comparison, unless they are off by a
// multiple of 256.
std::string Body() {
  std::string b(300000, '\0');
  for (size_t i = 0; i < b.size(); ++i) b[i] = char(i * 131 + 17);
  return b;
}

using Step = std::function<void(const httplib::Request&, httplib::Response&)>;

// A loopback artifact server whose n-th answer is scripted.
class ScriptedDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    body_ = Body();
    server_.http().Get("/launcher/a", [this](const httplib::Request& req, httplib::Response& res) {
      size_t i;
      {
        // Held only while the request is recorded. The step itself runs outside the lock because
        // it may sleep for seconds, and the progress callback in Run takes the same mutex.
        std::lock_guard lock(mu_);
        i = ranges_.size();
        ranges_.push_back(req.get_header_value("Range"));
        agents_.push_back(req.get_header_value("User-Agent"));
      }
      // The last step answers all further requests, so a single Status(503) stands for a server
      // that stays busy. steps_ must not be empty, or the index computed here is out of range.
      steps_[std::min(i, steps_.size() - 1)](req, res);
    });
    server_.Start();
    dest_ = dir_.path() / "Tavrolin.new";
    opts_.user_agent = "QuillStoneLauncher/1.0.31";
    // Short pauses keep the retrying tests quick. Tests that measure a pause or the reporting
    // itself set their own values after this.
    opts_.timing.retry_pause = 20ms;
    opts_.timing.progress_interval = 0ms;
  }

  // Serves the body honouring Range (cpp-httplib answers 206 on its own).
  Step Full() {
    return [this](const httplib::Request&, httplib::Response& res) { res.set_content(body_, "application/octet-stream"); };
  }
  // Ignores Range: always the whole body with 200.
  Step WholeIgnoringRange() {
    return [this](const httplib::Request& req, httplib::Response& res) {
      // With the parsed ranges gone, the library has nothing to cut the body by and sends it
      // whole. The Range header was already recorded by the handler.
      const_cast<httplib::Request&>(req).ranges.clear();
      res.set_content(body_, "application/octet-stream");
    };
  }
  // Announces the whole body and ends the connection after `n` bytes.
  Step Truncated(size_t n, std::chrono::milliseconds pause_after = 0ms) {
    return [this, n, pause_after](const httplib::Request& req, httplib::Response& res) {
      const_cast<httplib::Request&>(req).ranges.clear();
      res.set_content_provider(body_.size(), "application/octet-stream",
                               [this, n, pause_after](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The library calls the provider again with the offset reached so
                                 // far. For Truncated(1000, 2s) the first call writes bytes 0 to
                                 // 999, and the second comes with offset 1000, sleeps two seconds
                                 // and returns false, which drops the connection short of the
                                 // announced length.
                                 if (offset >= n) {
                                   std::this_thread::sleep_for(pause_after);
                                   return false;
                                 }
                                 return sink.write(body_.data() + offset, n - offset);
                               });
    };
  }
  Step Status(int status, std::string content_range = "") {
    return [status, content_range](const httplib::Request& req, httplib::Response& res) {
      // Cleared so that the scripted status and Content-Range go out as given, without the library
      // applying the request's range to the short text body.
      const_cast<httplib::Request&>(req).ranges.clear();
      res.status = status;
      if (!content_range.empty()) res.set_header("Content-Range", content_range);
      res.set_content("nope", "text/plain");
    };
  }

  core::Result<int64_t> Run(std::stop_token stop = {}) {
    return updater::DownloadFile(server_.URL("/launcher/a"), dest_,
                                 [this](const updater::DownloadProgress& p) {
                                   // Shares the mutex with the server's handler. The tests read
                                   // the records without it, once the download has returned.
                                   std::lock_guard lock(mu_);
                                   reports_.push_back(p);
                                 },
                                 opts_, stop);
  }

  bool SawRetryReport() const {
    for (const auto& r : reports_) {
      // A progress of -1 marks the report sent when an attempt failed and another will follow.
      if (r.Progress == -1) return true;
    }
    return false;
  }

  // Plants the file an interrupted earlier run would have left: the destination's name with .tmp
  // added, which the download picks up and resumes from.
  void WritePartial(std::string_view data) {
    ASSERT_TRUE(core::WriteFileAtomic(dest_.string() + ".tmp", data).has_value());
  }

  testsupport::TempDir dir_;
  testsupport::FakeServer server_;
  std::string body_;
  std::vector<Step> steps_;
  std::mutex mu_;
  // One entry for each request, empty when no Range was sent, so its size is also the number of
  // requests made.
  std::vector<std::string> ranges_;
  std::vector<std::string> agents_;
  std::vector<updater::DownloadProgress> reports_;
  fs::path dest_;
  updater::FileDownloadOptions opts_;
};

TEST_F(ScriptedDownload, ResumesAfterAnEarlyEnd) {
  steps_ = {Truncated(120000), Full()};
  auto n = Run();
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, int64_t(body_.size()));
  EXPECT_EQ(*core::ReadFile(dest_), body_);
  EXPECT_FALSE(fs::exists(dest_.string() + ".tmp"));
  ASSERT_EQ(ranges_.size(), 2u);
  // Nothing was on disk at first, so the first request carries no Range; the second asks for what
  // follows the 120000 bytes kept.
  EXPECT_EQ(ranges_[0], "");
  EXPECT_EQ(ranges_[1], "bytes=120000-");
  EXPECT_EQ(agents_[0], "QuillStoneLauncher/1.0.31");
  EXPECT_TRUE(SawRetryReport());
  EXPECT_EQ(reports_.back().Progress, 100);
  // The total is that of the whole file, although the second answer carried only the remaining
  // 180000 bytes.
  EXPECT_EQ(reports_.back().TotalBytes, int64_t(body_.size()));
}

TEST_F(ScriptedDownload, AServerIgnoringRangeRewritesFromTheStart) {
  // The planted bytes do not match the real body, so any of them left in the result would break
  // the comparison below.
  WritePartial(std::string(5000, 'x'));
  steps_ = {WholeIgnoringRange()};
  auto n = Run();
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*core::ReadFile(dest_), body_);
  EXPECT_EQ(ranges_[0], "bytes=5000-");
  EXPECT_EQ(reports_.front().DownloadedBytes, 0) << "the offset becomes 0";
}

TEST_F(ScriptedDownload, AWrongRangeStartRestartsAtOnce) {
  WritePartial(std::string(5000, 'x'));
  opts_.timing.retry_pause = 10s;  // a restart does not wait
  // The answer starts at byte 4000 although 5000 was asked for. Appending it would put every byte
  // in the wrong place, so the partial file has to be given up.
  steps_ = {Status(206, "bytes 4000-299999/300000"), Full()};
  const auto start = std::chrono::steady_clock::now();
  auto n = Run();
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  // With a pause of 10 s configured, ending within 5 s shows that no retry pause was taken.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(*core::ReadFile(dest_), body_);
  ASSERT_EQ(ranges_.size(), 2u);
  EXPECT_EQ(ranges_[1], "") << "the partial file was emptied";
  EXPECT_FALSE(SawRetryReport());
}

TEST_F(ScriptedDownload, UnsatisfiableRangeAnswers) {
  // 416 naming exactly the partial file's size: already complete, nothing transferred.
  WritePartial(body_);
  // The partial file holds all 300000 bytes, so the request asks for a range starting at the very
  // end, which a server cannot satisfy. The total in the answer equals the size on disk, and that
  // makes it a success.
  steps_ = {Status(416, "bytes */300000")};
  auto n = Run();
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 300000);
  EXPECT_EQ(*core::ReadFile(dest_), body_);
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back().Progress, 100);

  // Any other size: start over.
  fs::remove(dest_);
  WritePartial(std::string(1000, 'x'));
  ranges_.clear();
  // Now 1000 bytes are on disk against a total of 300000, so the 416 cannot mean complete. The
  // next request goes out without a Range.
  steps_ = {Status(416, "bytes */300000"), Full()};
  n = Run();
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*core::ReadFile(dest_), body_);
  EXPECT_EQ(ranges_.back(), "");
}

TEST_F(ScriptedDownload, AStalledTransferIsCancelledAndResumed) {
  opts_.timing.stall_timeout = 300ms;
  opts_.timing.stall_check = 50ms;
  // The server would hold the connection for 2 s after 1000 bytes. The stall limit of 300 ms has
  // to end the attempt first and keep those bytes for the resume.
  steps_ = {Truncated(1000, 2s), Full()};
  const auto start = std::chrono::steady_clock::now();
  auto n = Run();
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "cancelled by the stall watch, not by the server";
  EXPECT_EQ(*core::ReadFile(dest_), body_);
  EXPECT_EQ(ranges_[1], "bytes=1000-");
}

TEST_F(ScriptedDownload, BytesThatArrivedJustBeforeAPauseAreReportedDuringIt) {
  // The first part arrives inside one reporting interval, then the server pauses: the player sees
  // what is on disk while the transfer waits, not the figure of the last report.
  opts_.timing.progress_interval = 300ms;
  opts_.timing.stall_check = 50ms;
  steps_ = {Truncated(120000, 1500ms), Full()};
  auto n = Run();
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  std::vector<updater::DownloadProgress> before_retry;
  for (const auto& r : reports_) {
    // Only reports from the first attempt count, since the resumed one would bring the figure up
    // in any case.
    if (r.Progress == -1) break;
    before_retry.push_back(r);
  }
  ASSERT_FALSE(before_retry.empty());
  EXPECT_EQ(before_retry.back().DownloadedBytes, 120000);
  // 120000 of 300000 bytes is 40 percent.
  EXPECT_EQ(before_retry.back().Progress, 40);
}

TEST_F(ScriptedDownload, TransientStatusesAreRetriedFinalOnesAreNot) {
  // Both busy statuses are followed by another attempt, which makes three requests in all.
  steps_ = {Status(503), Status(429), Full()};
  auto n = Run();
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(ranges_.size(), 3u);
  EXPECT_TRUE(SawRetryReport());

  // Planted so that there is something to delete: a 404 is final, asks only once and takes the
  // partial file with it.
  WritePartial(std::string(1000, 'x'));
  ranges_.clear();
  steps_ = {Status(404)};
  n = Run();
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Message(), "download failed: status 404");
  EXPECT_EQ(ranges_.size(), 1u);
  EXPECT_FALSE(fs::exists(dest_.string() + ".tmp")) << "a final failure deletes the partial file";
}

// A busy server's Retry-After is waited for instead of the launcher's own short pause; one asking for
// longer than the launcher waits ends the download after that one answer.
TEST_F(ScriptedDownload, ABusyServersWaitIsHonouredUpToABound) {
  struct Case {
    const char* name;
    int status;
    const char* retry_after;
    size_t want_requests;
    bool ok;
    // 900 instead of 1000 leaves some slack for the clock. The fixture's own pause is 20 ms, so a
    // wait this long can only come from the header.
    int64_t min_wait_ms;
  } cases[] = {
      {"429 for a second", 429, "1", 2, true, 900},
      {"503 for a second", 503, "1", 2, true, 900},
      {"429 for a day", 429, "86400", 1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ranges_.clear();
    // The file from the previous case is removed so that each one starts from nothing.
    fs::remove(dest_);
    steps_ = {[&c](const httplib::Request& req, httplib::Response& res) {
                const_cast<httplib::Request&>(req).ranges.clear();
                res.status = c.status;
                res.set_header("Retry-After", c.retry_after);
                res.set_content("busy", "text/plain");
              },
              Full()};
    const auto start = std::chrono::steady_clock::now();
    auto n = Run();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(ranges_.size(), c.want_requests);
    EXPECT_EQ(n.has_value(), c.ok) << (n ? "" : n.error().Message());
    if (!c.ok && !n) {
      // The refusal names the reason as rate limiting, so a caller can tell it from other failed
      // downloads.
      EXPECT_TRUE(n.error().Is(core::ErrorKind::kRateLimited)) << n.error().Message();
    }
    EXPECT_GE(waited.count(), c.min_wait_ms);
  }
}

TEST_F(ScriptedDownload, RetriesAreBoundedAndCancellable) {
  opts_.timing.max_attempts = 3;
  steps_ = {Status(503)};
  auto n = Run();
  ASSERT_FALSE(n.has_value());
  // The bound counts attempts including the first: three requests, not one plus three retries.
  EXPECT_EQ(ranges_.size(), 3u);
  EXPECT_EQ(n.error().Message(),
            "launcher update download failed after 3 attempts: download temporarily unavailable: status 503");

  opts_.timing.max_attempts = 1000;
  // The first 503 comes back at once, so the stop after 200 ms should fall into a 30 s pause.
  // Returning within 5 s shows that the pause itself can be interrupted.
  opts_.timing.retry_pause = 30s;
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  n = Run(stop.get_token());
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(core::ErrorKind::kCancelled)) << n.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ScriptedDownload, WithoutALengthTheTotalStaysUnknown) {
  steps_ = {[this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
      sink.write(body_.data(), body_.size());
      sink.done();
      return true;
    });
  }};
  auto n = Run();
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  // The result is the announced total and not a count of bytes received, so it is 0 here even
  // though the whole body reached the disk.
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(*core::ReadFile(dest_), body_);
  // Without a total there is no percentage to work out, so even the last report stays at 0.
  for (const auto& r : reports_) EXPECT_EQ(r.Progress, 0);
}

// --- bounds from the signed release ---

// A host that sends a few bytes a second never stalls in the sense of "nothing arrives", yet the
// download has to end: the attempt is judged by its average speed, and the overall bound covers
// the attempt in progress, not only the pauses between attempts.
TEST_F(ScriptedDownload, ATrickleEndsWithinTheOverallBound) {
  opts_.expected_size = int64_t(body_.size());
  // The overall bound is well under the 8 s the test waits. At one byte every 330 ms the full body
  // would take more than a day.
  opts_.timing.max_retry_time = 1500ms;
  opts_.timing.speed_window = 400ms;
  opts_.timing.stall_check = 50ms;
  steps_ = {[this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body_.size(), "application/octet-stream", [this](size_t offset, size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(330ms);  // 3 bytes a second
      return sink.write(body_.data() + offset, 1);
    });
  }};
  std::stop_source stop;
  // Run on another thread so that a download that does not end fails the test instead of hanging
  // it.
  auto run = std::async(std::launch::async, [&] { return Run(stop.get_token()); });
  const bool ended = run.wait_for(8s) == std::future_status::ready;
  // The future from std::async waits for its task when it is destroyed, so a transfer still
  // running has to be stopped before the ASSERT leaves the function.
  if (!ended) stop.request_stop();
  ASSERT_TRUE(ended) << "the download was still running long after its bound";
  auto n = run.get();
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(core::ErrorKind::kTimeout)) << n.error().Message();
  // The few bytes that did arrive must not turn up under the final name.
  EXPECT_FALSE(fs::exists(dest_));
}

// An answer whose length or range disagrees with the signed size is refused before a byte is
// written, and is not asked again: the host is not serving the release.
TEST_F(ScriptedDownload, AnnouncedLengthsMustAgreeWithTheSignedSize) {
  opts_.expected_size = int64_t(body_.size());
  struct Case {
    std::string name;
    std::string partial;
    Step step;
  };
  // 301000 bytes, the same total that the third case names in its Content-Range.
  const std::string longer = body_ + std::string(1000, 'x');
  const std::vector<Case> cases = {
      {"a longer body", "", [&](const httplib::Request&, httplib::Response& res) {
         res.set_content(longer, "application/octet-stream");
       }},
      {"a shorter body", "", [&](const httplib::Request&, httplib::Response& res) {
         res.set_content(body_.substr(0, 1000), "application/octet-stream");
       }},
      {"a range of another total", std::string(5000, 'x'), Status(206, "bytes 5000-300999/301000")},
      {"a complete range of another total", std::string(5000, 'x'), Status(416, "bytes */5000")},
  };
  for (const auto& c : cases) {
    fs::remove(dest_.string() + ".tmp");
    if (!c.partial.empty()) WritePartial(c.partial);
    ranges_.clear();
    // Full() stands ready as a second answer, so a download that did ask again would succeed and
    // fail the check.
    steps_ = {c.step, Full()};
    auto n = Run();
    ASSERT_FALSE(n.has_value()) << c.name;
    EXPECT_TRUE(n.error().Is(core::ErrorKind::kIntegrity)) << c.name << ": " << n.error().Message();
    EXPECT_EQ(ranges_.size(), 1u) << c.name << ": not asked again";
    EXPECT_FALSE(fs::exists(dest_)) << c.name;
    EXPECT_FALSE(fs::exists(dest_.string() + ".tmp")) << c.name;
  }
}

// A body without a length that never ends stops at the signed size, not at some limit of the HTTP
// layer, and is not fetched again.
TEST_F(ScriptedDownload, AnEndlessBodyStopsAtTheSignedSize) {
  opts_.expected_size = int64_t(body_.size());
  std::atomic<size_t> sent{0};
  steps_ = {[&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      // Counts what the server handed over, which may run ahead of what the client read because of
      // buffers in between.
      sent += 65536;
      return sink.write(body_.data(), 65536);
    });
  }};
  auto n = Run();
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(core::ErrorKind::kIntegrity)) << n.error().Message();
  EXPECT_EQ(ranges_.size(), 1u);
  // The allowance of 4 MiB above the 300000 bytes is for data already on its way when the client
  // stops reading.
  EXPECT_LT(sent.load(), body_.size() + (4u << 20)) << "moved far more than the release";
  EXPECT_FALSE(fs::exists(dest_.string() + ".tmp"));
}

// A genuine artefact larger than the HTTP layer's default body limit, from a host that ignores
// Range, arrives in one attempt.
TEST_F(ScriptedDownload, ALargeGenuineArtefactArrivesInOneAttempt) {
  // 20 MiB, with one byte set in each block of 4096 to avoid filling the whole buffer.
  std::string big(20u << 20, '\0');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = char(i / 4096);
  opts_.expected_size = int64_t(big.size());
  steps_ = {[&](const httplib::Request& req, httplib::Response& res) {
    const_cast<httplib::Request&>(req).ranges.clear();
    res.set_content(big, "application/octet-stream");
  }};
  auto n = Run();
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  // A single request shows the body was neither cut off nor resumed; the size check below then
  // covers all 20971520 bytes.
  EXPECT_EQ(ranges_.size(), 1u);
  EXPECT_EQ(fs::file_size(dest_), big.size());
}

// The trusted download end to end against one loopback server for API and content.
class TrustedDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    artifact_ = Body();
    // The routes get pointers, not contents. release_doc_ is still empty here, and tests replace
    // it through Publish while the server is running.
    testsupport::ServeLauncherRelease(server_.http(), &release_doc_, &artifact_);
    server_.Start();
    root_ = dir_.path() / "root";
    tmp_ = dir_.path() / "tmp";
    fs::create_directories(tmp_);
    Publish(core::Sha256Hex(artifact_), int64_t(artifact_.size()));
  }

  // Signs a new release document and puts it in place of the one being served. The digest and size
  // are the caller's to choose, so they can disagree with the artifact on purpose, while the
  // signature is made with the fixture's key in each case.
  void Publish(const std::string& sha, int64_t size, const std::string& version = "1.0.32", uint64_t sequence = 3) {
    auto p = testsupport::ReleasePayload(version, sequence, server_.URL(testsupport::kArtifactPath), sha, size);
    release_doc_ = core::DumpCompact(testsupport::SignedRelease(key_, p));
  }

  // Each call builds a new service over the same root and temp directories, so whatever one
  // service passes on to the next has to go through the disk.
  updater::Service NewService() {
    updater::Options o = testsupport::TestUpdaterOptions(root_, key_, server_.Base());
    o.runtime.temp_dir = tmp_;
    return updater::Service(std::move(o));
  }

  // Counts the direct entries of the temp directory; 0 means a refused download left not even its
  // own folder.
  size_t TempEntries() const { return size_t(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator())); }

  testsupport::TempDir dir_;
  testsupport::FakeServer server_;
  testsupport::Ed25519TestKey key_;
  std::string artifact_;
  std::string release_doc_;
  fs::path root_, tmp_;
};

TEST_F(TrustedDownload, VerifiesAndRecordsTrust) {
  auto svc = NewService();
  std::vector<double> progress;
  // The requested digest is given in upper case with spaces around it and must still match the
  // signed one.
  auto r = svc.DownloadWithProgress("", " " + core::Upper(core::Sha256Hex(artifact_)) + " ",
                                    [&](const updater::DownloadProgress& p) { progress.push_back(p.Progress); });
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Size, int64_t(artifact_.size()));
  EXPECT_EQ(r->SHA256, core::Sha256Hex(artifact_));
  EXPECT_EQ(r->Version, "1.0.32");
  EXPECT_EQ(r->Sequence, 3u);
  EXPECT_EQ(*core::ReadFile(r->FilePath), artifact_);
  EXPECT_TRUE(fs::path(r->FilePath).parent_path().filename().string().starts_with("tavrolin-launcher-update-"));
  // The state file appears only after a verified download; the refusal tests check that it is
  // absent.
  EXPECT_TRUE(fs::exists(root_ / "launcherdata" / "misc" / "launcher_release_state.json"));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
}

TEST_F(TrustedDownload, RefusesMismatchesAndLeavesNothing) {
  struct Case {
    std::string name;
    std::string sha;
    int64_t size;
    std::string requested_url;
    std::string error;
  };
  const std::string good = core::Sha256Hex(artifact_);
  const std::vector<Case> cases = {
      {"digest", std::string(64, 'a'), int64_t(artifact_.size()), "", "sha256 mismatch: expected " + std::string(64, 'a')},
      // The announced length disagrees with the signed size: refused before a byte is written.
      {"size", good, int64_t(artifact_.size()) + 1, "",
       "update download announces 300000 bytes from byte 0, the signed release has 300001"},
      {"requested url", good, int64_t(artifact_.size()), "URL ", "requested update URL does not match signed release"},
  };
  for (const auto& c : cases) {
    Publish(c.sha, c.size);
    // The marker "URL " stands for the server's real address with one space added, since that
    // address is not a constant the table could hold. Unlike the digest, the URL is compared
    // exactly, so the space is enough to refuse it.
    std::string url = c.requested_url == "URL " ? server_.URL(testsupport::kArtifactPath) + " " : "";
    auto r = NewService().DownloadWithProgress(url, "", nullptr);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << c.name << ": " << r.error().Message();
    EXPECT_EQ(TempEntries(), 0u) << c.name;
    EXPECT_FALSE(fs::exists(root_ / "launcherdata" / "misc" / "launcher_release_state.json")) << c.name;
  }
}

// The download takes exactly the release the check offered: a release document that names another
// release by the time of the download (a lower version under a higher sequence, or any other
// payload) is refused before anything is fetched or recorded.
TEST_F(TrustedDownload, OnlyTheReleaseTheCheckOfferedIsDownloaded) {
  // The check sees version 1.0.32 with sequence 3, the release SetUp published. `offered` is kept
  // and handed to each later service.
  auto offered = NewService().Check();
  ASSERT_TRUE(offered.has_value()) << offered.error().Message();
  ASSERT_TRUE(offered->UpdateAvailable);
  EXPECT_EQ(offered->ReleaseDigest.size(), 64u);
  struct Case {
    std::string version;
    uint64_t sequence;
  };
  // The first is a lower version under a higher sequence, the second a plainly newer release. Even
  // the newer one is refused, because it is not what was offered.
  for (const auto& c : std::vector<Case>{{"1.0.30", 4}, {"1.0.33", 5}}) {
    Publish(core::Sha256Hex(artifact_), int64_t(artifact_.size()), c.version, c.sequence);
    auto r = NewService().DownloadOffered(*offered, nullptr);
    ASSERT_FALSE(r.has_value()) << c.version;
    EXPECT_EQ(r.error().Message(), "launcher release changed since the update check") << c.version;
    EXPECT_EQ(TempEntries(), 0u) << c.version;
    EXPECT_FALSE(fs::exists(root_ / "launcherdata" / "misc" / "launcher_release_state.json")) << c.version;
  }
  // The original release is published again. The refused attempts recorded nothing, so sequence 3
  // is still accepted after 4 and 5 were seen.
  Publish(core::Sha256Hex(artifact_), int64_t(artifact_.size()));
  auto r = NewService().DownloadOffered(*offered, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->ReleaseDigest, offered->ReleaseDigest);
}

// Every download path keeps the version floor: a lower version is never fetched.
TEST_F(TrustedDownload, ALowerVersionIsNeverDownloaded) {
  // The sequence of 9 is well above the usual 3, so a raised sequence must not make up for the
  // lower version.
  Publish(core::Sha256Hex(artifact_), int64_t(artifact_.size()), "1.0.30", 9);
  auto r = NewService().DownloadLatestWithProgress(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "signed launcher downgrade refused: remote version 1.0.30 is below current 1.0.31");
  EXPECT_EQ(TempEntries(), 0u);
  // The same release through the other entry point, with neither a URL nor a digest requested, so
  // the version is all there is to refuse.
  r = NewService().DownloadWithProgress("", "", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(fs::exists(root_ / "launcherdata" / "misc" / "launcher_release_state.json"));
}

}  // namespace
