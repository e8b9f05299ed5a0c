// Pieces of the launch workflow that the tests reach directly.
#pragma once

#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "launcher/launch.h"

namespace launcher::detail {

// The child's environment: the launcher's entries ("NAME=value") without those the context
// replaces (names compared without regard to case), then the context's entries sorted by name.
std::vector<std::string> MergeProcessEnvironment(const std::vector<std::string>& base,
                                                 const std::map<std::string, std::string>& ctx);
// The context's variable names, trimmed and sorted (never their values).
std::vector<std::string> ProcessEnvironmentKeys(const ProcessLaunchContext* ctx);
// Call the callbacks when present; an exception escaping one is logged, not propagated.
void InvokeProcessStarted(const ProcessLaunchContext* ctx, int pid);
void InvokeProcessExit(const ProcessLaunchContext* ctx, const std::optional<core::Error>& err);

// The threads that wait for started games. Destroying the set asks them to stop watching (the games
// keep running) and joins them.
class ProcessWatchers {
 public:
  ProcessWatchers() = default;
  ~ProcessWatchers();
  void Add(std::function<void(std::stop_token)> body);

 private:
  struct Watcher {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;
  std::vector<Watcher> threads_;  // finished ones are joined when the next game starts
};

}  // namespace launcher::detail
