/*
 * Checker runs its probes one after another on the calling thread, turns the results into a Status
 * and passes that with the collected details to LogResult. Check gates the later probes on the
 * earlier ones: only when an interface is up and either the DNS lookup or the external request
 * succeeds are the API and the content network asked. CheckDevelopment skips that gate and goes
 * straight to those two. The state remembered between checks is used for logging alone and is
 * guarded by mu_, while the probes run without the lock. The probes are replaceable functions,
 * with HasActiveNetworkInterface, Resolve and ProbeURL as defaults.
 */
#include "connectivity/connectivity.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "buildconfig/settings.h"
#include "core/strings.h"
#include "http/http.h"

namespace connectivity {
namespace {

constexpr std::string_view kComponent = "connectivity";

std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Time left before the deadline, never negative. The cast truncates, so less than one millisecond
// counts as nothing left.
std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

core::Json ToJson(const Status& s) {
  return core::Json{{"internet_status", s.internet}, {"api_status", s.api}, {"cdn_status", s.cdn}};
}

std::pair<bool, std::optional<core::Error>> HasActiveNetworkInterface() {
  ifaddrs* list = nullptr;
  // A failed listing must not decide that the computer is offline, so it answers true and leaves
  // the verdict to the network probes. The error is still handed back for the log.
  if (::getifaddrs(&list) != 0) return {true, core::Error::FromErrno("list network interfaces", errno)};
  bool active = false;
  for (ifaddrs* it = list; it != nullptr && !active; it = it->ifa_next) {
    // Loopback is usually up even without a network, so it proves nothing. The first match ends
    // the loop, and the list is freed once whatever was found.
    if ((it->ifa_flags & IFF_UP) != 0 && (it->ifa_flags & IFF_LOOPBACK) == 0) active = true;
  }
  ::freeifaddrs(list);
  return {active, std::nullopt};
}

// Any answer from 200 to 499 counts as reachable, since even a 404 shows that the server is there;
// a 503 does not, though its status is still returned. Transport failures return status 0 with the
// error.
ProbeResult ProbeURL(const std::string& url, Clock::time_point deadline) {
  http::Client client;
  http::Request req{.method = "GET", .url = url};
  // The smaller limit wins: with 1.2 s left in the group the request gets 1.2 s, with 3.5 s left
  // it gets 3 s. If an earlier probe used up the group's time, the next line reports a timeout
  // without sending anything.
  req.timeout = std::min<std::chrono::milliseconds>(kRequestLimit, Left(deadline));
  if (req.timeout.count() <= 0) return {false, 0, core::Error(core::ErrorKind::kTimeout, "context deadline exceeded")};
  req.connect_timeout = req.timeout;
  int status = 0;
  size_t read = 0;
  // Stops the transfer from inside the body callback. It is an error only to Stream; the check
  // after the call recognises it and treats the probe as answered.
  static constexpr core::Sentinel kEnough{"body limit reached"};
  auto resp = client.Stream(req, {.on_headers = [&](int s, const http::Headers&) -> core::Status {
                                    status = s;
                                    return core::Ok();
                                  },
                                  .on_body = [&](std::string_view chunk) -> core::Status {
                                    read += chunk.size();
                                    if (read >= kMaxBodyBytes) return core::Fail(kEnough);
                                    return core::Ok();
                                  }});
  // Stopping at the body limit makes Stream fail although the server replied, so that error is
  // accepted, provided on_headers has already stored a status. Every other failure is a failed
  // probe.
  if (!resp && !(resp.error().Is(kEnough) && status != 0)) return {false, 0, resp.error()};
  if (resp) status = resp->status;
  return {status >= 200 && status <= 499, status, std::nullopt};
}

Probes RealProbes() {
  return {.has_active_interface = HasActiveNetworkInterface,
          .resolve = Resolve,
          .probe_url = ProbeURL,
          .now = [] { return Clock::now(); }};
}

Targets DefaultTargets(const std::string& api_base) {
  Targets t;
  t.dns_host = std::string(buildconfig::kConnectivityHost);
  t.external_url = std::string(buildconfig::kConnectivityCheckURL);
  t.api_base = api_base;
  t.content_base = std::string(buildconfig::kContentURL);
  // Stays empty when the variable holds nothing but spaces or slashes; CheckDevelopment then falls
  // back to content_base.
  t.development_content_base = TrimSlash(core::Trim(core::Env("TAVROLIN_CDN_URL")));
  return t;
}

// An empty function in probes is replaced by the real one, so a caller can override a single probe
// and leave the others out. After this all four can be called without a test.
Checker::Checker(Targets targets, Probes probes) : targets_(std::move(targets)), probes_(std::move(probes)) {
  Probes real = RealProbes();
  if (!probes_.has_active_interface) probes_.has_active_interface = real.has_active_interface;
  if (!probes_.resolve) probes_.resolve = real.resolve;
  if (!probes_.probe_url) probes_.probe_url = real.probe_url;
  if (!probes_.now) probes_.now = real.now;
}

Status Checker::Check() {
  const auto start = probes_.now();
  Status s;
  const auto [has_interface, interface_error] = probes_.has_active_interface();

  // One deadline covers both the lookup and the external request. If the lookup takes 3 s of the 4
  // s, the request has only 1 s left.
  auto deadline = Clock::now() + kGroupLimit;
  const core::Status dns = probes_.resolve(targets_.dns_host, deadline);
  const ProbeResult external = probes_.probe_url(targets_.external_url, deadline);
  std::optional<core::Error> dns_error;
  if (!dns) dns_error = dns.error();

  launcherlog::Fields fields{{"has_interface", has_interface},
                             {"interface_error", interface_error},
                             {"dns_ok", bool(dns)},
                             {"dns_error", dns_error},
                             {"external_http_ok", external.reachable},
                             {"external_http_status", external.status},
                             {"external_http_error", external.error}};
  // Either proof is enough: a network may block the external URL yet resolve names, or the
  // reverse. Without an active interface the result is offline even if a probe succeeded.
  if (has_interface && (dns || external.reachable)) {
    s.internet = kOnline;
    // The second pair of probes gets a fresh 4 s, so slow internet probes don't eat into it. The
    // API is asked first, and the content network gets what remains.
    deadline = Clock::now() + kGroupLimit;
    const std::string api_url = TrimSlash(targets_.api_base) + "/meta/capabilities";
    const std::string cdn_url = TrimSlash(targets_.content_base) + "/launcher/static/bg_1.png";
    const ProbeResult api = probes_.probe_url(api_url, deadline);
    const ProbeResult cdn = probes_.probe_url(cdn_url, deadline);
    s.api = api.reachable ? kOnline : kOffline;
    s.cdn = cdn.reachable ? kOnline : kOffline;
    fields.insert({{"api_url", launcherlog::SafeURL(api_url)},
                   {"api_status_code", api.status},
                   {"api_error", api.error},
                   {"cdn_url", launcherlog::SafeURL(cdn_url)},
                   {"cdn_status_code", cdn.status},
                   {"cdn_error", cdn.error}});
  } else {
    // api and cdn keep their initial "unknown" here, because they were not asked; "offline" would
    // claim a result nobody measured.
    s.internet = kOffline;
  }
  fields["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(probes_.now() - start).count();
  LogResult(s, std::move(fields));
  return s;
}

Status Checker::CheckDevelopment(bool development_run) {
  if (!development_run) return Check();
  const auto start = probes_.now();
  // internet is taken as online without a probe, since development servers can answer on a
  // computer with no outside network. The other two start as offline and are raised only by a
  // successful probe.
  Status s{.internet = std::string(kOnline), .api = std::string(kOffline), .cdn = std::string(kOffline)};
  const std::string api_url = TrimSlash(targets_.api_base) + "/meta/capabilities";
  const std::string base =
      TrimSlash(targets_.development_content_base.empty() ? targets_.content_base : targets_.development_content_base);
  const std::string cdn_url = base + "/health.txt";
  // Unlike in Check, each probe gets its own group limit, so a hanging API server can't shorten
  // the content probe. The request limit of 3 s is then the one that counts for ProbeURL.
  const ProbeResult api = probes_.probe_url(api_url, Clock::now() + kGroupLimit);
  if (api.reachable) s.api = kOnline;
  const ProbeResult cdn = probes_.probe_url(cdn_url, Clock::now() + kGroupLimit);
  if (cdn.reachable) s.cdn = kOnline;
  LogResult(s, {{"mode", "development"},
                {"api_url", launcherlog::SafeURL(api_url)},
                {"api_status_code", api.status},
                {"api_error", api.error},
                {"cdn_url", launcherlog::SafeURL(cdn_url)},
                {"cdn_status_code", cdn.status},
                {"cdn_error", cdn.error},
                {"duration_ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(probes_.now() - start).count()}});
  return s;
}

// Decides under the lock whether a record is due and writes it after releasing the lock, so a slow
// log write doesn't hold up another check.
void Checker::LogResult(const Status& s, launcherlog::Fields fields) {
  bool changed = false;
  bool interval_passed = false;
  {
    std::lock_guard lock(mu_);
    const auto now = probes_.now();
    // The first result always counts as a change, even if it equals the default Status, because
    // has_state_ is still false.
    changed = !has_state_ || !(last_ == s);
    last_ = s;
    has_state_ = true;
    interval_passed = !last_summary_at_ || now - *last_summary_at_ >= kSummaryInterval;
    // A change also restarts the interval. After a change at 0 s, healthy checks at 20 s and 40 s
    // write nothing and one at 60 s writes the debug record.
    if (changed || interval_passed) last_summary_at_ = now;
  }
  fields["internet"] = s.internet;
  fields["api"] = s.api;
  fields["cdn"] = s.cdn;
  if (changed) {
    launcherlog::Write(launcherlog::Level::kInfo, kComponent, "connectivity state changed", fields);
  } else if (s.internet == kOnline && s.api == kOnline && s.cdn == kOnline) {
    if (interval_passed) {
      launcherlog::Write(launcherlog::Level::kDebug, kComponent, "connectivity check completed without state change",
                         fields);
    }
  } else {
    launcherlog::Write(launcherlog::Level::kWarn, kComponent, "connectivity check still reports a problem", fields);
  }
}

}  // namespace connectivity
