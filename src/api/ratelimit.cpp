// The waits a service names with 429 Too Many Requests, kept per method and path.
#include <fmt/format.h>

#include "api/api.h"
#include "deviceidentity/deviceidentity.h"
#include "launcherlog/launcherlog.h"

namespace api {
namespace {

using namespace std::chrono;

// The paths this launcher calls are few; a service naming waits for more than this many at once is
// answered from the oldest entries' room.
constexpr size_t kMaxRefusals = 64;

std::string Key(const http::Request& request) {
  return (request.method.empty() ? std::string("GET") : request.method) + " " + deviceidentity::URLPath(request.url);
}

}  // namespace

RateLimitTransport::RateLimitTransport(std::shared_ptr<Transport> inner, Clock clock)
    : inner_(inner ? std::move(inner) : std::make_shared<HTTPTransport>()),
      clock_(clock ? std::move(clock) : [] { return steady_clock::now(); }) {}

core::Result<Response> RateLimitTransport::RoundTrip(http::Request request, std::stop_token stop) {
  const std::string key = Key(request);
  {
    std::lock_guard lock(mu_);
    const auto now = clock_();
    std::erase_if(refused_, [&](const auto& entry) { return entry.second.until <= now; });
    if (auto it = refused_.find(key); it != refused_.end()) {
      // The service's own refusal again, so that every caller decodes it the same way, with the
      // wait that is left.
      const auto left = ceil<seconds>(it->second.until - now);
      launcherlog::Write(launcherlog::Level::kWarn, "http", "request held back until the service's wait has passed",
                         {{"method", request.method.empty() ? std::string("GET") : request.method},
                          {"url", launcherlog::SafeURL(request.url)},
                          {"retry_after_seconds", int64_t(left.count())}});
      Response held;
      held.status = 429;
      held.headers = it->second.headers;
      held.headers.Set("Retry-After", std::to_string(left.count()));
      held.url = request.url;
      held.body = MemoryBody(it->second.body);
      return held;
    }
  }

  auto resp = TRY(inner_->RoundTrip(std::move(request), stop));
  if (resp.status != 429) return resp;
  const auto wait = http::ParseRetryAfter(resp.headers.Get("Retry-After"), system_clock::now());
  if (!wait || *wait <= milliseconds(0)) return resp;
  // The body is read here (it is small: an error envelope) and handed on unchanged.
  auto body = resp.body ? ReadAll(*resp.body, kErrorBodyLimit) : core::Result<std::string>(std::string());
  if (resp.body) (void)resp.body->Close();
  Refusal refusal{.until = clock_() + *wait, .headers = resp.headers, .body = body.value_or(std::string())};
  resp.body = MemoryBody(refusal.body);
  {
    std::lock_guard lock(mu_);
    if (refused_.size() >= kMaxRefusals && !refused_.contains(key)) {
      auto soonest = refused_.begin();
      for (auto it = refused_.begin(); it != refused_.end(); ++it) {
        if (it->second.until < soonest->second.until) soonest = it;
      }
      refused_.erase(soonest);
    }
    refused_[key] = std::move(refusal);
  }
  return resp;
}

}  // namespace api
