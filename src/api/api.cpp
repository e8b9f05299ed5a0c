/*
 * Builds the transport stack that service requests go through and holds response bodies in memory.
 * A client fills in the time limit and deadline, then hands the request down through the
 * compatibility layer, the rate limiter and the logging layer to the bottom transport. The answer
 * comes back with a body that the caller reads and closes. The gate's own capability request
 * enters at the logging layer, past the limiter.
 */
#include "api/api.h"

#include <algorithm>
#include <cstdlib>

#include "core/strings.h"
#include "buildconfig/settings.h"
#include "buildconfig/version.h"
#include "core/cancel.h"

namespace api {
namespace {

using core::Trim;

// A body already held in memory. A body cut at the transport's limit fails the read that
// reaches its end, so only callers that read less than the limit get it.
class HeldBody final : public Body {
 public:
  HeldBody(std::string data, bool truncated) : data_(std::move(data)), truncated_(truncated) {}
  core::Result<size_t> Read(std::string& out, size_t max) override {
    if (closed_) return core::Fail(core::ErrorKind::kClosed, "http: read on closed response body");
    // At the end a cut body gives an error instead of 0, so ReadAll cannot take the part for the
    // whole; a read with max 0 still succeeds.
    if (truncated_ && pos_ == data_.size() && max > 0) {
      return core::Fail(core::Error::Wrap(fmt::format("http: body exceeds {} bytes", data_.size()),
                                          core::Error(http::kBodyTooLarge)));
    }
    const size_t n = std::min(max, data_.size() - pos_);
    out.append(data_, pos_, n);
    pos_ += n;
    return n;
  }
  core::Status Close() override {
    closed_ = true;
    return core::Ok();
  }

 private:
  std::string data_;
  bool truncated_ = false;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

std::string BaseURLFrom(std::string_view env_value, std::string_view production) {
  // Trimmed before the test, so a blank value falls back to production, which is returned as it
  // stands.
  std::string v = Trim(env_value);
  if (v.empty()) return std::string(production);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

std::string BaseURL() {
  const char* env = std::getenv("TAVROLIN_API_URL");
  // getenv gives null for an unset variable, and a string_view must not be built from null.
  return BaseURLFrom(env ? env : "", buildconfig::kApiURL);
}

core::Result<std::string> ReadAll(Body& body, size_t limit) {
  std::string out;
  while (out.size() < limit) {
    // Each read asks for at most 64 KiB and never for more than is left: a limit of 100000 asks
    // for 65536 bytes, then 34464. Once the limit is reached no further read is made, so a cut
    // body's error does not show.
    const size_t n = TRY(body.Read(out, std::min<size_t>(limit - out.size(), 64 * 1024)));
    if (n == 0) break;
  }
  return out;
}

std::unique_ptr<Body> MemoryBody(std::string data) { return std::make_unique<HeldBody>(std::move(data), false); }

core::Result<std::string> Response::ReadBody(size_t limit) {
  if (!body) return std::string();
  auto data = ReadAll(*body, limit);
  // Closed even when the read failed; the read error then wins over a close error.
  auto closed = body->Close();
  if (!data) return data;
  if (!closed) return core::Fail(closed.error());
  return data;
}

HTTPTransport::HTTPTransport(http::ClientOptions options) : client_(std::move(options)) {}

core::Result<Response> HTTPTransport::RoundTrip(http::Request request, std::stop_token stop) {
  // The service never needs more than this in one answer; an error response longer than it is
  // still decoded from its first part.
  request.max_body_bytes = std::min(request.max_body_bytes, kResponseBodyLimit);
  // Keeps the start of an overlong answer instead of failing the request; HeldBody reports the cut
  // to a reader that gets to it.
  request.overflow = http::Overflow::kTruncate;
  auto r = TRY(client_.Do(request, stop));
  Response out;
  out.status = r.status;
  out.headers = std::move(r.headers);
  out.url = request.url;
  out.body = std::make_unique<HeldBody>(std::move(r.body), r.truncated);
  return out;
}

Client::Client(std::shared_ptr<Transport> transport, std::chrono::milliseconds timeout)
    : transport_(std::move(transport)), timeout_(timeout) {}

core::Result<Response> Client::Do(http::Request request, std::stop_token stop) const {
  // One deadline for the whole call: the compatibility check it may trigger and the request itself.
  if (request.timeout.count() == 0) request.timeout = timeout_;
  // A default time_point means no deadline was set. One already present is kept, and a timeout
  // still at 0 leaves the request without one.
  if (request.deadline == std::chrono::steady_clock::time_point{} && request.timeout.count() > 0) {
    request.deadline = std::chrono::steady_clock::now() + request.timeout;
  }
  return transport_->RoundTrip(std::move(request), stop);
}

StackOptions DefaultStackOptions(deviceidentity::Service* device) {
  StackOptions o;
  o.base_url = BaseURL();
  o.version = std::string(buildconfig::kLauncherVersion);
  o.device = device;
  return o;
}

Stack::Stack(StackOptions options) {
  std::shared_ptr<Transport> bottom = options.transport ? options.transport : std::make_shared<HTTPTransport>();
  logging_ = std::make_shared<LoggingTransport>(bottom);
  Clock clock = options.clock ? options.clock : [] { return std::chrono::steady_clock::now(); };
  // The clock is copied here because the gate below takes it by move.
  limiter_ = std::make_shared<RateLimitTransport>(logging_, clock);
  gate_ = std::make_shared<CompatibilityGate>(
      options.base_url,
      ClientIdentity{.version = options.version, .platform = options.platform, .device = options.device}, logging_,
      std::move(clock));
}

Client Stack::NewClient(std::chrono::milliseconds timeout) const {
  // The compatibility layer is new for each client, but the gate behind it is shared, so an
  // outcome found for one client also serves the others.
  return Client(std::make_shared<CompatibilityTransport>(gate_, limiter_), timeout);
}

}  // namespace api
