// Whether the computer is online and whether the service API and the content network answer, with
// short time limits, for the start-up card and the main window. A check never fails: every probe
// failure becomes "offline" (or leaves "unknown") and goes into a summary record that is written
// when the state changes, at most once a minute while everything stays online, and every time a
// problem persists.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "launcherlog/launcherlog.h"

namespace connectivity {

inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kOffline = "offline";
inline constexpr std::string_view kUnknown = "unknown";

struct Status {
  std::string internet{kUnknown};
  std::string api{kUnknown};
  std::string cdn{kUnknown};
  bool operator==(const Status&) const = default;
};
// {"internet_status", "api_status", "cdn_status"}.
core::Json ToJson(const Status& status);

using Clock = std::chrono::steady_clock;

struct ProbeResult {
  bool reachable = false;
  int status = 0;
  std::optional<core::Error> error;
};

// The system facilities a check uses; tests inject fakes.
struct Probes {
  // Some interface other than loopback is up; a listing failure answers true with the error.
  std::function<std::pair<bool, std::optional<core::Error>>()> has_active_interface;
  // Resolves the host to at least one address before the deadline.
  std::function<core::Status(const std::string& host, Clock::time_point deadline)> resolve;
  // GET with an overall limit of 3 s (and never past the deadline); reachable for 200..499.
  std::function<ProbeResult(const std::string& url, Clock::time_point deadline)> probe_url;
  std::function<Clock::time_point()> now;
};
Probes RealProbes();

struct Targets {
  std::string dns_host;      // a well-known public host name
  std::string external_url;  // a public .../generate_204 endpoint
  std::string api_base;      // the service API base (…/api/v1)
  std::string content_base;  // the content network origin
  // Development runs: TAVROLIN_CDN_URL, or the build's content network when empty.
  std::string development_content_base;
};
// The build's targets, with the development content base from the environment.
Targets DefaultTargets(const std::string& api_base);

inline constexpr std::chrono::seconds kGroupLimit{4};
inline constexpr std::chrono::seconds kRequestLimit{3};
inline constexpr size_t kMaxBodyBytes = 1024;
inline constexpr std::chrono::seconds kSummaryInterval{60};

class Checker {
 public:
  Checker(Targets targets, Probes probes);

  Status Check();
  // In a development run the local development servers are probed instead; otherwise Check().
  Status CheckDevelopment(bool development_run);

 private:
  void LogResult(const Status& status, launcherlog::Fields fields);
  Targets targets_;
  Probes probes_;
  std::mutex mu_;
  Status last_;
  bool has_state_ = false;
  std::optional<Clock::time_point> last_summary_at_;
};

// Real probes, exposed for tests.
std::pair<bool, std::optional<core::Error>> HasActiveNetworkInterface();
ProbeResult ProbeURL(const std::string& url, Clock::time_point deadline);
// Returns by the deadline whatever the system resolver does; a lookup given up on keeps running on
// the resolver's thread with memory of its own (resolve.cpp).
core::Status Resolve(const std::string& host, Clock::time_point deadline);

}  // namespace connectivity
