// A StatusNotifierWatcher on the session bus for the journey: prints each item that registers with
// it, one bus name a line, and runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <thread>

#include "tray/test_watcher.h"

namespace {
volatile std::sig_atomic_t stop = 0;
}

int main() {
  std::signal(SIGTERM, [](int) { stop = 1; });
  std::signal(SIGINT, [](int) { stop = 1; });
  testsupport::TestWatcher watcher;
  std::puts("ready");
  std::fflush(stdout);
  size_t printed = 0;
  while (!stop) {
    const auto items = watcher.Registered();
    for (; printed < items.size(); ++printed) std::puts(items[printed].c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}
