// The real connectivity check against a name server that never answers: run through
// in_silent_dns.sh, where /etc/resolv.conf names 127.0.0.1 and this test binds the UDP port there
// without ever reading it. Every lookup the check gives up on stays with the system resolver for
// about ten more seconds; the check must return at its limit all the same, and nothing may be
// written into memory the check no longer owns. Takes a minute, so it runs in the sanitizer
// suite (label "asan"), where a write into freed memory is reported too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "connectivity/connectivity.h"
#include "core/fd.h"
#include "core/fileio.h"

namespace {

using connectivity::Clock;
using namespace std::chrono_literals;

// Paints a stretch of this thread's stack below the caller's frame, where the frames of the
// caller's earlier calls lay, waits until `until`, and counts the bytes that changed meanwhile:
// anything still writing into those returned frames shows up here.
[[gnu::noinline]] size_t PaintedStackChangesUntil(Clock::time_point until) {
  constexpr size_t kBytes = 64 << 10;
  constexpr unsigned char kPaint = 0xa5;
  volatile unsigned char area[kBytes];
  for (size_t i = 0; i < kBytes; ++i) area[i] = kPaint;
  while (Clock::now() < until) std::this_thread::sleep_for(250ms);
  size_t changed = 0;
  for (size_t i = 0; i < kBytes; ++i) changed += area[i] != kPaint ? 1 : 0;
  return changed;
}

TEST(SilentResolverTest, ChecksKeepTheirLimitAndNothingWritesIntoTheirMemoryLater) {
  if (std::getenv("TAVROLIN_SILENT_RESOLVER") == nullptr) GTEST_SKIP() << "runs through in_silent_dns.sh";
  const auto conf = core::ReadFile("/etc/resolv.conf");
  ASSERT_TRUE(conf.has_value());
  ASSERT_NE(conf->find("nameserver 127.0.0.1"), std::string::npos) << "not the silent name server's namespace";

  // The name server: queries arrive and are neither answered nor refused.
  core::Fd sink(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sink);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sink.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);

  connectivity::Checker checker({.dns_host = "silent-resolver.example",
                                 .external_url = "http://127.0.0.1:9/generate_204",
                                 .api_base = "http://127.0.0.1:9/api/v1",
                                 .content_base = "http://127.0.0.1:9",
                                 .development_content_base = ""},
                                {});
  const auto first = Clock::now();
  for (int i = 0; i < 10; ++i) {
    const auto start = Clock::now();
    const connectivity::Status status = checker.Check();
    const auto took = Clock::now() - start;
    // The name lookup and the outside probe share one group limit; some slack for a busy machine.
    EXPECT_LT(took, connectivity::kGroupLimit + 2s) << "check " << i;
    EXPECT_EQ(status.internet, connectivity::kOffline) << "check " << i;
  }
  EXPECT_EQ(PaintedStackChangesUntil(first + 60s), 0u);
}

}  // namespace
