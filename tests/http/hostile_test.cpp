// The client against servers that try to exhaust it: redirects elsewhere, oversized and
// compressed bodies, stalls, and one deadline for a call.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <spawn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>
#include <thread>

#include "http/http.h"
#include "support/fake_server.h"
#include "support/own_process.h"

namespace {

using namespace std::chrono_literals;

// A gzip stream of `blocks` MiB of zeros without its trailer, built from one repeated flushed
// block: about 1 KiB on the wire for every MiB it decodes to.
std::string GzipZeros(size_t blocks) {
  z_stream z{};
  // Window bits of 31 are 15 for the largest window plus 16, which makes zlib write a gzip header
  // instead of its own.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(1 << 20, '\0');
  // All calls share z, so only the first output carries the gzip header. The buffer of 64 KiB is
  // ample for the roughly 1 KiB produced, so one deflate call finishes the flush.
  auto compress = [&] {
    std::string out(1 << 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = uInt(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    // A full flush ends on a byte boundary and resets the compression state, so later blocks refer
    // to nothing before them. That is what allows one block to be repeated by plain concatenation.
    EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  std::string stream = compress();
  const std::string block = compress();
  // A third identical result confirms that the block repeats exactly; if it did not, the stream
  // built below could not be relied on to decode.
  EXPECT_EQ(compress(), block);
  deflateEnd(&z);
  // Starts at 1 because stream already holds the first block together with the header. With 4096
  // blocks, about 4 MiB are stored for 4 GiB decoded.
  for (size_t i = 1; i < blocks; ++i) stream += block;
  return stream;
}

// A gzip body that is compressible but not a bomb (about 4:1).
std::string GzipText(const std::string& text) {
  // compressBound allows for the smaller zlib wrapper, and the extra 64 bytes cover the gzip
  // header and trailer. The single deflate call below reaches Z_STREAM_END only if everything
  // fits.
  std::string out(compressBound(uLong(text.size())) + 64, '\0');
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Serves `total` bytes in 64 KiB pieces without holding them.
void ServeEndless(httplib::Response& res, size_t total, const std::string& encoding = "",
                  std::shared_ptr<std::string> pattern = nullptr) {
  if (!encoding.empty()) res.set_header("Content-Encoding", encoding);
  if (!pattern) pattern = std::make_shared<std::string>(64 * 1024, 'x');
  // The provider runs after the route handler has returned, so it captures the shared pointer by
  // value to keep the pattern alive.
  res.set_content_provider(total, "application/octet-stream",
                           [pattern, total](size_t offset, size_t, httplib::DataSink& sink) {
                             const size_t n = std::min(pattern->size(), total - offset);
                             // The server may ask from any offset, so the position in the pattern
                             // is worked out anew each time. With the default 65536 byte pattern,
                             // offset 100000 gives at = 34464 and a piece of 31072 bytes, which
                             // ends on the pattern's edge. The pattern must not be empty, as its
                             // size is the divisor.
                             const size_t at = offset % pattern->size();
                             const size_t piece = std::min(n, pattern->size() - at);
                             return sink.write(pattern->data() + at, piece);
                           });
}

// Runs two loopback servers: server_ plays the host the client was asked to contact, and other_
// records whatever reaches it through a redirect. A fixture is built for each test, so counters
// start at zero and the compressed bodies are made anew each time.
class HostileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.http();
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("fine", "text/plain"); });
    s.Get("/to-ok", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok", 302); });
    s.Get("/to-elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      // Status 307 keeps the method and body, so a client that followed it would repeat the
      // request in full at the other host.
      res.set_redirect(OtherHostURL("/steal"), 307);
    });
    s.Post("/post-elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(OtherHostURL("/steal"), 307);
    });
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    s.Get("/gib", [](const httplib::Request&, httplib::Response& res) { ServeEndless(res, size_t(1) << 30); });
    s.Get("/bomb", [this](const httplib::Request&, httplib::Response& res) {
      // Here the total equals the pattern's size, so the compressed stream goes out exactly once.
      ServeEndless(res, bomb_->size(), "gzip", bomb_);
    });
    s.Get("/text-gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(text_gz_, "text/plain");
    });
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        // One byte is sent first, so the client has a response under way before the silence
        // begins. Later calls wait until released_ is set.
        if (offset == 0) return sink.write("x", 1);
        while (!released_.load()) std::this_thread::sleep_for(10ms);
        sink.done();
        return true;
      });
    });
    other_.http().Get("/steal", [this](const httplib::Request& req, httplib::Response& res) {
      ++stolen_;
      leaked_header_ = req.get_header_value("X-Secret");
      res.set_content("stolen", "text/plain");
    });
    other_.http().Post("/steal", [this](const httplib::Request& req, httplib::Response& res) {
      ++stolen_;
      leaked_body_ = req.body;
      res.set_content("stolen", "text/plain");
    });
    server_.Start();
    other_.Start();
  }
  // Lets the /stall provider leave its waiting loop, which would otherwise go on after the test is
  // over.
  void TearDown() override { released_ = true; }

  // The other host: the same loopback server under another name.
  std::string OtherHostURL(const std::string& path) { return "http://localhost:" + std::to_string(other_.port()) + path; }

  // Declared before the servers, as is text_gz_, so the bodies are destroyed after the servers
  // that send them.
  std::shared_ptr<std::string> bomb_ = std::make_shared<std::string>(GzipZeros(4096));  // 4 GiB decoded
  std::string text_;
  // The initializer also fills text_, which therefore has to be declared above it: members are
  // initialized in order of declaration.
  std::string text_gz_ = [this] {
    // The multiplication and remainder make the numbers jump (i = 12 gives 95028, i = 13 gives
    // 2944), so the text does not shrink as far as plain repetition would.
    for (int i = 0; text_.size() < (3u << 20); ++i) text_ += "line " + std::to_string(i * 7919 % 100003) + " of the log\n";
    return GzipText(text_);
  }();
  testsupport::FakeServer server_;
  testsupport::FakeServer other_;
  // Atomic because the handlers count on server threads while the test reads it.
  std::atomic<int> stolen_{0};
  std::string leaked_header_, leaked_body_;
  std::atomic<bool> released_{false};
  http::Client client_;
};

TEST_F(HostileServerTest, RedirectsAreNotFollowedUnlessAskedAndNeverToAnotherHost) {
  struct Case {
    std::string name, method, path;
    bool follow;
    int want_status;  // 0: the call fails
  };
  const Case cases[] = {
      {"api call keeps the redirect as its answer", "GET", "/to-elsewhere", false, 307},
      {"api post is not replayed elsewhere", "POST", "/post-elsewhere", false, 307},
      {"content call refuses another host", "GET", "/to-elsewhere", true, 0},
      {"content call follows the same host", "GET", "/to-ok", true, 200},
      {"a redirect loop ends", "GET", "/loop", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req{.method = c.method, .url = server_.URL(c.path), .body = c.method == "POST" ? "password=hunter2" : ""};
    // Stands for a credential: if a redirect to the other host were followed with it,
    // leaked_header_ would show it.
    req.headers.Set("X-Secret", "session-token");
    req.follow_redirects = c.follow;
    auto r = client_.Do(req);
    if (c.want_status == 0) {
      ASSERT_FALSE(r.has_value());
      // A refused host and an endless redirect both surface as a protocol error, not as the last
      // 3xx answer.
      EXPECT_EQ(r.error().Kind(), core::ErrorKind::kProtocol) << r.error().Message();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->status, c.want_status);
    }
  }
  // Checked once after all cases, so a single request reaching the other host in any of them fails
  // the test.
  EXPECT_EQ(stolen_.load(), 0);
  EXPECT_EQ(leaked_header_, "");
  EXPECT_EQ(leaked_body_, "");
}

TEST(RedirectPolicyTest, SameHostOnlyAndNeverDowngraded) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  // Ports may differ and http may become https, but not the reverse. The host has to match as a
  // whole: "cdn.example.evil.example" merely begins with the right name and is refused.
  const Case cases[] = {
      {"https://cdn.example/a", "https://cdn.example/b", true},
      {"http://cdn.example:8080/a", "https://cdn.example/b", true},
      {"http://cdn.example/a", "http://cdn.example:81/b", true},
      {"https://cdn.example/a", "http://cdn.example/b", false},
      {"https://cdn.example/a", "https://evil.example/b", false},
      {"https://cdn.example/a", "https://cdn.example.evil.example/b", false},
      {"https://cdn.example/a", "ftp://cdn.example/b", false},
      {"https://cdn.example/a", "not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::RedirectAllowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
}

TEST_F(HostileServerTest, BodyLimitHoldsWhileStreamingAndAfterDecompression) {
  // A huge plain body fails at the default limit.
  auto big = client_.Do({.url = server_.URL("/gib")});
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().Is(http::kBodyTooLarge)) << big.error().Message();

  // Truncation keeps exactly the limit and says so.
  http::Request cut{.url = server_.URL("/gib")};
  // The limit falls inside the server's second 64 KiB piece, so keeping exactly 100000 bytes means
  // cutting within the data, not at a piece's end.
  cut.max_body_bytes = 100000;
  cut.overflow = http::Overflow::kTruncate;
  auto truncated = client_.Do(cut);
  ASSERT_TRUE(truncated.has_value()) << truncated.error().Message();
  EXPECT_TRUE(truncated->truncated);
  EXPECT_EQ(truncated->body.size(), 100000u);

  // A gzip bomb fails on the expansion cap even with a body limit far above it.
  http::Request bomb{.url = server_.URL("/bomb")};
  // 8 GiB is twice what the body decodes to, so the body limit cannot be what stops this transfer.
  bomb.max_body_bytes = size_t(8) << 30;
  size_t seen = 0;
  auto exploded = client_.Stream(bomb, {.on_body = [&](std::string_view c) {
                                   seen += c.size();
                                   return core::Ok();
                                 }});
  ASSERT_FALSE(exploded.has_value());
  // The message matters because the stream has no trailer and might also fail at its very end;
  // only this text shows that the expansion cap ended it.
  EXPECT_NE(exploded.error().Message().find("expands more than"), std::string::npos) << exploded.error().Message();
  // Counts decoded bytes handed to the callback: the stop must come before 64 MiB, a 64th of the
  // full 4 GiB.
  EXPECT_LT(seen, size_t(64) << 20);

  // Ordinary compressed text decodes whole.
  auto text = client_.Do({.url = server_.URL("/text-gz")});
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  // Over 3 MiB of text at about 4:1 must pass untouched, which keeps the expansion cap from being
  // set so tight that it hits normal content.
  EXPECT_EQ(text->body, text_);
}

TEST_F(HostileServerTest, StalledTransferEndsWithATimeout) {
  http::Request req{.url = server_.URL("/stall")};
  req.low_speed_time = 1s;  // the default is 30 s; the mechanism is the same
  auto r = client_.Do(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Kind(), core::ErrorKind::kTimeout) << r.error().Message();
  // Pins the default, since the shortened time above would not notice a change to it.
  EXPECT_EQ(http::Request{}.low_speed_time, 30s);
}

TEST_F(HostileServerTest, DeadlineAlreadyPassedFailsWithoutARequest) {
  http::Request req{.url = server_.URL("/ok")};
  // The route itself answers at once, so the timeout below can only come from the deadline.
  req.deadline = std::chrono::steady_clock::now() - 1ms;
  auto r = client_.Do(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Kind(), core::ErrorKind::kTimeout);
}

// The transfer runs in a fresh process (the disabled test below), which reports its own peak.
long TransferPeakKiB(const std::string& url, const std::string& mode) {
  // The servers and their large bodies stay in the parent, so the child's figure covers the client
  // alone. The name must match the test below, and the two variables are how it learns what to
  // fetch.
  const auto run = testsupport::RunThisBinary("PeakChild.DISABLED_Transfer",
                                              {"PEAK_CHILD_URL=" + url, "PEAK_CHILD_MODE=" + mode});
  const auto at = run.out.find("peak_kib=");
  // Covers a child that failed as well as one that printed no figure; the caller treats -1 as a
  // failed transfer.
  if (!run.ok || at == std::string::npos) return -1;
  // 9 is the length of "peak_kib=", so parsing starts at the first digit.
  return std::atol(run.out.c_str() + at + 9);
}

// The DISABLED_ prefix keeps this out of ordinary runs, where the two variables would not be set.
TEST(PeakChild, DISABLED_Transfer) {
  const char* url = std::getenv("PEAK_CHILD_URL");
  const char* mode = std::getenv("PEAK_CHILD_MODE");
  ASSERT_TRUE(url && mode);
  http::Client client;
  http::Request req{.url = url};
  core::Result<http::Response> r;
  if (std::string_view(mode) == "stream") {
    req.max_body_bytes = size_t(8) << 30;  // a content download allowed to be very large
    r = client.Stream(req, {.on_body = [](std::string_view) { return core::Ok(); }});
  } else {
    // Memory mode keeps the default body limit, and the client collects the body itself instead of
    // passing it on.
    r = client.Do(req);
  }
  // If the transfer succeeds, the test ends here without printing a figure, which the parent then
  // reports as a failure.
  ASSERT_FALSE(r.has_value());
  std::printf("peak_kib=%ld\n", testsupport::OwnPeakKiB());
}

TEST_F(HostileServerTest, HugeAndBombBodiesEndWithAnErrorInBoundedMemory) {
  struct Case {
    const char* path;
    const char* mode;
  };
  // There is no "/gib" in stream mode: its 1 GiB would fit under that mode's 8 GiB limit, while
  // the child expects an error.
  const Case cases[] = {{"/gib", "memory"}, {"/bomb", "memory"}, {"/bomb", "stream"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.mode);
    const long peak = TransferPeakKiB(server_.URL(c.path), c.mode);
    ASSERT_GT(peak, 0) << "the transfer did not end with an error";
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's shadow memory is no measure of the client
    // The bound is 64 MiB, against bodies of 1 GiB and 4 GiB, so holding a whole body in memory
    // would go far past it.
    EXPECT_LT(peak, 64 * 1024) << "peak resident size " << peak << " KiB";
#endif
    std::printf("%s %s: peak resident size %ld KiB\n", c.path, c.mode, peak);
  }
}

}  // namespace
