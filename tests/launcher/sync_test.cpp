/*
 * Runs the launcher's client sync against the fixture's HTTP server and a temporary game
 * directory. Most tests follow one path: AddFile makes an entry and the server's copy of its
 * bytes, ManifestOf turns the entries into a manifest, CollectMissingFiles compares that with the
 * disk, and SyncFiles downloads the pending list the scan returned. The order matters, because
 * SyncFiles takes both the list and its byte total from a scan, and a second scan then confirms
 * the result. Failures, stops and overlap are provoked from inside the progress callbacks and the
 * serve_file_ hook, so they strike at a chosen moment of a transfer. The last test leaves the
 * server aside and drives a ProgressGate with a clock it moves by hand.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "core/fd.h"
#include "fixture.h"
#include "launcher/detail/internal.h"

namespace {

namespace fs = std::filesystem;

class SyncTest : public testsupport::ContentTest {
 protected:
  // Replaces the files of the base manifest and passes the text through DecodeManifest, so the
  // tests work on a decoded manifest and not on a hand-built struct. The argument must be a JSON
  // array in the wanted order, since the tests compare scan results with that order.
  launcher::Manifest ManifestOf(const core::Json& files) {
    core::Json doc = BaseManifest("alpha");
    doc["files"] = files;
    return launcher::DecodeManifest(core::DumpCompact(doc)).value();
  }
  // Writes straight into the game root of alpha, past the launcher. Callers name paths whose
  // parent directories do not exist yet and rely on WriteFileAtomic to create them. The ASSERT
  // returns from this helper only: a failed write marks the test as failed, but the caller runs
  // on.
  void Put(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(core::WriteFileAtomic(data_.path() / "alpha" / rel, content));
  }
};

// Mixes valid files with four kinds of damage and checks that parallel hashing changes neither the
// order of the progress calls, nor that of the pending list, nor that of the log records.
TEST_F(SyncTest, ScanFindsPendingFilesInManifestOrderWhileHashingInParallel) {
  core::Json files = core::Json::array();
  std::vector<std::string> want_pending;
  for (int i = 0; i < 60; ++i) {
    const std::string path = "mods/file" + std::to_string(i) + ".jar";
    // Sizes differ from file to file, so a log record can be tied to its file: file3 has 1000 + 3
    // * 37 = 1111 bytes, the expected_size looked for further down.
    const std::string content(1000 + i * 37, char('a' + i % 26));
    files.push_back(AddFile(path, content));
    // Sixty files over six cases give ten of each. Cases 0 and 5 are valid, which makes 20 valid
    // files; cases 1 to 4 make the 40 pending ones, ten for each reason.
    switch (i % 6) {
      case 0: Put(path, content); break;  // valid
      case 1: {                           // one changed byte
        std::string changed = content;
        // Flipping one bit keeps the length, so only the digest can tell this file from the right
        // one.
        changed[changed.size() / 2] ^= 1;
        Put(path, changed);
        want_pending.push_back(path);
        break;
      }
      // Without its first byte the file is one byte short, 1073 instead of 1074 for file2, and is
      // expected to be reported by size rather than by digest.
      case 2: Put(path, content.substr(1)); want_pending.push_back(path); break;  // shorter
      case 3: want_pending.push_back(path); break;                              // missing
      // A directory at the file's path has to count as pending with a reason of its own, not as
      // missing and not as an error that ends the scan.
      case 4: fs::create_directories(data_.path() / "alpha" / path); want_pending.push_back(path); break;
      default: Put(path, content); break;
    }
  }
  const auto manifest = ManifestOf(files);
  auto options = Options();
  // With several workers the hashes can finish in any order, which is what gives the order checks
  // below their meaning.
  options.scan_workers = 4;
  launcher::Service svc(options);
  std::vector<std::string> seen;
  // The callback appends to seen without a lock, so it depends on the calls not overlapping. The
  // count it receives starts at 1 and includes the file being reported, hence the size before the
  // append plus one.
  auto scan = svc.CollectMissingFiles({}, "alpha", manifest, [&](int done, int total, const std::string& path) {
    EXPECT_EQ(done, int(seen.size()) + 1);
    EXPECT_EQ(total, 60);
    seen.push_back(path);
  });
  ASSERT_TRUE(scan.has_value()) << scan.error().Message();
  ASSERT_EQ(seen.size(), 60u);
  for (size_t i = 0; i < 60; ++i) EXPECT_EQ(seen[i], manifest.files[i].path);
  std::vector<std::string> pending;
  int64_t bytes = 0;
  for (const auto& p : scan->pending) {
    pending.push_back(p.path);
    bytes += p.size;
  }
  EXPECT_EQ(pending, want_pending);
  // The total must equal the sum of the sizes in the pending entries, because SyncFiles later
  // takes it as the run total.
  EXPECT_EQ(scan->pending_bytes, bytes);

  // Debug records come out in manifest order with the reason of each file.
  const auto records = LogLines("client file requires download");
  ASSERT_EQ(records.size(), want_pending.size());
  // file0 is valid and leaves no record, so records 0 to 3 belong to file1 to file4, one for each
  // reason.
  EXPECT_NE(records[0].find("path=mods/file1.jar reason=sha256_mismatch"), std::string::npos) << records[0];
  EXPECT_NE(records[1].find("path=mods/file2.jar reason=size_mismatch"), std::string::npos) << records[1];
  EXPECT_NE(records[2].find("actual_size=0 expected_size=1111 path=mods/file3.jar reason=missing"), std::string::npos)
      << records[2];
  EXPECT_NE(records[3].find("reason=is_directory"), std::string::npos) << records[3];
  const auto done = LogLines("client file scan completed");
  ASSERT_EQ(done.size(), 1u);
  // The reasons are matched as one string, so their alphabetical order inside the map is part of
  // what is checked.
  EXPECT_NE(done[0].find("map[is_directory:10 missing:10 sha256_mismatch:10 size_mismatch:10]"), std::string::npos)
      << done[0];
  EXPECT_NE(done[0].find("pending_files=40"), std::string::npos) << done[0];
  EXPECT_NE(done[0].find("valid_files=20"), std::string::npos) << done[0];
}

// A stop requested from the progress callback must end the scan with a cancellation, not with a
// shortened pending list that could pass for a complete one.
TEST_F(SyncTest, ScanStopsPromptlyWhenCancelled) {
  core::Json files = core::Json::array();
  for (int i = 0; i < 200; ++i) files.push_back(AddFile("f" + std::to_string(i), std::string(5000, 'x')));
  const auto manifest = ManifestOf(files);
  launcher::Service svc(Options());
  std::stop_source stop;
  int calls = 0;
  auto scan = svc.CollectMissingFiles(stop.get_token(), "alpha", manifest, [&](int done, int, const std::string&) {
    calls = done;
    // calls takes the value of done on each report, so one more report after the stop would leave
    // 4 or more in it and fail the check below.
    if (done == 3) stop.request_stop();
  });
  ASSERT_FALSE(scan.has_value());
  EXPECT_TRUE(scan.error().Is(core::ErrorKind::kCancelled));
  EXPECT_EQ(calls, 3);

  // A complete client: empty list, and both records are still written.
  auto empty = svc.CollectMissingFiles({}, "alpha", ManifestOf(core::Json::array()));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->pending.empty());
  EXPECT_EQ(empty->pending_bytes, 0);
  EXPECT_EQ(LogLines("client file scan started server=alpha files=0").size(), 1u);
}

TEST_F(SyncTest, SyncDownloadsByDigestInOrderAndReportsRunProgress) {
  const auto a = AddFile("mods/a.jar", std::string(70000, 'a'));
  const auto b = AddFile("config/b.toml", "shared");
  const auto c = AddFile("config/copy.toml", "shared");  // same digest, other path
  // Five stale bytes stand where 70000 are expected, so this file is pending although it exists,
  // and the sync has to replace it.
  Put("mods/a.jar", "stale");
  launcher::Service svc(Options());
  auto manifest = ManifestOf({a, b, c});
  auto scan = svc.CollectMissingFiles({}, "alpha", manifest);
  ASSERT_TRUE(scan.has_value());
  ASSERT_EQ(scan->pending.size(), 3u);

  // One progress report as SyncFiles delivers it: the file's number from 1 and the number of
  // files, then the bytes of that file and of the whole run.
  struct Call {
    int index, count;
    std::string path;
    int64_t file_done, run_done, run_total;
  };
  std::vector<Call> calls;
  auto st = svc.SyncFiles({}, "alpha", scan->pending, scan->pending_bytes,
                          [&](int i, int n, const std::string& path, const launcher::DownloadProgress& p, int64_t done,
                              int64_t total) { calls.push_back({i, n, path, p.downloaded_bytes, done, total}); });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(core::ReadFile(data_.path() / "alpha/mods/a.jar").value(), std::string(70000, 'a'));
  EXPECT_EQ(core::ReadFile(data_.path() / "alpha/config/copy.toml").value(), "shared");
  const std::string shared_url = "/minecraft/client/alpha/files/" + b["sha256"].get<std::string>();
  // Files are requested by digest, so b and its copy share one URL. Two requests show that each
  // path is downloaded for itself, even when the bytes are the same.
  EXPECT_EQ(std::count(requests_.begin(), requests_.end(), shared_url), 2);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().index, 3);
  EXPECT_EQ(calls.back().run_done, scan->pending_bytes);
  int last_index = 0;
  for (const auto& call : calls) {
    EXPECT_EQ(call.count, 3);
    // A file produces several reports, so the number may repeat, but it must not go back to an
    // earlier file.
    EXPECT_GE(call.index, last_index);
    EXPECT_EQ(call.run_total, scan->pending_bytes);
    EXPECT_LE(call.run_done, call.run_total);
    last_index = call.index;
  }
  // The second scan reads the disk again, so an empty list means that the files now match the
  // manifest, whatever SyncFiles reported.
  auto rescan = svc.CollectMissingFiles({}, "alpha", manifest);
  ASSERT_TRUE(rescan.has_value());
  EXPECT_TRUE(rescan->pending.empty());
}

TEST_F(SyncTest, OneWorkerStopsAtTheFirstBadFileAndOnCancellation) {
  const auto a = AddFile("a", "first");
  const auto b = AddFile("b", "second");
  const auto c = AddFile("c", "third");
  {
    std::lock_guard lock(mu_);
    // The entry in the manifest keeps the digest of the original text. The replacement has the
    // same six bytes in length, so the size fits and only the digest check can reject it. The lock
    // is needed because the server's threads share this map.
    files_[b["sha256"]] = "SECOND";  // the server serves wrong bytes for b
  }
  auto options = Options();
  options.download_workers = 1;  // one file after another, in manifest order
  launcher::Service svc(options);
  const auto manifest = ManifestOf({a, b, c});
  auto scan = svc.CollectMissingFiles({}, "alpha", manifest).value();
  auto st = svc.SyncFiles({}, "alpha", scan.pending, scan.pending_bytes);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "download b: artifact SHA-256 mismatch");
  EXPECT_TRUE(fs::exists(data_.path() / "alpha/a"));
  EXPECT_FALSE(fs::exists(data_.path() / "alpha/b"));
  // Requests for a and b only: the digest mismatch is not tried again, and c is not started after
  // it.
  EXPECT_EQ(Requests().size(), 2u);

  // Cancelled after the first file: the second is never requested, the first stays.
  fs::remove(data_.path() / "alpha/a");
  requests_.clear();
  std::stop_source stop;
  int first_calls = 0;  // completion, flush, then the call after the file was verified
  // The pending list of the first scan still fits, since it was taken when none of the files
  // existed and a has just been removed again.
  st = svc.SyncFiles(stop.get_token(), "alpha", scan.pending, scan.pending_bytes,
                     [&](int i, int, const std::string&, const launcher::DownloadProgress&, int64_t, int64_t) {
                       // File numbers start at 1, so this counts the reports for a. Stopping in
                       // the third one puts the stop after a was verified and before b is
                       // requested, which is why one request is expected.
                       if (i == 1 && ++first_calls == 3) stop.request_stop();
                     });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kCancelled)) << st.error().Message();
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_EQ(core::ReadFile(data_.path() / "alpha/a").value(), "first");
}

// What stands at a client file's path is removed, whatever it is, as long as it lies inside the
// game root: a directory (a rename can never replace it), a named pipe, a socket.
TEST_F(SyncTest, WhatStandsInAFilesWayIsRemoved) {
  const auto dir_file = AddFile("mods/a.jar", "mod-a");
  const auto fifo_file = AddFile("config/pipe.cfg", "pipe");
  const auto sock_file = AddFile("config/sock.cfg", "sock");
  const fs::path root = data_.path() / "alpha";
  // Writing below mods/a.jar makes that path a directory with content, which an unlink or an rmdir
  // alone could not clear.
  Put("mods/a.jar/inner/deep.txt", "in the way");
  fs::create_directories(root / "config");
  ASSERT_EQ(::mkfifo((root / "config/pipe.cfg").c_str(), 0600), 0);
  {
    // Closing a bound Unix socket leaves its node in the file system, so the path is still
    // occupied when this scope ends.
    core::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (root / "config/sock.cfg").string();
    // sun_path is a fixed array, and the strict comparison keeps room for the terminating zero
    // that the copy below includes.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  launcher::Service svc(Options());
  const auto manifest = ManifestOf({dir_file, fifo_file, sock_file});
  auto scan = svc.CollectMissingFiles({}, "alpha", manifest);
  ASSERT_TRUE(scan.has_value()) << scan.error().Message();
  ASSERT_EQ(scan->pending.size(), 3u);
  auto st = svc.SyncFiles({}, "alpha", scan->pending, scan->pending_bytes);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(core::ReadFile(root / "mods/a.jar").value(), "mod-a");
  EXPECT_EQ(core::ReadFile(root / "config/pipe.cfg").value(), "pipe");
  EXPECT_EQ(core::ReadFile(root / "config/sock.cfg").value(), "sock");
  EXPECT_TRUE(svc.CollectMissingFiles({}, "alpha", manifest).value().pending.empty());

  // Never through a link that leads out of the game root: the directory out there stays.
  testsupport::TempDir outside;
  fs::create_directories(outside / "a.jar/keep");
  fs::remove_all(root / "mods");
  fs::create_directory_symlink(outside.path(), root / "mods");
  // The entry is written by hand so that SyncFiles itself meets the link, with no scan before it.
  // Both fives are the length of mod-a. Followed through the link, mods/a.jar would be the
  // directory outside, and clearing the way would delete what it holds.
  auto again = svc.SyncFiles({}, "alpha", {{"mods/a.jar", 5, dir_file["sha256"]}}, 5);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(core::ErrorKind::kPermission)) << again.error().Message();
  EXPECT_TRUE(fs::is_directory(outside / "a.jar/keep"));
}

// A named pipe where an empty file belongs is not opened: the scan would wait for a writer forever.
TEST_F(SyncTest, AnEmptyFilesPathHoldingANamedPipeDoesNotHoldTheScan) {
  // On Linux a named pipe reports a size of zero, the same as the file expected here, so comparing
  // sizes would not tell the two apart.
  const auto empty = AddFile("config/empty.cfg", "");
  fs::create_directories(data_.path() / "alpha/config");
  const fs::path pipe = data_.path() / "alpha/config/empty.cfg";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  launcher::Service svc(Options());
  // The scan runs on its own thread so that the test can give up waiting for it.
  auto scan = std::async(std::launch::async, [&] { return svc.CollectMissingFiles({}, "alpha", ManifestOf(core::Json::array({empty}))); });
  if (scan.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    // The future of std::async waits for its thread when destroyed, so leaving the test with the
    // scan still blocked would hang. Opening the write end releases a blocked reader; O_NONBLOCK
    // makes the open fail instead of wait if there is none.
    core::Fd writer(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // lets the stuck scan go
    FAIL() << "the scan waited on the named pipe";
  }
  auto result = scan.get();
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->pending.size(), 1u);
}

// A stop that arrives while a downloaded file's digest is checked is a cancellation: the file that
// was already verified on the way in stays, and nothing reports a digest failure.
TEST_F(SyncTest, CancellationDuringTheDigestCheckIsACancellationAndKeepsTheFile) {
  const auto a = AddFile("a", std::string(5000, 'a'));
  launcher::Service svc(Options());
  const auto manifest = ManifestOf(core::Json::array({a}));
  auto scan = svc.CollectMissingFiles({}, "alpha", manifest).value();
  std::stop_source stop;
  int calls = 0;  // completion, then the flush just before the check
  auto st = svc.SyncFiles(stop.get_token(), "alpha", scan.pending, scan.pending_bytes,
                          [&](int, int, const std::string&, const launcher::DownloadProgress&, int64_t, int64_t) {
                            // The second report is the last one before the digest check, so the
                            // check begins with the stop already requested. What is tested is that
                            // an interrupted check is not taken for a failed one.
                            if (++calls == 2) stop.request_stop();
                          });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kCancelled)) << st.error().Message();
  EXPECT_FALSE(st.error().Is(core::ErrorKind::kIntegrity)) << st.error().Message();
  EXPECT_EQ(core::ReadFile(data_.path() / "alpha/a").value(), std::string(5000, 'a'));
  EXPECT_TRUE(LogLines("hash mismatch").empty());

  // A scan stopped before it starts hashing reports a cancellation, not pending files.
  auto stopped = svc.CollectMissingFiles(stop.get_token(), "alpha", manifest);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Is(core::ErrorKind::kCancelled));
}

// Files no longer stay in order but in a pool: never more than download_workers at a time, over
// kept-alive connections, with a run total that only grows and ends at the total.
TEST_F(SyncTest, PoolDownloadsAFewFilesAtATimeOverFewConnectionsWithMonotonicProgress) {
  // The server must not close a connection because of the number of requests on it, as the
  // reconnects would be counted against the launcher below.
  server_.http().set_keep_alive_max_count(1000);
  server_.http().set_tcp_nodelay(true);
  core::Json entries = core::Json::array();
  // Sizes run from 1000 to 23931 bytes and letters from a to x, so every file has its own digest
  // and URL.
  for (int i = 0; i < 24; ++i) entries.push_back(AddFile(fmt::format("mods/m{}.jar", i), std::string(1000 + 997 * i, char('a' + i))));
  std::atomic<int> now{0}, peak{0};
  // Counts the handlers that run at the same time. Returning false leaves the answer to the
  // fixture, which then serves the registered bytes.
  serve_file_ = [&](const std::string&, httplib::Response&) {
    const int mine = ++now;
    // Raises peak to mine without a lock. A failed exchange loads the current peak into seen, so
    // the loop ends as soon as another thread has stored as much or more: with mine at 3 and peak
    // already at 4 nothing is written.
    for (int seen = peak.load(); mine > seen && !peak.compare_exchange_weak(seen, mine);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15));  // long enough for the others to overlap
    --now;
    return false;
  };
  launcher::Service svc(Options());  // the default pool
  auto scan = svc.CollectMissingFiles({}, "alpha", ManifestOf(entries)).value();
  // Earlier connections are subtracted, so that only those of the sync count.
  const size_t connections_before = Connections();

  std::mutex mu;
  std::vector<std::pair<int, int64_t>> calls;  // (file number, run bytes)
  auto st = svc.SyncFiles({}, "alpha", scan.pending, scan.pending_bytes,
                          [&](int i, int n, const std::string&, const launcher::DownloadProgress&, int64_t done,
                              int64_t total) {
                            std::lock_guard lock(mu);
                            EXPECT_EQ(n, 24);
                            EXPECT_EQ(total, scan.pending_bytes);
                            calls.emplace_back(i, done);
                          });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // Equality checks both sides of the limit: four downloads did overlap, and no fifth joined them.
  EXPECT_EQ(peak.load(), 4);
  EXPECT_LE(Connections() - connections_before, 4u);
  ASSERT_FALSE(calls.empty());
  // Although the transfers overlap, the reports must read like one run: neither the file number
  // nor the byte count may fall from one call to the next.
  for (size_t k = 1; k < calls.size(); ++k) {
    EXPECT_GE(calls[k].first, calls[k - 1].first) << k;
    EXPECT_GE(calls[k].second, calls[k - 1].second) << k;
  }
  EXPECT_EQ(calls.back(), std::make_pair(24, scan.pending_bytes));
  EXPECT_TRUE(svc.CollectMissingFiles({}, "alpha", ManifestOf(entries)).value().pending.empty());
}

// A failing file, or the caller's stop, ends the transfers still under way: they leave no temporary
// file behind, and a file verified before stays.
TEST_F(SyncTest, AFailureOrAStopCancelsTheOtherDownloadsAndKeepsVerifiedFiles) {
  struct Case {
    const char* name;
    bool bad_file;  // else the caller stops
  };
  for (const Case& c : {Case{"bad file", true}, Case{"stop", false}}) {
    SCOPED_TRACE(c.name);
    // Both cases use the same paths, so files kept from the first would otherwise be found valid
    // in the second and shorten the pending list.
    std::filesystem::remove_all(data_.path() / "alpha");
    const std::string slow_content(200000, 's');
    const auto early = AddFile("early.txt", "early");
    // The added digit gives the two slow files different digests, which the server hook needs to
    // tell them apart.
    const auto slow1 = AddFile("slow/one.bin", slow_content + "1");
    const auto slow2 = AddFile("slow/two.bin", slow_content + "2");
    auto bad = AddFile("bad.bin", "the real bytes");
    std::atomic<int> halfway{0}, cut{0};
    std::stop_source stop;
    serve_file_ = [&](const std::string& sha, httplib::Response& res) {
      // The bad file's answer is held back until both slow ones have sent their first half, so the
      // failure or stop is sure to hit transfers under way. This needs the three downloads to run
      // at the same time.
      if (sha == bad["sha256"]) {
        while (halfway.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the small file is in by now
        if (!c.bad_file) {
          stop.request_stop();
          return false;
        }
        res.set_content("other bytes!!!", "application/octet-stream");  // same length, other digest
        return true;
      }
      if (sha != slow1["sha256"] && sha != slow2["sha256"]) return false;
      // Half the body at once, then a trickle for far longer than the test waits.
      const std::string body = slow_content + (sha == slow1["sha256"] ? "1" : "2");
      // The provider runs after the handler has returned, so it holds its own copy of body. The
      // counters are taken by reference and must outlive it, which stopping the server before the
      // end of the iteration ensures.
      res.set_content_provider(body.size(), "application/octet-stream",
                               [&, body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   // Half of 200001 bytes, rounded down, is 100000. The counter
                                   // rises after the write, so it stands for data already handed
                                   // over.
                                   const bool ok = sink.write(body.data(), body.size() / 2);
                                   ++halfway;
                                   return ok;
                                 }
                                 // One byte every 10 ms makes up to about ten seconds of trickle.
                                 // A write fails once the client has closed the connection, and
                                 // only that counts as cut; a trickle that runs out is not
                                 // counted.
                                 for (int i = 0; i < 1000; ++i) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                   if (!sink.write(body.data() + offset, 1)) {
                                     ++cut;
                                     return false;
                                   }
                                   ++offset;
                                 }
                                 return false;
                               });
      return true;
    };
    launcher::Service svc(Options());
    auto scan = svc.CollectMissingFiles({}, "alpha", ManifestOf({early, slow1, slow2, bad})).value();
    ASSERT_EQ(scan.pending.size(), 4u);
    auto st = svc.SyncFiles(stop.get_token(), "alpha", scan.pending, scan.pending_bytes);
    ASSERT_FALSE(st.has_value());
    if (c.bad_file) {
      // The error must name the file that failed, not one of the downloads that were cancelled
      // because of it.
      EXPECT_EQ(st.error().Message(), "download bad.bin: artifact SHA-256 mismatch");
    } else {
      EXPECT_TRUE(st.error().Is(core::ErrorKind::kCancelled)) << st.error().Message();
    }
    EXPECT_EQ(core::ReadFile(data_.path() / "alpha/early.txt").value(), "early");
    EXPECT_FALSE(fs::exists(data_.path() / "alpha/slow/one.bin"));
    EXPECT_FALSE(fs::exists(data_.path() / "alpha/slow/two.bin"));
    EXPECT_FALSE(fs::exists(data_.path() / "alpha/bad.bin"));
    // Searches the whole tree, since temporary files could lie beside their targets in
    // subdirectories.
    for (const auto& entry : fs::recursive_directory_iterator(data_.path() / "alpha")) {
      EXPECT_EQ(entry.path().filename().string().find(".tavrolin-download-"), std::string::npos) << entry.path();
    }
    server_.Stop();  // waits for the trickles: both must have been cut off by the launcher
    EXPECT_EQ(cut.load(), 2);
    // The hook refers to locals of this iteration, so it is cleared before they go out of scope,
    // while the server is stopped and no handler can be using it.
    serve_file_ = nullptr;
    server_.Start();
  }
}

// A file whose transfer fails on the way is fetched again, alone, after a pause: the files beside it
// are asked for once. A missing file or a wrong answer ends the run at once, after one request.
TEST_F(SyncTest, OnlyAFileThatFailedOnTheWayIsAskedForAgain) {
  // One way for a single file to fail and the requests it should cost. One failure and a good
  // answer make two requests. With 99 failures the good answer is out of reach: 503 is given up
  // after three requests, while 404 and 403 end after one.
  struct Case {
    const char* name;
    int status;         // of the file's failing answers; 0: the connection is cut mid-body
    int failures;       // failing answers before the right one
    int want_requests;  // of that file
    std::optional<core::ErrorKind> error;
  } cases[] = {
      {"503 once", 503, 1, 2, std::nullopt},
      {"cut mid-body once", 0, 1, 2, std::nullopt},
      {"503 always", 503, 99, 3, core::ErrorKind::kUnavailable},
      {"404", 404, 99, 1, core::ErrorKind::kNotFound},
      {"403", 403, 99, 1, core::ErrorKind::kPermission},
  };
  core::Json entries = core::Json::array();
  for (int i = 0; i < 12; ++i) entries.push_back(AddFile(fmt::format("mods/m{}.jar", i), std::string(3000 + i, char('a' + i))));
  // Entry 5 is 3000 + 5 = 3005 bytes long, the length the cut answer below promises.
  const std::string victim = entries[5]["sha256"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_.path() / "alpha");
    requests_.clear();
    std::atomic<int> failed{0};
    serve_file_ = [&](const std::string& sha, httplib::Response& res) {
      // Other files, and the victim once its failures are used up, get their normal answer.
      if (sha != victim || failed >= c.failures) return false;
      ++failed;
      if (c.status != 0) {
        res.status = c.status;
        return true;
      }
      const std::string body(3005, 'f');  // promised whole, cut after half
      res.set_content_provider(body.size(), "application/octet-stream",
                               [body](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(body.data(), body.size() / 2);
                                 return false;
                               });
      return true;
    };
    auto options = Options();
    // A short first pause keeps the retries from slowing the test down.
    options.download_retry.first_backoff = std::chrono::milliseconds(5);
    launcher::Service svc(options);
    auto scan = svc.CollectMissingFiles({}, "alpha", ManifestOf(entries)).value();
    auto st = svc.SyncFiles({}, "alpha", scan.pending, scan.pending_bytes);
    const auto requests = Requests();
    const std::string victim_url = "/minecraft/client/alpha/files/" + victim;
    EXPECT_EQ(std::count(requests.begin(), requests.end(), victim_url), c.want_requests);
    if (!c.error) {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_TRUE(svc.CollectMissingFiles({}, "alpha", ManifestOf(entries)).value().pending.empty());
      // Checked only when the run succeeds, where each of the other files must have been fetched
      // exactly once despite the victim's retry.
      for (const auto& r : requests) {
        if (r != victim_url) {
          EXPECT_EQ(std::count(requests.begin(), requests.end(), r), 1) << r;
        }
      }
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Is(*c.error)) << st.error().Message();
      EXPECT_FALSE(fs::exists(data_.path() / "alpha/mods/m5.jar"));
    }
    for (const auto& entry : fs::recursive_directory_iterator(data_.path() / "alpha")) {
      EXPECT_EQ(entry.path().filename().string().find(".tavrolin-download-"), std::string::npos) << entry.path();
    }
  }
}

}  // namespace

namespace {

TEST(ProgressGateTest, PassesOncePerIntervalAndAlwaysTheFinalReport) {
  using namespace std::chrono_literals;
  // Time is a local variable that the gate reads through the lambda, so the steps are exact and
  // the test does not sleep.
  auto now = launcher::ProgressGate::Clock::time_point{} + 1h;
  launcher::ProgressGate gate(50ms, [&] { return now; });
  // Delays add up across rejected reports too: 10 + 30 + 10 ms after the first report makes
  // exactly 50, and reaching the interval is enough to pass. The report of 100 out of 100 comes 2
  // ms after that and passes because done has reached the total, as does 5 out of 0.
  struct Step {
    std::chrono::milliseconds later;  // since the previous report
    int64_t done, total;
    bool passes;
  } steps[] = {
      {0ms, 0, 100, true},     // the first report
      {10ms, 10, 100, false},  // too soon
      {30ms, 20, 100, false},
      {10ms, 30, 100, true},   // 50 ms after the last that passed
      {1ms, 40, 100, false},
      {1ms, 100, 100, true},   // the final report, however soon
      {0ms, 100, 100, true},
      {0ms, 5, 0, true},       // nothing to count: always final
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    // The clock moves before the report is made, since each delay is the time leading up to its
    // own step.
    now += steps[i].later;
    EXPECT_EQ(gate.Pass(steps[i].done, steps[i].total), steps[i].passes) << "step " << i;
  }
}

}  // namespace
