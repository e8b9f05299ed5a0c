// The HTTP client of the launcher, on libcurl: TLS, proxies from the environment (http_proxy,
// https_proxy, no_proxy), time limits, cancellation through a std::stop_token, and streaming of
// response bodies into a sink so that downloads never hold a whole file in memory.
//
//   http::Client client({.user_agent = "Tavrolin-Launcher/1.0.31"});
//   auto resp = client.Do({.method = "GET", .url = url}, stop);       // body kept in memory
//   auto resp = client.Stream(req, {.on_body = sink}, stop);          // body handed to the sink
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace http {

// Header names compare case-insensitively; stored lower-cased.
class Headers {
 public:
  void Add(std::string_view name, std::string_view value);
  void Set(std::string_view name, std::string_view value);
  // The first value of the header, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;  // lower-cased name, value
};

// Bounds every response body unless a request sets its own.
inline constexpr size_t kDefaultMaxBodyBytes = 16u << 20;
// A compressed body may decode to at most this many times its size on the wire (plus
// kExpansionAllowance), so that a small "gzip bomb" cannot make the launcher inflate gigabytes.
inline constexpr size_t kMaxExpansion = 200;
inline constexpr size_t kExpansionAllowance = 1u << 20;
inline constexpr int kMaxRedirects = 5;

// What happens when a body grows past max_body_bytes.
enum class Overflow {
  kFail,      // the call fails ("response body exceeds N bytes")
  kTruncate,  // the transfer stops and the response keeps the first max_body_bytes, marked truncated
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Whole-request limit; zero means none (long downloads use the low-speed limit instead).
  std::chrono::milliseconds timeout{0};
  // An absolute end for the call, shared by every request made on its behalf; the earlier of
  // this and `timeout` applies. The default (epoch) means none.
  std::chrono::steady_clock::time_point deadline{};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // Stall detection: abort when fewer than low_speed_bytes per second arrive for low_speed_time
  // (zero time: off). On by default for every transfer.
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{30};
  // Redirects are never followed unless asked for, and then only to the same host, never from
  // https to http, at most kMaxRedirects times. API calls leave this off: a redirect would carry
  // their credentials and body to wherever it points.
  bool follow_redirects = false;
  // Largest body accepted, counted after decompression while it streams.
  size_t max_body_bytes = kDefaultMaxBodyBytes;
  Overflow overflow = Overflow::kFail;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;  // empty for streamed requests
  std::string effective_url;
  // The body was cut at max_body_bytes (Overflow::kTruncate).
  bool truncated = false;
};

// The failure of a body larger than its limit tests as this sentinel.
inline constexpr core::Sentinel kBodyTooLarge{"response body too large", core::ErrorKind::kProtocol};

// True when a redirect from `from` to `to` keeps to the policy above (same host, no downgrade).
bool RedirectAllowed(std::string_view from, std::string_view to);

// Returning an error from a handler aborts the transfer; the request then fails with that error.
struct StreamHandlers {
  std::function<core::Status(int status, const Headers& headers)> on_headers;
  std::function<core::Status(std::string_view chunk)> on_body;
};

// One transfer of a batch (Client::StreamMany).
struct BatchJob {
  Request request;
  StreamHandlers handlers;
  // Called once, on the batch's thread, when the transfer has ended: with what Stream would return.
  std::function<void(core::Result<Response>)> done;
};

// What the source of a batch's jobs answered.
enum class BatchPull {
  kJob,    // here is the next job
  kLater,  // none now (a retry that waits): ask again soon
  kEnd,    // no more jobs
};

struct BatchOptions {
  // Transfers under way at once when the host multiplexes them (HTTP/2): streams over few connections.
  int streams = 48;
  // Connections to a host that multiplexes.
  int connections = 2;
  // Over HTTP/1.1 every transfer needs a connection of its own: this many transfers (and connections)
  // at a time.
  int http1_transfers = 4;
};

struct ClientOptions {
  std::string user_agent;
  // For tests: a fixed proxy ("" = from the environment).
  std::string proxy;
};

// Copies of a Client share its DNS cache, TLS sessions and open connections (kept alive between
// requests); any number of threads may use one at the same time.
class Client {
 public:
  explicit Client(ClientOptions options = {});

  core::Result<Response> Do(const Request& request, std::stop_token stop = {}) const;
  core::Result<Response> Stream(const Request& request, const StreamHandlers& handlers,
                                std::stop_token stop = {}) const;
  // Runs many streamed requests at once on the calling thread: jobs are pulled from `next` while
  // there is room, each ends in its own `done` (a failure of one leaves the others running). Until
  // the host's first answer tells the protocol, one transfer runs (unless the client's previous
  // batch spoke to the same origin); then `options.streams` over at most `options.connections`
  // connections when the host speaks HTTP/2, else `options.http1_transfers`. The connections stay
  // open for the client's next batch. Every handler and `done` is called on this thread. Returns when `next`
  // said kEnd and every transfer has ended; on a stop, every transfer under way ends (its `done`
  // gets a cancellation) and the call fails with a cancellation.
  core::Status StreamMany(const std::function<BatchPull(BatchJob& job)>& next, const BatchOptions& options,
                          std::stop_token stop = {}) const;

  class Shared;  // inside http.cpp

 private:
  ClientOptions options_;
  std::shared_ptr<Shared> shared_;
};

// Go-style method spelling in error texts: "Get", "Post", ….
std::string MethodWord(std::string_view method);

// What an answer's status means for the caller, as an error kind: 429 kRateLimited; 408 kTimeout;
// 5xx kUnavailable; 401 and 403 kPermission; 404 and 410 kNotFound; 400 and 422 kInvalidArgument;
// any other status of 400 or more kProtocol. (core::NextRetry retries the first three, no other.)
core::ErrorKind KindForStatus(int status);
// A Retry-After value (delta-seconds or an HTTP date) as a wait from `now`; nullopt when it is absent
// or does not parse. A date in the past waits zero; waits are capped at a day.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);
// The error for an unwanted status: `message` with KindForStatus's kind and, for a 429 or 503 that
// says so, the wait the server asked for.
core::Error StatusError(int status, const Headers& headers, std::string message);

// The body length an answer states ("Content-Length"); nullopt when it is absent or is not one
// non-negative decimal number.
std::optional<int64_t> ContentLength(const Headers& headers);

// A Content-Range answer, "bytes first-last/total" (RFC 9110): total is -1 when the server wrote "*".
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = -1;
};
// nullopt for anything else: another unit, a missing or negative position, last before first, a
// total that does not exceed last.
std::optional<ContentRange> ParseContentRange(std::string_view value);
// The size named by the answer to an unsatisfiable range ("bytes */size"); nullopt for anything else
// or a size of zero.
std::optional<int64_t> ParseUnsatisfiedRange(std::string_view value);

}  // namespace http
