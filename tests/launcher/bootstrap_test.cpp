#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "core/cancel.h"
#include "fixture.h"
#include "launcher/detail/internal.h"
#include "zip_builder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using launcher::detail::BootstrapChunk;

TEST(BootstrapChunksTest, ThirtyTwoMebibyteChunksAndPartNames) {
  const int64_t mib32 = 33554432;
  auto one = launcher::detail::BuildBootstrapChunks("/g/a.zip", mib32, mib32);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].end, mib32 - 1);
  auto two = launcher::detail::BuildBootstrapChunks("/g/a.zip", mib32 + 1, mib32);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].start, mib32);
  EXPECT_EQ(two[1].size, 1);
  EXPECT_EQ(two[1].path, "/g/a.zip.part.001");
  EXPECT_EQ(launcher::detail::PartPath("/g/a.zip", 1000), "/g/a.zip.part.1000");
}

// The stream count follows the measured total rate: (rate at the current count, count wanted next).
TEST(BootstrapConcurrencyTest, GrowsWhileTheRateScalesAndSettlesOnTheBestCount) {
  constexpr double kLong = 100;  // intervals of download left: every step can pay
  struct Case {
    const char* name;
    int limit;
    std::vector<std::tuple<double, double, int>> steps;  // rate, intervals left, count next
    int settled_at;
  } cases[] = {
      // Each connection capped (a distant network): 1, 2, 4, 8 streams, each step nearly doubling.
      {"capped link", 8, {{32, kLong, 2}, {64, kLong, 4}, {126, kLong, 8}, {250, kLong, 8}}, 8},
      // The link is full at four: eight bring almost nothing and are taken back.
      {"full at four", 8, {{32, kLong, 2}, {64, kLong, 4}, {120, kLong, 8}, {130, kLong, 4}}, 4},
      // Loopback: more streams only compete for the processor.
      {"loopback, long download", 8, {{900, kLong, 2}, {850, kLong, 1}}, 1},
      {"loopback, two are best", 8, {{600, kLong, 2}, {900, kLong, 4}, {850, kLong, 2}}, 2},
      // Too little left for another step to pay: none is tried, or the one under way is the last.
      {"short download", 8, {{900, 1.1, 1}}, 1},
      {"short after a step", 8, {{32, kLong, 2}, {64, 2, 2}}, 2},
      {"short after a step that did not pay", 8, {{32, kLong, 2}, {40, 2, 1}}, 1},
      // Fewer chunks than workers, and a single allowed stream.
      {"two chunks", 2, {{100, kLong, 2}, {90, kLong, 1}}, 1},
      {"one stream", 1, {}, 1},
      // Half the ideal gain is enough: 2 to 4 streams needs 1.5 times the rate, 4 to 6 needs 1.25.
      {"half the gain", 6, {{50, kLong, 2}, {100, kLong, 4}, {150, kLong, 6}, {200, kLong, 6}}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launcher::detail::BootstrapConcurrency bc(c.limit);
    EXPECT_EQ(bc.Target(), 1);
    for (const auto& [rate, left, want] : c.steps) {
      ASSERT_FALSE(bc.Settled());
      EXPECT_EQ(bc.Next(rate, left), want) << rate;
    }
    EXPECT_TRUE(bc.Settled());
    EXPECT_EQ(bc.Target(), c.settled_at);
    EXPECT_EQ(bc.Next(1, kLong), c.settled_at);  // settled for good
  }
}

TEST(BootstrapDecisionTest, SeventyPercentOfFilesOrBytes) {
  launcher::Manifest m;
  m.bootstrap = launcher::Bootstrap{"b.zip", 1, "x"};
  for (int i = 0; i < 10; ++i) m.files.push_back({"f" + std::to_string(i), i == 0 ? 910 : 10, "x"});  // 1000 bytes
  auto pending = [&](int n) { return std::vector<launcher::PendingFile>(size_t(n)); };
  EXPECT_FALSE(launcher::ShouldUseBootstrap(m, pending(6), 60));   // 60 % files, 6 % bytes
  EXPECT_TRUE(launcher::ShouldUseBootstrap(m, pending(7), 70));    // 70 % of the files
  EXPECT_TRUE(launcher::ShouldUseBootstrap(m, pending(1), 910));   // 91 % of the bytes
  EXPECT_FALSE(launcher::ShouldUseBootstrap(m, pending(1), 699));  // 69.9 % cut to 69
  EXPECT_FALSE(launcher::ShouldUseBootstrap(m, pending(0), 0));
  auto without = m;
  without.bootstrap.reset();
  EXPECT_FALSE(launcher::ShouldUseBootstrap(without, pending(10), 1000));
}

// Serves one archive with hand-made range answers, so tests can make the server misbehave.
class BootstrapTest : public testsupport::ContentTest {
 protected:
  static constexpr int64_t kChunk = 64 << 10;

  void SetUp() override {
    archive_.resize(size_t(kChunk * 10 + 1234));
    for (size_t i = 0; i < archive_.size(); ++i) archive_[i] = char((i * 7919) >> 3);
    server_.http().Get("/minecraft/client/alpha/bootstrap/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string range = req.get_header_value("Range");
      const_cast<httplib::Request&>(req).ranges.clear();  // answers are made here, not by the library
      int64_t first = 0, last = int64_t(archive_.size()) - 1;
      if (std::sscanf(range.c_str(), "bytes=%ld-%ld", &first, &last) != 2) first = -1;
      {
        std::lock_guard lock(mu_);
        ranges_.push_back(range);
      }
      if (behaviour_ && behaviour_(first, last, res)) return;
      if (first < 0) {
        res.set_content(archive_, "application/zip");
        return;
      }
      res.status = 206;
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, last, archive_.size()));
      res.set_content(archive_.substr(size_t(first), size_t(last - first + 1)), "application/zip");
    });
    ContentTest::SetUp();
  }

  launcher::ServiceOptions Fast() const {
    auto o = Options();
    o.bootstrap_chunk_size = kChunk;
    o.bootstrap_retry_pause = std::chrono::milliseconds(1);
    o.bootstrap_progress_interval = std::chrono::milliseconds(5);
    return o;
  }
  fs::path Archive() const { return data_.path() / "alpha/_bootstrap_r7.zip"; }
  std::string URL() const { return server_.URL("/minecraft/client/alpha/bootstrap/base.zip"); }
  std::vector<std::string> Ranges() {
    std::lock_guard lock(mu_);
    return ranges_;
  }

  std::string archive_;
  std::vector<std::string> ranges_;
  // Returns true when it has answered the request itself.
  std::function<bool(int64_t first, int64_t last, httplib::Response& res)> behaviour_;
};

TEST_F(BootstrapTest, ParallelDownloadAssemblesTheArchiveAndReportsProgress) {
  launcher::Service svc(Fast());
  fs::create_directories(Archive().parent_path());
  std::mutex pm;
  std::vector<launcher::DownloadProgress> progress;
  auto st = svc.DownloadFileParallelResume({}, URL(), Archive(), int64_t(archive_.size()),
                                           [&](const launcher::DownloadProgress& p) {
                                             std::lock_guard lock(pm);
                                             progress.push_back(p);
                                           });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(core::ReadFile(Archive()).value(), archive_);
  EXPECT_EQ(Ranges().size(), 11u);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().downloaded_bytes, int64_t(archive_.size()));
  EXPECT_EQ(progress.back().total_bytes, int64_t(archive_.size()));
  // Once assembled, the parts would only double the space in use.
  for (const auto& e : fs::directory_iterator(Archive().parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("_bootstrap_r7.zip.part.")) << e.path();
  }
  EXPECT_FALSE(fs::exists(Archive().string() + ".assembling"));

  // A file of the expected size is taken as it is, without a request.
  ASSERT_TRUE(svc.DownloadFileParallelResume({}, URL(), Archive(), int64_t(archive_.size()), {}).has_value());
  EXPECT_EQ(Ranges().size(), 11u);
  auto bad = svc.DownloadFileParallelResume({}, URL(), Archive(), 0, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid bootstrap size: 0");
}

// Whether a chunk is asked for again follows what the answer says: a server that is busy or asks to
// wait may answer the next time; a missing archive, a server that ignores ranges or a wrong range
// will not, so that chunk is asked for once.
TEST_F(BootstrapTest, AFailedChunkIsAskedForAgainOnlyWhenAnotherAttemptCanHelp) {
  struct Case {
    const char* name;
    int status;                // of the chunk's first answers
    const char* retry_after;   // "" none
    int failures;              // answers with that status before the right one
    int want_requests;         // of chunk 0
    std::string want_error;    // "" success
    int64_t min_wait_ms = 0;
  } cases[] = {
      {"503 once", 503, "", 1, 2, ""},
      {"503 always", 503, "", 99, 3, "range request failed for chunk 0: 503 Service Unavailable"},
      {"429 waits as told", 429, "1", 1, 2, "", 900},
      {"429 asking too long a wait", 429, "86400", 99, 1, "range request failed for chunk 0: 429 Too Many Requests"},
      {"404", 404, "", 99, 1, "range request failed for chunk 0: 404 Not Found"},
      {"range ignored", 200, "", 99, 1, "range request failed for chunk 0: 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Archive().parent_path());
    {
      std::lock_guard lock(mu_);
      ranges_.clear();
    }
    std::atomic<int> failed{0};
    behaviour_ = [&](int64_t first, int64_t, httplib::Response& res) {
      if (first != 0 || failed >= c.failures) return false;
      ++failed;
      res.status = c.status;
      if (*c.retry_after) res.set_header("Retry-After", c.retry_after);
      if (c.status == 200) res.set_content(archive_, "application/zip");
      return true;
    };
    auto o = Fast();
    o.bootstrap_workers = 1;
    launcher::Service svc(o);
    const size_t retries_before = LogLines("bootstrap chunk failed; retry scheduled").size();
    const auto started = std::chrono::steady_clock::now();
    auto st = svc.DownloadFileParallelResume({}, URL(), Archive(), int64_t(archive_.size()), {});
    const auto waited = std::chrono::steady_clock::now() - started;
    const auto ranges = Ranges();
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), fmt::format("bytes=0-{}", kChunk - 1)), c.want_requests);
    EXPECT_EQ(LogLines("bootstrap chunk failed; retry scheduled").size() - retries_before, size_t(c.want_requests - 1));
    if (c.want_error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_EQ(core::ReadFile(Archive()).value(), archive_);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.want_error);
      EXPECT_FALSE(fs::exists(Archive()));
    }
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), c.min_wait_ms);
  }
}

// Streams are added and retired while chunks are under way (a probe every millisecond against a
// server slow to answer makes the count move): every chunk is still fetched exactly once.
TEST_F(BootstrapTest, StreamCountChangesMidDownloadLoseNoChunk) {
  std::atomic<int> now{0}, peak{0};
  behaviour_ = [&](int64_t, int64_t, httplib::Response&) {
    const int mine = ++now;
    for (int seen = peak.load(); mine > seen && !peak.compare_exchange_weak(seen, mine);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    --now;
    return false;
  };
  auto o = Fast();
  o.bootstrap_probe_interval = std::chrono::milliseconds(1);
  launcher::Service svc(o);
  fs::create_directories(Archive().parent_path());
  auto st = svc.DownloadFileParallelResume({}, URL(), Archive(), int64_t(archive_.size()), {});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(core::ReadFile(Archive()).value(), archive_);
  const auto ranges = Ranges();
  EXPECT_EQ(std::set<std::string>(ranges.begin(), ranges.end()).size(), 11u);
  EXPECT_EQ(ranges.size(), 11u);
  EXPECT_FALSE(LogLines("bootstrap download streams changed").empty());
  EXPECT_LE(peak.load(), 8);
}

TEST_F(BootstrapTest, AChunkFailingForGoodEndsTheDownloadWithItsOwnError) {
  behaviour_ = [](int64_t first, int64_t, httplib::Response& res) {
    if (first == 3 * kChunk) {
      res.status = 500;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the others are busy or still waiting
    return false;
  };
  auto o = Fast();
  o.bootstrap_workers = 4;
  launcher::Service svc(o);
  auto st = svc.DownloadFileParallelResume({}, URL(), Archive(), int64_t(archive_.size()), {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "range request failed for chunk 3: 500 Internal Server Error");
  EXPECT_FALSE(st.error().Is(core::ErrorKind::kCancelled));
  // Chunks after the failure were never handed out.
  EXPECT_LT(Ranges().size(), 11u + 2u);
  EXPECT_FALSE(fs::exists(Archive()));
}

TEST_F(BootstrapTest, BadRangeAnswersAreRefused) {
  struct Case {
    std::string name;
    std::function<bool(int64_t, int64_t, httplib::Response&)> behaviour;
    std::string want;
  } cases[] = {
      {"shifted range",
       [this](int64_t first, int64_t last, httplib::Response& res) {
         res.status = 206;
         res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first + 1, last + 1, archive_.size()));
         res.set_content(std::string(size_t(last - first + 1), 'x'), "application/zip");
         return true;
       },
       fmt::format("invalid content range for chunk 0: \"bytes 1-{}/{}\"", kChunk, kChunk * 10 + 1234)},
      {"short body",
       [this](int64_t first, int64_t last, httplib::Response& res) {
         res.status = 206;
         res.set_header("Content-Range", fmt::format("bytes {}-{}/*", first, last));
         res.set_content(archive_.substr(size_t(first), 10), "application/zip");
         return true;
       },
       fmt::format("invalid content length for chunk 0: got 10, expected {}", kChunk)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    behaviour_ = c.behaviour;
    auto o = Fast();
    o.bootstrap_workers = 1;
    launcher::Service svc(o);
    auto st = svc.DownloadFileParallelResume({}, URL(), Archive(), int64_t(archive_.size()), {});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST_F(BootstrapTest, ResumeAfterAnInterruptedRunRequestsOnlyTheMissingRanges) {
  // First run: the server breaks down from chunk 4 on.
  behaviour_ = [](int64_t first, int64_t, httplib::Response& res) {
    if (first >= 4 * kChunk) {
      res.status = 503;
      return true;
    }
    return false;
  };
  launcher::Service svc(Fast());
  auto first_run = svc.DownloadFileParallelResume({}, URL(), Archive(), int64_t(archive_.size()), {});
  ASSERT_FALSE(first_run.has_value());
  ASSERT_TRUE(launcher::detail::FileSizeMatches(Archive().string() + ".part.000", kChunk));
  // An interruption in the middle of chunk 1, and a too-large part left for chunk 6.
  fs::resize_file(Archive().string() + ".part.001", 1000);
  ASSERT_TRUE(core::WriteFileAtomic(Archive().string() + ".part.006", std::string(size_t(kChunk + 5), 'z')));

  const auto chunks = launcher::detail::BuildBootstrapChunks(Archive(), int64_t(archive_.size()), kChunk);
  std::set<std::string> want;
  for (const auto& c : chunks) {
    std::error_code ec;
    int64_t have = int64_t(fs::file_size(c.path, ec));
    if (ec || have > c.size) have = 0;
    if (have < c.size) want.insert(fmt::format("bytes={}-{}", c.start + have, c.end));
  }
  EXPECT_TRUE(want.contains(fmt::format("bytes={}-{}", kChunk + 1000, 2 * kChunk - 1)));
  EXPECT_TRUE(want.contains(fmt::format("bytes={}-{}", 6 * kChunk, 7 * kChunk - 1)));
  EXPECT_FALSE(want.contains(fmt::format("bytes=0-{}", kChunk - 1)));

  behaviour_ = nullptr;
  {
    std::lock_guard lock(mu_);
    ranges_.clear();
  }
  auto second = svc.DownloadFileParallelResume({}, URL(), Archive(), int64_t(archive_.size()), {});
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  const auto got = Ranges();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(core::ReadFile(Archive()).value(), archive_);
}

TEST_F(BootstrapTest, CancellationStopsEveryWorkerAndKeepsTheParts) {
  std::stop_source stop;
  behaviour_ = [&](int64_t first, int64_t, httplib::Response&) {
    if (first == 2 * kChunk) stop.request_stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return false;
  };
  launcher::Service svc(Fast());
  auto st = svc.DownloadFileParallelResume(stop.get_token(), URL(), Archive(), int64_t(archive_.size()), {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kCancelled)) << st.error().Message();
  EXPECT_FALSE(fs::exists(Archive()));
}

// A complete archive (or complete parts) on disk survives a cancellation that arrives while its
// digest is being checked, and the cancellation is reported as one.
TEST_F(BootstrapTest, CancellationDuringTheDigestCheckKeepsTheArchiveAndItsParts) {
  launcher::Manifest m;
  m.id = "r7";
  m.server_code = "alpha";
  m.bootstrap = launcher::Bootstrap{"bootstrap/base.zip", int64_t(archive_.size()), core::Sha256Hex(archive_)};
  launcher::Service svc(Fast());
  std::stop_source stop;
  stop.request_stop();

  ASSERT_TRUE(core::WriteFileAtomic(Archive(), archive_));
  auto st = svc.EnsureBootstrap(stop.get_token(), "alpha", m, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kCancelled)) << st.error().Message();
  EXPECT_EQ(core::ReadFile(Archive()).value(), archive_);

  // Parts of a finished download: still there after a stop during assembly's check.
  fs::remove(Archive());
  for (const auto& c : launcher::detail::BuildBootstrapChunks(Archive(), int64_t(archive_.size()), kChunk)) {
    ASSERT_TRUE(core::WriteFileAtomic(c.path, archive_.substr(size_t(c.start), size_t(c.size))));
  }
  st = svc.EnsureBootstrap(stop.get_token(), "alpha", m, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kCancelled)) << st.error().Message();
  EXPECT_TRUE(fs::exists(launcher::detail::PartPath(Archive(), 0)));
  EXPECT_TRUE(Ranges().empty());
}

// The merge writes nothing through a link in the game root that leads elsewhere.
TEST_F(BootstrapTest, MergeRefusesToWriteThroughALinkInTheTarget) {
  testsupport::TempDir tmp, players;
  ASSERT_TRUE(core::WriteFileAtomic(tmp / "src/config/client.toml", "client"));
  ASSERT_TRUE(core::WriteFileAtomic(tmp / "src/mods/a.jar", "a"));
  fs::create_directories(tmp / "root");
  fs::create_directory_symlink(players.path(), tmp / "root/config");
  auto st = launcher::detail::MergeTree(tmp / "src", tmp / "root");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kPermission)) << st.error().Message();
  EXPECT_TRUE(fs::is_empty(players.path()));
}

TEST_F(BootstrapTest, MergeMovesFilesInsteadOfCopyingThem) {
  testsupport::TempDir tmp;
  ASSERT_TRUE(core::WriteFileAtomic(tmp / "src/mods/a.jar", "new"));
  ASSERT_TRUE(core::WriteFileAtomic(tmp / "root/mods/a.jar", "old"));
  struct stat before {};
  ASSERT_EQ(::stat((tmp / "src/mods/a.jar").c_str(), &before), 0);
  ASSERT_TRUE(launcher::detail::MergeTree(tmp / "src", tmp / "root").has_value());
  struct stat after {};
  ASSERT_EQ(::stat((tmp / "root/mods/a.jar").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, not a second copy
  EXPECT_EQ(core::ReadFile(tmp / "root/mods/a.jar").value(), "new");
  EXPECT_FALSE(fs::exists(tmp / "src/mods/a.jar"));
}

// Leftovers of killed runs go at the next launch of the server; the current release's parts
// stay for resuming, and the player's own files are never taken for leftovers.
TEST_F(BootstrapTest, LeftoversOfInterruptedRunsAreRemovedAtTheNextLaunch) {
  const fs::path root = data_.path() / "alpha";
  for (const char* p : {"_bootstrap_r6.zip", "_bootstrap_r6.zip.part.000", "_bootstrap_r6.zip.assembling",
                        "_bootstrap_extract_r6/mods/x.jar", "_bootstrap_extract_r7/y", ".tavrolin-download-123.tmp",
                        "mods/.tavrolin-download-456.tmp", "_bootstrap_r7.zip.part.000", "mods/own.tmp",
                        "saves/.tavrolin-download-789.tmp"}) {
    ASSERT_TRUE(core::WriteFileAtomic(root / p, "x"));
  }
  const auto a = AddFile("mods/a.jar", "a");
  core::Json doc = BaseManifest("alpha");
  doc["files"] = core::Json::array({a});
  const auto manifest = launcher::DecodeManifest(core::DumpCompact(doc)).value();
  launcher::Service svc(Fast());
  ASSERT_TRUE(svc.CollectMissingFiles({}, "alpha", manifest).has_value());
  std::set<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) left.insert(e.path().lexically_relative(root).string());
  }
  // saves/ is not a directory of the manifest: not looked at.
  EXPECT_EQ(left, (std::set<std::string>{"_bootstrap_r7.zip.part.000", "mods/own.tmp", "saves/.tavrolin-download-789.tmp"}));
}

TEST_F(BootstrapTest, ADiskTooSmallForTheArchivePathIsReportedBeforeAnythingIsWritten) {
  launcher::Manifest m;
  m.id = "r7";
  m.server_code = "alpha";
  m.bootstrap = launcher::Bootstrap{"bootstrap/base.zip", int64_t(archive_.size()), core::Sha256Hex(archive_)};
  m.files = {{"mods/a.jar", 4 << 20, core::Sha256Hex("a")}};
  auto o = Fast();
  int64_t free = 0;
  o.free_bytes = [&](const fs::path&) -> core::Result<int64_t> { return free; };
  launcher::Service svc(o);
  free = int64_t(archive_.size()) + (4 << 20) + (64 << 20) - 1;  // one byte short
  auto st = svc.EnsureBootstrap({}, "alpha", m, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(launcher::kNoRoomForBootstrap)) << st.error().Message();
  EXPECT_TRUE(Ranges().empty());
  EXPECT_TRUE(fs::is_empty(data_.path() / "alpha"));
  EXPECT_EQ(LogLines("not enough disk space for the bootstrap archive").size(), 1u);

  free += 1;  // exactly enough: the path is taken
  ASSERT_TRUE(launcher::detail::BootstrapDiskNeed(data_.path() / "alpha", m) == free);
  EXPECT_FALSE(svc.EnsureBootstrap({}, "alpha", m, {}).error().Is(launcher::kNoRoomForBootstrap));
  EXPECT_FALSE(Ranges().empty());
}

TEST_F(BootstrapTest, EnsureBootstrapInstallsMergesCleansUpAndWritesTheMarker) {
  testsupport::TempDir tmp;
  testsupport::WriteZip(tmp / "b.zip", {{"mods/base.jar", "base", 0644},
                                        {"config/", "", S_IFDIR | 0755},
                                        {"run.sh", "#!/bin/sh", 0755},
                                        {"options.txt", "from archive"}});
  archive_ = core::ReadFile(tmp / "b.zip").value();
  launcher::Manifest m;
  m.id = "r7";
  m.sequence = 7;
  m.server_code = "alpha";
  m.signed_digest = core::Sha256Hex("signed");
  m.bootstrap = launcher::Bootstrap{"\\bootstrap\\base.zip", int64_t(archive_.size()), core::Sha256Hex(archive_)};
  ASSERT_TRUE(core::WriteFileAtomic(data_.path() / "alpha/saves/world.dat", "mine"));
  ASSERT_TRUE(core::WriteFileAtomic(data_.path() / "alpha/options.txt", "old"));

  launcher::Service svc(Fast());
  EXPECT_EQ(svc.BootstrapURL("alpha", *m.bootstrap), URL());
  auto st = svc.EnsureBootstrap({}, "alpha", m, {});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  const fs::path root = data_.path() / "alpha";
  EXPECT_EQ(core::ReadFile(root / "mods/base.jar").value(), "base");
  EXPECT_EQ(core::ReadFile(root / "options.txt").value(), "from archive");
  EXPECT_EQ(core::ReadFile(root / "saves/world.dat").value(), "mine");
  EXPECT_TRUE(fs::is_directory(root / "config"));
  EXPECT_EQ(::access((root / "run.sh").c_str(), X_OK), 0);
  EXPECT_TRUE(svc.HasInstallMarker("alpha", m));
  for (const auto& e : fs::directory_iterator(root)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("_bootstrap")) << e.path();
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }

  // A server serving other bytes: the assembled archive is refused and deleted with its parts.
  archive_[archive_.size() / 2] ^= 1;
  auto refused = svc.EnsureBootstrap({}, "alpha", m, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "bad bootstrap sha256");
  for (const auto& e : fs::directory_iterator(root)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("_bootstrap")) << e.path();
  }

  // An archive already complete on disk is used without any request.
  archive_[archive_.size() / 2] ^= 1;
  ASSERT_TRUE(core::WriteFileAtomic(Archive(), archive_));
  {
    std::lock_guard lock(mu_);
    ranges_.clear();
  }
  ASSERT_TRUE(svc.EnsureBootstrap({}, "alpha", m, {}).has_value());
  EXPECT_TRUE(Ranges().empty());

  auto evil = m;
  evil.id = "../../escape";
  auto refused_id = svc.EnsureBootstrap({}, "alpha", evil, {});
  ASSERT_FALSE(refused_id.has_value());
  EXPECT_EQ(refused_id.error().Message(), "invalid bootstrap release id: \"../../escape\"");
}

}  // namespace

namespace {

TEST_F(BootstrapTest, EndlessRangeBodyNeverWritesPastItsChunk) {
  behaviour_ = [](int64_t first, int64_t last, httplib::Response& res) {
    res.status = 206;
    res.set_header("Content-Range", fmt::format("bytes {}-{}/*", first, last));
    res.set_chunked_content_provider("application/zip", [](size_t offset, httplib::DataSink& sink) {
      static const std::string block(64 << 10, 'e');
      if (offset > (64u << 20)) return false;  // "endless" for the test's purpose
      return sink.write(block.data(), block.size());
    });
    return true;
  };
  auto o = Fast();
  o.bootstrap_workers = 2;
  launcher::Service svc(o);
  auto st = svc.DownloadFileParallelResume({}, URL(), Archive(), int64_t(archive_.size()), {});
  ASSERT_FALSE(st.has_value());
  int64_t on_disk = 0;
  for (const auto& e : fs::directory_iterator(Archive().parent_path())) {
    const auto name = e.path().filename().string();
    if (!name.starts_with("_bootstrap_r7.zip.part.")) continue;
    const int index = std::stoi(name.substr(name.rfind('.') + 1));
    const int64_t chunk = index == 10 ? 1234 : kChunk;
    EXPECT_LE(int64_t(fs::file_size(e.path())), chunk) << name;
    on_disk += int64_t(fs::file_size(e.path()));
  }
  EXPECT_LE(on_disk, int64_t(archive_.size()));
}

TEST_F(BootstrapTest, CancellationReachesExtractionAndMerge) {
  testsupport::TempDir tmp;
  testsupport::WriteZip(tmp / "b.zip", {{"mods/a.jar", std::string(3 << 20, 'a'), 0644}, {"mods/b.jar", "b", 0644}});
  std::stop_source stopped;
  stopped.request_stop();

  auto unzip = launcher::Unzip(tmp / "b.zip", tmp / "out", stopped.get_token());
  ASSERT_FALSE(unzip.has_value());
  EXPECT_TRUE(unzip.error().Is(core::kCancelled)) << unzip.error().Message();
  EXPECT_FALSE(fs::exists(tmp / "out/mods/b.jar"));

  ASSERT_TRUE(launcher::Unzip(tmp / "b.zip", tmp / "src").has_value());
  auto merge = launcher::detail::MergeTree(tmp / "src", tmp / "dst", stopped.get_token());
  ASSERT_FALSE(merge.has_value());
  EXPECT_TRUE(merge.error().Is(core::kCancelled)) << merge.error().Message();
  EXPECT_FALSE(fs::exists(tmp / "dst/mods/a.jar"));

  // Through the whole install: a cancelled install leaves no scratch directory and no marker.
  archive_ = core::ReadFile(tmp / "b.zip").value();
  launcher::Manifest m;
  m.id = "r7";
  m.sequence = 7;
  m.server_code = "alpha";
  m.signed_digest = core::Sha256Hex("signed");
  m.bootstrap = launcher::Bootstrap{"bootstrap/base.zip", int64_t(archive_.size()), core::Sha256Hex(archive_)};
  launcher::Service svc(Fast());
  auto st = svc.EnsureBootstrap(stopped.get_token(), "alpha", m, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(core::kCancelled)) << st.error().Message();
  EXPECT_FALSE(svc.HasInstallMarker("alpha", m));
  EXPECT_FALSE(fs::exists(data_.path() / "alpha/_bootstrap_extract_r7"));
}

TEST(ZipEntryTargetTest, NamesStayBelowTheRoot) {
  const fs::path root = "/g/root";
  struct Case {
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"mods/a.jar", "/g/root/mods/a.jar"},
      {"mods\\b.jar", "/g/root/mods/b.jar"},
      {"a/../b", "/g/root/b"},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"..\\..\\x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\etc\\passwd", std::nullopt},
      {"", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = launcher::ZipEntryTarget(root, c.name);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->string(), *c.want) << c.name;
    }
  }
}

// Kill test: the install steps run as a separate process (sync alone, or bootstrap then sync),
// killed with SIGKILL at random points, again and again, then run to the end. Whatever the kill
// interrupted, the client ends complete, nothing outside the game root changed, no leftover stays
// after the successful run, and no install marker ever stands for an incomplete client.
// TAVROLIN_KILL_RUNS sets the number of killed runs (a few in CI; hundreds by hand).
class KillTest : public BootstrapTest {
 protected:
  struct Exit {
    bool killed = false;
    int status = -1;
  };
  // Starts the helper; kills it after `after` unless it ends first.
  Exit RunHelper(const fs::path& root, const fs::path& manifest, const char* mode,
                 std::optional<std::chrono::microseconds> after) {
    const std::string base = server_.Base();
    std::vector<std::string> args{KILL_HELPER, root.string(), base, manifest.string(), mode};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, KILL_HELPER, nullptr, nullptr, argv.data(), environ) != 0) return {};
    Exit out;
    int status = 0;
    if (after) {
      const auto deadline = std::chrono::steady_clock::now() + *after;
      while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return {false, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      ::kill(pid, SIGKILL);
      out.killed = true;
    }
    ::waitpid(pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
  }
  bool Complete(const fs::path& game, const launcher::Manifest& m) {
    for (const auto& f : m.files) {
      if (!launcher::detail::ValidateFile(game / f.path, f.sha256, f.size).valid) return false;
    }
    return true;
  }
  static std::vector<std::string> Leftovers(const fs::path& game) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(game)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("_bootstrap_") || name.starts_with(".tavrolin-download-") || name.starts_with(".options-") ||
          name.ends_with(".assembling")) {
        out.push_back(e.path().lexically_relative(game).string());
      }
    }
    return out;
  }
};

TEST_F(KillTest, InstallsSurviveSigkillAtAnyPoint) {
  // The client: 48 files; the archive brings all but the last four.
  std::mt19937 rng(20261215);
  core::Json files = core::Json::array();
  std::vector<testsupport::ZipEntry> entries;
  for (int i = 0; i < 48; ++i) {
    const std::string path = i < 40 ? fmt::format("mods/m{:02d}.jar", i) : fmt::format("config/c{:02d}.toml", i);
    std::string content(size_t(1000 + rng() % 90000), '\0');
    for (auto& c : content) c = char(rng());
    files.push_back(AddFile(path, content));
    if (i < 44) entries.push_back({path, content, 0644});
  }
  testsupport::TempDir tmp;
  testsupport::WriteZip(tmp / "base.zip", entries);
  archive_ = core::ReadFile(tmp / "base.zip").value();
  core::Json doc = BaseManifest("alpha");
  doc["files"] = files;
  doc["managedDirs"] = {"mods"};
  doc["bootstrap"] = {{"path", "bootstrap/base.zip"}, {"size", archive_.size()}, {"sha256", core::Sha256Hex(archive_)}};
  const auto manifest = launcher::DecodeManifest(core::DumpCompact(doc)).value();
  ASSERT_TRUE(core::WriteFileAtomic(tmp / "manifest.json", core::DumpCompact(doc)));

  // Undisturbed runs tell how long a whole install takes here; the quickest counts, since a probe
  // slowed by other work beside it would put every kill after the end of the installs.
  auto whole = std::chrono::microseconds::max();
  for (int i = 0; i < 3; ++i) {
    testsupport::TempDir probe;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(RunHelper(probe.path(), tmp / "manifest.json", "bootstrap", std::nullopt).status, 0);
    whole = std::min(whole, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0));
    ASSERT_TRUE(Complete(probe / "alpha", manifest));
  }

  const fs::path root = data_.path();
  const fs::path game = root / "alpha";
  ASSERT_TRUE(core::WriteFileAtomic(root / "outside/keep.txt", "the player's"));
  ASSERT_TRUE(core::WriteFileAtomic(game / "saves/world.dat", "mine"));
  int runs = 12;
  if (const char* env = std::getenv("TAVROLIN_KILL_RUNS"); env && std::atoi(env) > 0) runs = std::atoi(env);
  int killed = 0;
  for (int run = 0; run < runs; ++run) {
    const char* mode = run % 3 == 2 ? "sync" : "bootstrap";
    const auto after = std::chrono::microseconds(rng() % uint64_t(whole.count() + 1));
    SCOPED_TRACE(fmt::format("run {} mode {} kill after {} us", run, mode, after.count()));
    const Exit e = RunHelper(root, tmp / "manifest.json", mode, after);
    killed += e.killed;
    if (!e.killed) {
      EXPECT_EQ(e.status, 0);
    }
    const auto marker = core::ReadFile(game / ".install.json");
    if (marker) {
      EXPECT_TRUE(Complete(game, manifest)) << "install marker written for an incomplete client";
    }
    if (!e.killed) fs::remove(game / ".install.json");  // the next run has work to do again
  }
  EXPECT_GT(killed, 0);

  ASSERT_EQ(RunHelper(root, tmp / "manifest.json", "bootstrap", std::nullopt).status, 0);
  EXPECT_TRUE(Complete(game, manifest));
  EXPECT_TRUE(fs::exists(game / ".install.json"));
  EXPECT_EQ(Leftovers(game), std::vector<std::string>{});
  EXPECT_EQ(core::ReadFile(root / "outside/keep.txt").value(), "the player's");
  EXPECT_EQ(core::ReadFile(game / "saves/world.dat").value(), "mine");
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(root)) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{"alpha", "launcherdata", "outside"}));
}

}  // namespace
