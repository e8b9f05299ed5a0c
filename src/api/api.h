// Access to the network's service API. A process creates one `Stack` at start-up (the shared
// logging layer and the compatibility gate with its remembered outcome); every service asks it for
// a `Client` with its own overall time limit and sends its requests through that client. Each
// request then carries the launcher's identification and device-proof headers, is refused while the
// service's contracts do not match this launcher, and is logged with its outcome. Error responses
// are turned into an `APIError` with `DecodeAPIError`.
//
//   api::Stack stack({.base_url = api::BaseURL(), .device = &device});
//   api::Client client = stack.NewClient(std::chrono::seconds(15));
//   http::Request req{.url = stack.BaseURL() + "/users/me"};
//   auto resp = TRY(client.Do(std::move(req)));
//   if (resp.status >= 400) return core::Fail(api::DecodeAPIError(&resp).ToError());
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "http/http.h"
#include "platform/platform.h"

namespace deviceidentity {
class Service;
}

namespace api {

// The service API base: TAVROLIN_API_URL (trimmed, trailing "/" removed) when set, else the
// build's API host.
std::string BaseURL();
// The same rule over given values (tests, and callers that already read the environment).
std::string BaseURLFrom(std::string_view env_value, std::string_view production);

// The contracts this launcher is built for, in ascending order of name.
struct Contract {
  std::string_view name;
  int version;
};
inline constexpr Contract kContracts[] = {
    {"auth", 2},
    {"errors", 1},
    {"launcher_release", 1},
    {"minecraft_launch_session", 2},
    {"minecraft_manifest", 2},
    {"minecraft_session_service", 1},
};
inline constexpr int kEcosystemContract = 1;
inline constexpr std::string_view kClientProfile = "launcher";
inline constexpr std::chrono::seconds kCompatibilityTTL{300};
// A check that failed without an answer about the contracts (no connection, a 5xx, a document that
// does not decode) holds the calls of the next few seconds only; then the next call asks again.
inline constexpr std::chrono::seconds kFailedCheckTTL{5};
inline constexpr std::chrono::seconds kCapabilityTimeout{10};
inline constexpr size_t kCapabilityBodyLimit = 131072;
inline constexpr size_t kErrorBodyLimit = 1048576;
// The most of any one response the transport keeps in memory.
inline constexpr size_t kResponseBodyLimit = 8u << 20;

// A response body read in pieces and closed once. Closing is idempotent; destroying an open
// body closes it.
class Body {
 public:
  virtual ~Body() = default;
  // Appends up to max bytes to out and returns how many were appended (0 at the end).
  virtual core::Result<size_t> Read(std::string& out, size_t max) = 0;
  virtual core::Status Close() = 0;
};

// Reads the rest of the body, at most limit bytes.
core::Result<std::string> ReadAll(Body& body, size_t limit = SIZE_MAX);
// A body over bytes already in memory.
std::unique_ptr<Body> MemoryBody(std::string data);

struct Response {
  int status = 0;
  http::Headers headers;
  std::string url;  // the request's URL
  std::unique_ptr<Body> body;

  // Reads the rest of the body (at most limit bytes) and closes it.
  core::Result<std::string> ReadBody(size_t limit = SIZE_MAX);
};

// One layer of the transport stack.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual core::Result<Response> RoundTrip(http::Request request, std::stop_token stop) = 0;
};

// The bottom of the stack: http::Client on libcurl, the body kept in memory.
class HTTPTransport final : public Transport {
 public:
  explicit HTTPTransport(http::ClientOptions options = {});
  core::Result<Response> RoundTrip(http::Request request, std::stop_token stop) override;

 private:
  http::Client client_;
};

// Logs every request (component "http"): DEBUG when it starts, ERROR on a transport failure and one
// completion record when the caller closes the body. Shared by all clients; it keeps no state of
// its own between requests.
class LoggingTransport final : public Transport {
 public:
  explicit LoggingTransport(std::shared_ptr<Transport> inner = nullptr);
  core::Result<Response> RoundTrip(http::Request request, std::stop_token stop) override;

 private:
  std::shared_ptr<Transport> inner_;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Keeps to the wait a service names when it answers 429 Too Many Requests with a Retry-After:
// until that wait has passed, a request with the same method and path is not sent, and its caller
// gets the service's refusal again with the Retry-After counting down (so the page can say "try
// again in N min"). Shared by every client of a stack, below the compatibility gate.
class RateLimitTransport final : public Transport {
 public:
  RateLimitTransport(std::shared_ptr<Transport> inner, Clock clock);
  core::Result<Response> RoundTrip(http::Request request, std::stop_token stop) override;

 private:
  struct Refusal {
    std::chrono::steady_clock::time_point until;
    http::Headers headers;
    std::string body;
  };
  std::shared_ptr<Transport> inner_;
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, Refusal> refused_;  // by "METHOD /path"
};

// The error of every service response with status 400 or more.
struct APIError {
  int StatusCode = 0;
  std::string Code;
  std::string Message;
  std::string RequestID;
  std::string Details;  // raw JSON, empty when absent or null
  // The wait a 429 or 503 asked for in its Retry-After header.
  std::optional<std::chrono::milliseconds> RetryAfter;

  // The text: Message, else Code, else "API request failed with status N".
  std::string Error() const;
  bool IsCode(std::string_view code) const { return Code == code; }
  // As a core::Error with the same text; its kind follows the status (http::KindForStatus), its
  // code is Code and it carries RetryAfter.
  core::Error ToError() const;
};

// Turns an error response into an APIError, reading at most 1 MiB of its body (the caller
// closes it). Without a response: Message "API request failed".
APIError DecodeAPIError(Response* response);
// The older "detail" member of the envelope as one text ("" when it yields none).
std::string LegacyDetailMessage(const core::Json& detail);
// The standard reason phrase of a status ("Not Found"), "" for unknown ones.
std::string_view StatusText(int status);

// The code of a CompatibilityError as a core::Error.
inline constexpr std::string_view kIncompatibleCode = "launcher_incompatible";

// The service's published contracts do not match this launcher's.
struct CompatibilityError {
  std::vector<std::string> Problems;
  std::string Error() const;
  core::Error ToError() const;  // kind kProtocol, code kIncompatibleCode
};

// Decodes and checks a capability document; an empty list means compatible. Problems come in a
// fixed order: ecosystem, supported client range, launcher profile, contracts by name. A document
// that does not decode fails with "decode ecosystem capabilities: <cause>".
core::Result<std::vector<std::string>> ValidateCapabilities(std::string_view document);

// Identification stamped on every request.
struct ClientIdentity {
  std::string version;                   // build's launcher version
  std::string platform = std::string(::platform::kOS) + "/" + std::string(::platform::kArch);
  deviceidentity::Service* device = nullptr;  // device-proof headers when set
};

// Sets the compatibility headers (client, version, platform, hardware id, device proof, ecosystem
// contract) on the request, replacing earlier values.
void SetCompatibilityHeaders(http::Request& request, const ClientIdentity& identity);

// The compatibility check shared by all clients of a stack: one lock held across the capability
// request. A match or a contract mismatch is remembered for 300 seconds per base URL; any other
// failure for kFailedCheckTTL, so that a service that was briefly away is not treated as one that
// does not fit this launcher.
class CompatibilityGate {
 public:
  CompatibilityGate(std::string base_url, ClientIdentity identity, std::shared_ptr<Transport> inner, Clock clock);
  // `deadline` (when set) bounds the wait for another caller's check and the capability request.
  core::Status Ensure(std::stop_token stop, std::chrono::steady_clock::time_point deadline = {});
  const ClientIdentity& Identity() const { return identity_; }
  const std::string& BaseURL() const { return base_url_; }

 private:
  core::Status Check(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

  const std::string base_url_;
  const ClientIdentity identity_;
  const std::shared_ptr<Transport> inner_;
  const Clock clock_;
  std::timed_mutex mu_;
  struct Outcome {
    std::string base_url;
    std::chrono::steady_clock::time_point at;
    std::chrono::seconds ttl;
    core::Status status;
  };
  std::optional<Outcome> remembered_;
};

// Stamps the compatibility headers and lets a request through only when the gate passes
// (capability and health paths always pass).
class CompatibilityTransport final : public Transport {
 public:
  CompatibilityTransport(std::shared_ptr<CompatibilityGate> gate, std::shared_ptr<Transport> inner);
  core::Result<Response> RoundTrip(http::Request request, std::stop_token stop) override;

 private:
  std::shared_ptr<CompatibilityGate> gate_;
  std::shared_ptr<Transport> inner_;
};

// A client: a transport and an overall time limit applied to requests that set none.
class Client {
 public:
  Client(std::shared_ptr<Transport> transport, std::chrono::milliseconds timeout);
  core::Result<Response> Do(http::Request request, std::stop_token stop = {}) const;

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::milliseconds timeout_;
};

struct StackOptions {
  std::string base_url;  // usually BaseURL()
  std::string version;   // usually buildconfig::kLauncherVersion
  std::string platform = std::string(::platform::kOS) + "/" + std::string(::platform::kArch);
  deviceidentity::Service* device = nullptr;
  std::shared_ptr<Transport> transport;  // bottom layer; HTTPTransport when empty
  Clock clock;                           // steady_clock when empty
};

// The process's settings: BaseURL(), the build's launcher version and the device identity.
StackOptions DefaultStackOptions(deviceidentity::Service* device);

// The process's transport stack: one logging layer, one keeper of the services' waits and one
// compatibility gate.
class Stack {
 public:
  explicit Stack(StackOptions options);
  // A client whose transport is a new compatibility layer on the shared logging layer.
  Client NewClient(std::chrono::milliseconds timeout) const;
  const std::string& BaseURL() const { return gate_->BaseURL(); }
  const std::shared_ptr<Transport>& Logging() const { return logging_; }

 private:
  std::shared_ptr<Transport> logging_;
  std::shared_ptr<Transport> limiter_;
  std::shared_ptr<CompatibilityGate> gate_;
};

}  // namespace api
