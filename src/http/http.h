// The HTTP client of the launcher, on libcurl: TLS, proxies from the environment (http_proxy,
// https_proxy, no_proxy), time limits, cancellation through a std::stop_token, and streaming of
// response bodies into a sink so that downloads never hold a whole file in memory.
//
//   http::Client client({.user_agent = "Tavrolin-Launcher/1.0.31"});
//   auto resp = client.Do({.method = "GET", .url = url}, stop);       // body kept in memory
//   auto resp = client.Stream(req, {.on_body = sink}, stop);          // body handed to the sink
#pragma once

#include <chrono>
#include <functional>
#include <map>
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

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Whole-request limit; zero means none (long downloads use the low-speed limit instead).
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // Abort when fewer than low_speed_bytes per second arrive for low_speed_time (zero: off).
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  bool follow_redirects = true;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;  // empty for streamed requests
  std::string effective_url;
};

// Returning an error from a handler aborts the transfer; the request then fails with that error.
struct StreamHandlers {
  std::function<core::Status(int status, const Headers& headers)> on_headers;
  std::function<core::Status(std::string_view chunk)> on_body;
};

struct ClientOptions {
  std::string user_agent;
  // For tests: a fixed proxy ("" = from the environment).
  std::string proxy;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  core::Result<Response> Do(const Request& request, std::stop_token stop = {}) const;
  core::Result<Response> Stream(const Request& request, const StreamHandlers& handlers,
                                std::stop_token stop = {}) const;

 private:
  ClientOptions options_;
};

// Go-style method spelling in error texts: "Get", "Post", ….
std::string MethodWord(std::string_view method);

}  // namespace http
