/*
 * Downloads from an in-process server through transfer::Download and checks the returned status,
 * the byte count and what is left on disk. The fixture serves a patterned body along with empty,
 * missing, endless and slow answers, and each test gives a digest and size that either match or
 * break one condition. Nearly every failing case ends by listing the directory, since a failed
 * transfer must leave neither the target nor a temporary file. Handlers run on server threads, so
 * the counters shared with a test are atomic.
 */
#include "transfer/transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/fileio.h"
#include "core/sha256.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A directory that cannot be opened gives an empty list instead of an exception, so the callers
// can also ask about one that was never created.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

std::string Upper(std::string s) {
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class VerifiedDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    body_ = std::string(300000, '\0');
    // Neighbouring bytes differ (7, 38, 69, ...), so a lost, repeated or shifted piece changes the
    // body and its digest.
    for (size_t i = 0; i < body_.size(); ++i) body_[i] = char(i * 31 + 7);
    server_.http().Get("/file", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_, "application/octet-stream");
    });
    server_.http().Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "application/octet-stream");
    });
    server_.http().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // No Content-Length, and far more bytes than anyone asked for.
    server_.http().Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        const std::string block(65536, 'e');
        // The 1 GiB bound ends the answer even if a client keeps reading. The counter grows only
        // after a successful write, so a total below the bound shows that the client hung up
        // early.
        while (offered_ < (int64_t(1) << 30) && sink.is_writable()) {
          if (!sink.write(block.data(), block.size())) return false;
          offered_ += int64_t(block.size());
        }
        sink.done();
        return true;
      });
    });
    server_.http().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body_.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 // At most 1000 bytes go out every 10 ms, so the 300000 bytes take
                                 // at least 3 s, which leaves time to cancel midway.
                                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                 return sink.write(body_.data() + offset, std::min<size_t>(1000, body_.size() - offset));
                               });
    });
    server_.Start();
  }

  // Declared before the server, so they outlive the server's threads, which may still be sending
  // to a client that gave up.
  std::string body_;
  std::atomic<int64_t> offered_{0};
  testsupport::FakeServer server_;
  testsupport::TempDir dir_;
};

TEST_F(VerifiedDownloadTest, InstallsExactBytesAndFeedsTheSinkFirst) {
  const fs::path dest = dir_ / "a/b/file.bin";
  std::string seen;
  // The upper-case digest shows that the comparison ignores the case of the hex digits.
  auto r = transfer::Download({}, nullptr, server_.URL("/file"), dest, Upper(core::Sha256Hex(body_)),
                                      int64_t(body_.size()), [&](std::string_view b) { seen.append(b); });
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
  EXPECT_EQ(r.bytes_written, int64_t(body_.size()));
  EXPECT_EQ(core::ReadFile(dest).value(), body_);
  EXPECT_EQ(seen, body_);
  // Only the final name may remain. The parents a and b did not exist before, so the download
  // created them.
  EXPECT_EQ(Entries(dest.parent_path()), std::vector<std::string>{"file.bin"});

  // Size 0 is a valid expectation, unlike the negative one refused in the next test.
  auto empty = transfer::Download({}, nullptr, server_.URL("/empty"), dir_ / "empty", core::Sha256Hex(""), 0);
  ASSERT_TRUE(empty.status.has_value()) << empty.status.error().Message();
  EXPECT_EQ(fs::file_size(dir_ / "empty"), 0u);
}

TEST_F(VerifiedDownloadTest, RefusedDownloadsLeaveNothingBehindAndKeepTheOldFile) {
  const std::string good = core::Sha256Hex(body_);
  const int64_t size = int64_t(body_.size());
  struct Case {
    std::string name, path, sha;
    int64_t size;
    std::string want;
    int64_t want_written;
    // Tells how far the download got. Bad arguments, a 404 and a wrong Content-Length are refused
    // before the target's directory is made; a wrong digest shows only after the whole body was
    // written, so there the directory stays, empty.
    bool dir_created;
  } cases[] = {
      {"bad size", "/file", good, -1, "invalid expected download size: -1", 0, false},
      {"max size", "/file", good, INT64_MAX, "invalid expected download size: 9223372036854775807", 0, false},
      {"short digest", "/file", good.substr(1), size, "invalid expected SHA-256 length", 0, false},
      {"not hex", "/file", "zz" + good.substr(2), size, "invalid expected SHA-256: ", 0, false},
      {"status", "/missing", good, size, "artifact download returned HTTP 404", 0, false},
      {"stated length", "/file", good, size - 1,
       fmt::format("artifact length mismatch: got {}, expected {}", size, size - 1), 0, false},
      {"digest", "/file", core::Sha256Hex("other"), size, "artifact SHA-256 mismatch", size, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / c.name;
    auto r = transfer::Download({}, nullptr, server_.URL(c.path), dir / "f", c.sha, c.size);
    ASSERT_FALSE(r.status.has_value());
    EXPECT_TRUE(r.status.error().Message().starts_with(c.want)) << r.status.error().Message();
    EXPECT_EQ(r.bytes_written, c.want_written);
    EXPECT_EQ(fs::exists(dir), c.dir_created);
    EXPECT_TRUE(Entries(dir).empty());
  }

  // A refused replacement leaves the installed file as it was.
  ASSERT_TRUE(core::WriteFileAtomic(dir_ / "kept", "old content"));
  // The size is right and only the digest is wrong, so the refusal comes after the full body
  // arrived, the latest point at which the old file could be lost.
  auto r = transfer::Download({}, nullptr, server_.URL("/file"), dir_ / "kept", core::Sha256Hex("x"), size);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(core::ReadFile(dir_ / "kept").value(), "old content");
}

TEST_F(VerifiedDownloadTest, BodyLongerThanExpectedWithoutLengthStopsOnePastTheLimit) {
  auto r = transfer::Download({}, nullptr, server_.URL("/endless"), dir_ / "f", core::Sha256Hex("x"), 1000);
  ASSERT_FALSE(r.status.has_value());
  // One byte past the limit is enough to prove the body too long, so the count stops at 1001
  // whatever the size of the blocks that arrive.
  EXPECT_EQ(r.status.error().Message(), "artifact size mismatch: got 1001, expected 1000");
  EXPECT_EQ(r.bytes_written, 1001);
  EXPECT_LT(offered_.load(), int64_t(1) << 30);  // the rest of the body was never read
  EXPECT_TRUE(Entries(dir_.path()).empty());
}

TEST_F(VerifiedDownloadTest, CancellationMidTransferIsWrappedAndRemovesTheTemporaryFile) {
  std::stop_source stop;
  std::atomic<int64_t> got{0};
  // The stop waits until the sink has seen 5000 of the 300000 bytes, so it lands inside the body
  // and not before the first byte or after the last.
  std::jthread canceller([&] {
    while (got.load() < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop.request_stop();
  });
  auto r = transfer::Download(stop.get_token(), nullptr, server_.URL("/slow"), dir_ / "f",
                                      core::Sha256Hex(body_), int64_t(body_.size()),
                                      [&](std::string_view b) { got += int64_t(b.size()); });
  ASSERT_FALSE(r.status.has_value());
  // The added message prefix must not hide the kind, because callers tell a cancellation from a
  // failure by it.
  EXPECT_TRUE(r.status.error().Is(core::ErrorKind::kCancelled));
  EXPECT_TRUE(r.status.error().Message().starts_with("artifact download incomplete: ")) << r.status.error().Message();
  EXPECT_GT(r.bytes_written, 0);
  EXPECT_LT(r.bytes_written, int64_t(body_.size()));
  EXPECT_TRUE(Entries(dir_.path()).empty());
}

}  // namespace

namespace {

TEST_F(VerifiedDownloadTest, StalledOrRedirectedElsewhereTransfersFailAndLeaveNothing) {
  testsupport::FakeServer elsewhere;
  std::atomic<int> fetched_elsewhere{0};
  // Declared before origin, so it is still alive while origin's destructor waits for the handler
  // that reads it.
  std::atomic<bool> release{false};
  elsewhere.http().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    ++fetched_elsewhere;
    res.set_content("x", "application/octet-stream");
  });
  elsewhere.Start();
  testsupport::FakeServer origin;
  origin.http().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    // The target differs from the origin in both host name and port, although both names lead to
    // this machine.
    res.set_redirect("http://localhost:" + std::to_string(elsewhere.port()) + "/file", 302);
  });
  origin.http().Get("/here", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file", 302); });
  origin.http().Get("/file", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(body_, "application/octet-stream");
  });
  origin.http().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body_.size(), "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
      // The first call sends 1000 bytes and the next one blocks, so the client sees a transfer
      // that began and then fell silent while the connection stayed open.
      if (offset > 0) {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
      }
      return sink.write(body_.data(), 1000);
    });
  });
  origin.Start();

  const std::string sha = core::Sha256Hex(body_);
  struct Case {
    const char* path;
    bool ok;
    core::ErrorKind kind;
  } cases[] = {
      {"/here", true, core::ErrorKind::kOther},
      {"/away", false, core::ErrorKind::kProtocol},
      {"/stall", false, core::ErrorKind::kTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path dest = dir_.path() / "out.bin";
    // The last argument is the timeout for a silent transfer; one second keeps the stalled case
    // short.
    auto r = transfer::Download({}, nullptr, origin.URL(c.path), dest, sha, int64_t(body_.size()), {},
                                        std::chrono::seconds(1));
    if (c.ok) {
      ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
      // Removes the installed file so that the check for an empty directory holds for this case
      // too, and the next one starts clean.
      fs::remove(dest);
    } else {
      ASSERT_FALSE(r.status.has_value());
      EXPECT_TRUE(r.status.error().Is(c.kind)) << r.status.error().Message();
    }
    EXPECT_TRUE(Entries(dir_.path()).empty());
  }
  // Lets the stalled handler return. Origin's destructor joins the server thread and would
  // otherwise wait for it forever.
  release = true;
  // The redirect has to be refused before the other server is asked; fetching its answer and then
  // rejecting it would raise this count.
  EXPECT_EQ(fetched_elsewhere.load(), 0);
}

}  // namespace
