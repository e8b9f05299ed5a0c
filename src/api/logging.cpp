/*
 * Wraps a transport so that each request carries a request ID and ends in one log record.
 * RoundTrip logs the start, calls the inner transport and records a failure at once. A response is
 * not recorded there: its body is swapped for a LoggingBody, which counts the bytes read and
 * writes the record when closed or destroyed. The logged duration therefore runs until the caller
 * is done with the body.
 */
#include <fmt/format.h>

#include <mutex>

#include "api/api.h"
#include "core/strings.h"
#include "deviceidentity/deviceidentity.h"
#include "launcherlog/launcherlog.h"

namespace api {
namespace {

using core::Trim;

using launcherlog::Level;

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Counts the bytes the caller reads and writes the completion record when closed (once).
class LoggingBody final : public Body {
 public:
  struct Info {
    std::string request_id, method, url, api_request_id;
    int status = 0;
    bool routine = false;
    std::chrono::steady_clock::time_point start;
  };
  LoggingBody(std::unique_ptr<Body> inner, Info info) : inner_(std::move(inner)), info_(std::move(info)) {}
  // A body dropped without Close still gets its record here; after an earlier Close this does
  // nothing.
  ~LoggingBody() override { (void)Close(); }

  core::Result<size_t> Read(std::string& out, size_t max) override {
    if (!inner_) return size_t{0};
    auto n = inner_->Read(out, max);
    if (n) bytes_ += *n;
    return n;
  }

  core::Status Close() override {
    core::Status result;
    // Only the first call closes the inner body and records. A later one returns a
    // default-constructed status, not the first call's outcome.
    std::call_once(once_, [&] {
      if (inner_) result = inner_->Close();
      Record(result);
    });
    return result;
  }

 private:
  void Record(const core::Status& closed) {
    Level level = Level::kInfo;
    std::string_view message = "request completed";
    // Error statuses are tested before the routine flag, so a 404 on a routine path is still a
    // warning, while a 200 or 304 there drops to debug. Other statuses below 400 stay at info.
    if (info_.status >= 500) {
      level = Level::kError;
      message = "request completed with server error";
    } else if (info_.status >= 400) {
      level = Level::kWarn;
      message = "request completed with client error";
    } else if (info_.routine && info_.status >= 200 && info_.status <= 399) {
      level = Level::kDebug;
      message = "routine request completed";
    }
    launcherlog::Fields fields{{"request_id", info_.request_id},
                               {"method", info_.method},
                               {"url", info_.url},
                               {"status", info_.status},
                               {"duration_ms", MillisSince(info_.start)},
                               {"bytes", int64_t(bytes_)}};
    // The service's ID gets a field only when it differs from the one sent; an echoed ID would be
    // the same value twice.
    if (!info_.api_request_id.empty() && info_.api_request_id != info_.request_id) {
      fields["api_request_id"] = info_.api_request_id;
    }
    if (!closed) fields["close_error"] = closed.error();
    launcherlog::Write(level, "http", message, fields);
  }

  std::unique_ptr<Body> inner_;
  Info info_;
  size_t bytes_ = 0;
  std::once_flag once_;
};

}  // namespace

LoggingTransport::LoggingTransport(std::shared_ptr<Transport> inner)
    : inner_(inner ? std::move(inner) : std::make_shared<HTTPTransport>()) {}

core::Result<Response> LoggingTransport::RoundTrip(http::Request request, std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  std::string id = Trim(request.headers.Get("X-Request-ID"));
  // A caller's own ID is kept, but one of only whitespace counts as missing. A new ID also goes
  // into the header, so the request carries the ID the log shows.
  if (id.empty()) {
    id = launcherlog::NewID("http");
    request.headers.Set("X-Request-ID", id);
  }
  // The method, URL and path are taken now because the request is moved into the inner transport
  // below.
  const std::string method = request.method.empty() ? "GET" : request.method;
  const std::string url = launcherlog::SafeURL(request.url);
  const std::string path = deviceidentity::URLPath(request.url);
  launcherlog::Debugf("http", "request started method={} url={} request_id={}", method, url, id);

  auto resp = inner_->RoundTrip(std::move(request), stop);
  if (!resp) {
    launcherlog::Write(Level::kError, "http", "request failed",
                       {{"request_id", id},
                        {"method", method},
                        {"url", url},
                        {"duration_ms", MillisSince(start)},
                        {"error_kind", launcherlog::ErrorKind(resp.error())},
                        {"error", resp.error()}});
    return resp;
  }
  LoggingBody::Info info{.request_id = id,
                         .method = method,
                         .url = url,
                         .api_request_id = Trim(resp->headers.Get("X-Request-ID")),
                         .status = resp->status,
                         .routine = path.ends_with("/servers/public") || path.ends_with("/servers/available"),
                         .start = start};
  resp->body = std::make_unique<LoggingBody>(std::move(resp->body), std::move(info));
  return resp;
}

}  // namespace api
