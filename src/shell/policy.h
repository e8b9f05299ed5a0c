// The rules that keep the page confined, as plain functions the GTK shell applies and tests can
// check without a window.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The Content-Security-Policy header sent with every embedded file. Scripts, styles, fonts and
// connections stay on the embedded origin (so the page cannot reach local servers with fetch),
// pictures may also come from `image_origins` (e.g. the content network) and from https hosts,
// and no frame, plugin, form target or base URL elsewhere is allowed.
std::string ContentSecurityPolicy(const std::vector<std::string>& image_origins = {});

// A URL as it may go into the log: data: and javascript: addresses carry a document or a script,
// so only their kind and length are kept; other URLs go through launcherlog::SafeURL.
std::string LoggableURL(std::string_view url);

// How often the page may be reloaded after its web process ended abnormally: at most `limit`
// reloads within `window`; beyond that the shell stops reloading.
class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReloadBudget(std::size_t limit = 3, Clock::duration window = std::chrono::minutes(1))
      : limit_(limit), window_(window) {}
  // True (and counted) when another reload is allowed at `now`.
  bool Allow(Clock::time_point now);

 private:
  std::size_t limit_;
  Clock::duration window_;
  std::deque<Clock::time_point> recent_;
};

}  // namespace shell
