#include "http/http.h"
#include "http/detail/trust.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/strings.h"
#include "core/cancel.h"

namespace http {
namespace {

using core::Lower;
using core::Trim;

void GlobalInit() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Idle handles kept for reuse; each keeps its open connections.
constexpr size_t kMaxIdleHandles = 8;
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A redirect's own body is thrown away; one longer than this ends the call.
constexpr size_t kMaxRedirectBodyBytes = 64 * 1024;

struct Transfer {
  const StreamHandlers* handlers = nullptr;
  const Request* request = nullptr;
  std::stop_token stop;
  Response response;
  bool keep_body = false;
  bool headers_done = false;
  bool follow = false;      // this hop may be a redirect to follow
  bool redirecting = false; // this hop's response is a redirect: its body is dropped
  size_t decoded = 0;       // body bytes after decompression
  size_t discarded = 0;     // bytes of a redirect's body
  std::optional<core::Error> handler_error;
  CURL* curl = nullptr;

  bool FinishHeaders() {
    if (headers_done) return true;
    headers_done = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    response.status = int(code);
    if (follow && IsRedirectStatus(code) && response.headers.Has("location")) {
      redirecting = true;
      return true;
    }
    if (handlers && handlers->on_headers) {
      if (auto st = handlers->on_headers(response.status, response.headers); !st) {
        handler_error = st.error();
        return false;
      }
    }
    return true;
  }

  core::Error TooLarge() const {
    return core::Error::Wrap(fmt::format("{} \"{}\": body exceeds {} bytes", MethodWord(request->method), request->url,
                                         request->max_body_bytes),
                             core::Error(kBodyTooLarge));
  }

  // Checks the decoded size against the wire size before a chunk is handed on.
  std::optional<core::Error> CheckExpansion(size_t next) const {
    curl_off_t wire = 0;
    curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &wire);
    const size_t allowed = size_t(std::max<curl_off_t>(wire, 0)) * kMaxExpansion + kExpansionAllowance;
    if (decoded + next <= allowed) return std::nullopt;
    return core::Error(core::ErrorKind::kProtocol,
                       fmt::format("{} \"{}\": compressed body expands more than {} times", MethodWord(request->method),
                                   request->url, kMaxExpansion));
  }
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (100-continue or a redirect hop): start its headers afresh.
    t->response.headers = Headers();
    t->headers_done = false;
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && t->response.headers.All().size() < 1000) {
    t->response.headers.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop.stop_requested()) return 0;
  if (!t->FinishHeaders()) return 0;
  std::string_view chunk(data, size * n);
  if (t->redirecting) {
    t->discarded += chunk.size();
    if (t->discarded > kMaxRedirectBodyBytes) {
      t->handler_error = t->TooLarge();
      return 0;
    }
    return size * n;
  }
  size_t limit = t->request->max_body_bytes;
  if (auto e = t->CheckExpansion(chunk.size())) {
    if (t->request->overflow == Overflow::kFail) {
      t->handler_error = std::move(e);
      return 0;
    }
    limit = std::min(limit, t->decoded);  // cut here like an oversized body
  }
  if (t->decoded + chunk.size() > limit) {
    if (t->request->overflow == Overflow::kFail) {
      t->handler_error = t->TooLarge();
      return 0;
    }
    chunk = chunk.substr(0, limit - t->decoded);
    t->response.truncated = true;
  }
  t->decoded += chunk.size();
  if (t->keep_body) t->response.body.append(chunk);
  if (t->handlers && t->handlers->on_body && !chunk.empty()) {
    if (auto st = t->handlers->on_body(chunk); !st) {
      t->handler_error = st.error();
      return 0;
    }
  }
  return t->response.truncated ? 0 : size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

struct UrlParts {
  std::string scheme, host, port;
};

std::optional<UrlParts> SplitURL(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts out;
  const auto part = [&](CURLUPart which, std::string& into, unsigned flags) {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return false;
    into = Lower(value);
    curl_free(value);
    return true;
  };
  if (!part(CURLUPART_SCHEME, out.scheme, 0) || !part(CURLUPART_HOST, out.host, 0)) return std::nullopt;
  if (!part(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT)) return std::nullopt;
  return out;
}

// "scheme://host:port", or "" for a URL that cannot be read.
std::string Origin(std::string_view url) {
  const auto parts = SplitURL(url);
  return parts ? parts->scheme + "://" + parts->host + ":" + parts->port : std::string();
}

// A failed TLS handshake, told to the player in one sentence about the host and kept final (never
// retried, never answered by trying plain HTTP or another host); the full cause stays wrapped for
// the log. Nothing has been sent by then but the handshake itself.
std::optional<core::Error> TLSError(const Request& req, CURLcode code, const std::string& text) {
  if (code != CURLE_PEER_FAILED_VERIFICATION && code != CURLE_SSL_CONNECT_ERROR && code != CURLE_SSL_CERTPROBLEM &&
      code != CURLE_SSL_CIPHER) {
    return std::nullopt;
  }
  const auto parts = SplitURL(req.url);
  const std::string host = parts ? parts->host : std::string("the server");
  const std::string lower = Lower(text);
  const core::Error cause(core::ErrorKind::kProtocol, fmt::format("{} \"{}\": tls: {}", MethodWord(req.method), req.url, text));
  std::string sentence;
  std::string name;
  if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CERTPROBLEM ||
      lower.find("certificate") != std::string::npos) {
    sentence = fmt::format("the connection to {} is not trusted", host);
    name = "tls_untrusted";
  } else if (lower.find("protocol version") != std::string::npos ||
             lower.find("unsupported protocol") != std::string::npos ||
             lower.find("no protocols available") != std::string::npos) {
    sentence = fmt::format("the connection to {} is not secure: the server offers only old protocol versions", host);
    name = "tls_outdated";
  } else if (lower.find("wrong version number") != std::string::npos ||
             lower.find("packet length too long") != std::string::npos ||
             lower.find("record layer failure") != std::string::npos) {
    sentence = fmt::format("the connection to {} is not secure: the server does not answer over TLS", host);
    name = "tls_not_spoken";
  } else {
    sentence = fmt::format("the secure connection to {} failed", host);
    name = "tls_failed";
  }
  return core::Error::Wrap(std::move(sentence), cause, core::ErrorKind::kProtocol).WithCode(std::move(name));
}

core::Error CurlError(const Request& req, CURLcode code, const char* detail) {
  std::string text = detail && *detail ? detail : curl_easy_strerror(code);
  if (auto tls = TLSError(req, code, text)) return *tls;
  core::ErrorKind kind = core::ErrorKind::kOther;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = core::ErrorKind::kTimeout;
      text += " (timeout)";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      text = "dial tcp: lookup: no such host (" + text + ")";
      kind = core::ErrorKind::kTemporaryNetwork;
      break;
    case CURLE_COULDNT_CONNECT:
      if (Lower(text).find("refused") == std::string::npos) text += ": connection refused";
      kind = core::ErrorKind::kUnavailable;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      text = "tls: " + text;
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      kind = core::ErrorKind::kTemporaryNetwork;
      break;
    default:
      break;
  }
  return core::Error(kind, fmt::format("{} \"{}\": {}", MethodWord(req.method), req.url, text));
}

using SteadyClock = std::chrono::steady_clock;

}  // namespace

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// How a host carries the transfers of a batch.
enum class Protocol { kUnknown, kMultiplexed, kOnePerConnection };

// What runs a batch: a multi handle, whose connections stay open for the next batch, and what the
// batch before learned of the protocol of one origin.
struct BatchEngine {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::string origin;
  Protocol protocol = Protocol::kUnknown;
};

// What the copies of one Client share: a libcurl share of the DNS cache and the TLS sessions, and the
// idle easy handles, each of which keeps its connections open for the next request. libcurl cannot
// share one connection cache between threads, so every thread works on a handle of its own and
// hands it back when its request is done: a service whose requests run on a few threads at a time
// holds that many connections and reuses them.
class Client::Shared {
 public:
  Shared() : share_((GlobalInit(), curl_share_init())) {
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Shared::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    engine_.multi.reset();
    idle_.clear();  // every handle goes before the share it uses
    if (share_) curl_share_cleanup(share_);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // An idle handle (reset, its connections kept) or a new one; null when libcurl has none.
  std::unique_ptr<CURL, CurlDeleter> Take() {
    std::unique_ptr<CURL, CurlDeleter> handle;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        handle = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!handle) handle.reset(curl_easy_init());
    if (handle && share_) curl_easy_setopt(handle.get(), CURLOPT_SHARE, share_);
    return handle;
  }

  // A new handle of its own, sharing the DNS cache and TLS sessions (a batch keeps its connections in
  // its multi handle, not in the idle handles).
  std::unique_ptr<CURL, CurlDeleter> Fresh() {
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (handle && share_) curl_easy_setopt(handle.get(), CURLOPT_SHARE, share_);
    return handle;
  }

  // The idle batch engine (one batch after another reuses its connections, so a launch's manifest
  // and files travel on one connection), or a new one while it is in use; multi is null when libcurl
  // has none.
  BatchEngine TakeEngine() {
    {
      std::lock_guard lock(mu_);
      if (engine_.multi) return std::exchange(engine_, {});
    }
    return {.multi = std::unique_ptr<CURLM, MultiDeleter>(curl_multi_init())};
  }
  // Keeps an engine whose batch has ended (every transfer out of it) for the next batch.
  void GiveEngine(BatchEngine engine) {
    std::lock_guard lock(mu_);
    if (!engine_.multi) engine_ = std::move(engine);
  }

  // Takes a handle back once its transfer is over. Its options (which point into the finished
  // request) are cleared first; its connections, if libcurl found them reusable, stay open.
  void Give(std::unique_ptr<CURL, CurlDeleter> handle) {
    if (!handle) return;
    curl_easy_reset(handle.get());
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
  }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->Mutex(data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->Mutex(data).unlock(); }
  std::mutex& Mutex(curl_lock_data data) {
    return locks_[size_t(data) < locks_.size() ? size_t(data) : 0];
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex mu_;
  std::vector<std::unique_ptr<CURL, CurlDeleter>> idle_;
  BatchEngine engine_;
};

namespace {

// A handle borrowed from a client for one request; returned on every way out.
struct Borrowed {
  Client::Shared& from;
  std::unique_ptr<CURL, CurlDeleter> handle;
  explicit Borrowed(Client::Shared& shared) : from(shared), handle(shared.Take()) {}
  ~Borrowed() { from.Give(std::move(handle)); }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
};

// The time left before `deadline` in milliseconds (0: no deadline), or the error of a deadline passed.
core::Result<long> TimeLeft(const Request& req, std::optional<SteadyClock::time_point> deadline) {
  if (!deadline) return 0L;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
  if (left <= 0) {
    return core::Fail(core::ErrorKind::kTimeout,
                      fmt::format("{} \"{}\": deadline exceeded (timeout)", MethodWord(req.method), req.url));
  }
  return long(left);
}

// Everything one transfer needs while it runs; it must stay in place until the handle is done.
struct Prepared {
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> list;
};

// Puts one request (without following anything) on a handle: every transfer, alone or in a batch,
// is set up here, with the process's trust, the client's options and the request's limits.
void Prepare(const ClientOptions& options, CURL* c, const Request& req, const StreamHandlers* handlers, bool keep_body,
             bool follow, long timeout_ms, std::stop_token stop, Prepared& p) {
  Transfer& t = p.t;
  t.handlers = handlers;
  t.request = &req;
  t.stop = std::move(stop);
  t.keep_body = keep_body;
  t.follow = follow;
  t.curl = c;

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, p.errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are checked and followed by Perform
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // decoded here; the body limits count decoded bytes
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
  detail::ApplyTrust(c);
  if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (!options.proxy.empty()) curl_easy_setopt(c, CURLOPT_PROXY, options.proxy.c_str());
  if (timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (req.connect_timeout.count() > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(req.connect_timeout.count()));
  if (req.low_speed_time.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, req.low_speed_bytes));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(req.low_speed_time.count()));
  }

  const std::string method = req.method.empty() ? "GET" : req.method;
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
  }

  bool has_expect = false, has_content_type = false;
  for (const auto& [name, value] : req.headers.All()) {
    has_expect |= name == "expect";
    has_content_type |= name == "content-type";
    p.list.reset(curl_slist_append(p.list.release(), fmt::format("{}: {}", name, value).c_str()));
  }
  if (!has_expect) p.list.reset(curl_slist_append(p.list.release(), "Expect:"));
  if (!has_content_type && !req.body.empty()) p.list.reset(curl_slist_append(p.list.release(), "Content-Type:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, p.list.get());
}

// The outcome of a transfer that libcurl ended with `rc`; `redirect_to` receives the target of a
// redirect to follow.
core::Result<Response> Conclude(CURLcode rc, Prepared& p, std::string& redirect_to) {
  Transfer& t = p.t;
  CURL* c = t.curl;
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.response.truncated && !t.handler_error)) {
    t.FinishHeaders();  // a body-less response
    if (t.handler_error) return core::Fail(*t.handler_error);
    if (t.redirecting) {
      char* location = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
      redirect_to = location ? location : "";
    }
    char* eff = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
    if (eff) t.response.effective_url = eff;
    return std::move(t.response);
  }
  if (t.handler_error) return core::Fail(*t.handler_error);
  if (t.stop.stop_requested()) return core::Fail(core::Cancelled());
  return core::Fail(CurlError(*t.request, rc, p.errbuf));
}

// One request without following anything; `deadline` (when set) bounds the whole of it.
core::Result<Response> PerformOnce(const ClientOptions& options, Client::Shared& shared, const Request& req, const StreamHandlers* handlers,
                                   bool keep_body, bool follow, std::optional<SteadyClock::time_point> deadline,
                                   std::string& redirect_to, std::stop_token stop) {
  if (stop.stop_requested()) return core::Fail(core::Cancelled());
  const long timeout_ms = TRY(TimeLeft(req, deadline));
  Borrowed curl(shared);
  if (!curl.handle) return core::Fail(core::ErrorKind::kUnavailable, "create HTTP handle failed");
  Prepared p;
  Prepare(options, curl.handle.get(), req, handlers, keep_body, follow, timeout_ms, stop, p);
  return Conclude(curl_easy_perform(curl.handle.get()), p, redirect_to);
}

// The redirect a finished hop asks for, checked; "" when there is none to follow.
core::Result<std::string> NextHop(const Request& req, Request& hop, int redirects, const Response& response,
                                  std::string next) {
  if (next.empty()) {
    if (req.follow_redirects && IsRedirectStatus(response.status) && redirects >= kMaxRedirects) {
      return core::Fail(core::ErrorKind::kProtocol, fmt::format("{} \"{}\": stopped after {} redirects",
                                                                MethodWord(req.method), req.url, kMaxRedirects));
    }
    return std::string();
  }
  if (!RedirectAllowed(hop.url, next)) {
    return core::Fail(core::ErrorKind::kProtocol, fmt::format("{} \"{}\": redirect to {:?} refused",
                                                              MethodWord(req.method), req.url, next));
  }
  // 303 always, and 301/302 after a POST, continue as a GET without a body (as browsers do).
  if (response.status == 303 || ((response.status == 301 || response.status == 302) && hop.method == "POST")) {
    hop.method = "GET";
    hop.body.clear();
  }
  return next;
}

// When a request must have ended, counting from now: the sooner of its timeout and its deadline.
std::optional<SteadyClock::time_point> DeadlineOf(const Request& req) {
  std::optional<SteadyClock::time_point> deadline;
  if (req.timeout.count() > 0) deadline = SteadyClock::now() + req.timeout;
  if (req.deadline != SteadyClock::time_point{}) deadline = deadline ? std::min(*deadline, req.deadline) : req.deadline;
  return deadline;
}

core::Result<Response> Perform(const ClientOptions& options, Client::Shared& shared, const Request& req, const StreamHandlers* handlers,
                               bool keep_body, std::stop_token stop) {
  const auto deadline = DeadlineOf(req);

  Request hop = req;
  for (int redirects = 0;; ++redirects) {
    std::string next;
    auto response = TRY(PerformOnce(options, shared, hop, handlers, keep_body, req.follow_redirects && redirects < kMaxRedirects,
                                    deadline, next, stop));
    auto target = TRY(NextHop(req, hop, redirects, response, std::move(next)));
    if (target.empty()) return response;
    hop.url = std::move(target);
  }
}

// A transfer of a batch, hop after hop.
struct Active {
  BatchJob job;
  Request hop;
  int redirects = 0;
  std::optional<SteadyClock::time_point> deadline;
  std::unique_ptr<Prepared> prepared;
  std::unique_ptr<CURL, CurlDeleter> handle;
};

}  // namespace

core::Status Client::StreamMany(const std::function<BatchPull(BatchJob& job)>& next, const BatchOptions& options,
                                std::stop_token stop) const {
  GlobalInit();
  BatchEngine engine = shared_->TakeEngine();
  if (!engine.multi) return core::Fail(core::ErrorKind::kUnavailable, "create HTTP batch failed");
  CURLM* m = engine.multi.get();
  const long streams = std::max(1, options.streams);
  curl_multi_setopt(m, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
  curl_multi_setopt(m, CURLMOPT_MAX_CONCURRENT_STREAMS, streams);
  Protocol protocol = Protocol::kUnknown;
  const auto open_up = [&](Protocol known) {
    protocol = known;
    const int connections = known == Protocol::kUnknown       ? 1  // until the first answer tells the protocol
                            : known == Protocol::kMultiplexed ? options.connections
                                                              : options.http1_transfers;
    curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, long(std::max(1, connections)));
  };
  open_up(Protocol::kUnknown);
  // Transfers under way at once: one until the protocol is known.
  const auto room = [&] {
    return protocol == Protocol::kUnknown       ? size_t(1)
           : protocol == Protocol::kMultiplexed ? size_t(streams)
                                                : size_t(std::max(1, options.http1_transfers));
  };
  bool first_job = true;

  std::map<CURL*, std::unique_ptr<Active>> active;
  std::vector<std::unique_ptr<CURL, CurlDeleter>> spare;
  // Takes a transfer's handle out of the batch, ready for another hop or another job.
  const auto detach = [&](std::map<CURL*, std::unique_ptr<Active>>::iterator it) {
    std::unique_ptr<Active> a = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(m, a->handle.get());
    curl_easy_reset(a->handle.get());
    return a;
  };
  const auto report = [](Active& a, core::Result<Response> result) {
    a.prepared.reset();
    if (a.job.done) a.job.done(std::move(result));
  };
  const auto finish = [&](std::map<CURL*, std::unique_ptr<Active>>::iterator it, core::Result<Response> result) {
    auto a = detach(it);
    spare.push_back(std::move(a->handle));
    report(*a, std::move(result));
  };
  // Puts the current hop of a transfer on a handle and into the batch, or ends the job at once.
  const auto launch = [&](std::unique_ptr<Active> a) {
    if (stop.stop_requested()) return report(*a, core::Fail(core::Cancelled()));
    auto left = TimeLeft(a->hop, a->deadline);
    if (!left) return report(*a, core::Fail(std::move(left).error()));
    if (!a->handle && !spare.empty()) {
      a->handle = std::move(spare.back());
      spare.pop_back();
    }
    if (!a->handle) a->handle = shared_->Fresh();
    if (!a->handle) return report(*a, core::Fail(core::ErrorKind::kUnavailable, "create HTTP handle failed"));
    CURL* c = a->handle.get();
    a->prepared = std::make_unique<Prepared>();
    Prepare(options_, c, a->hop, &a->job.handlers, false,
            a->job.request.follow_redirects && a->redirects < kMaxRedirects, *left, stop, *a->prepared);
    // Over HTTP/2 a new stream waits for a connection that can carry it rather than opening one more.
    // (Over HTTP/1.1 it must not: a connection the server closes after each answer would hold the
    // others back until it ends.)
    if (protocol == Protocol::kMultiplexed) {
      curl_easy_setopt(c, CURLOPT_PIPEWAIT, 1L);
      // HTTP/2 ends a body with its stream. Told the length, libcurl would end the transfer at the last
      // byte, before the stream's end arrives, and reset that stream: a reset for every file, which a
      // content network takes for an attack (a "rapid reset") and answers by closing the connection.
      // The length is still checked by the handlers and by HTTP/2 itself.
      curl_easy_setopt(c, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    }
    if (curl_multi_add_handle(m, c) != CURLM_OK) {
      return report(*a, core::Fail(core::ErrorKind::kUnavailable, "start HTTP transfer failed"));
    }
    active.emplace(c, std::move(a));
  };

  // The first answer tells whether the host multiplexes; from then on the batch opens up.
  const auto learn = [&](CURL* c) {
    long version = 0;
    if (protocol != Protocol::kUnknown || curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
        version == 0) {
      return;
    }
    open_up(version >= CURL_HTTP_VERSION_2_0 ? Protocol::kMultiplexed : Protocol::kOnePerConnection);
    char* url = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &url);
    engine.origin = url ? Origin(url) : std::string();
    engine.protocol = engine.origin.empty() ? Protocol::kUnknown : protocol;
  };

  // A stop wakes the batch at once; gone before the engine is handed back or closed.
  std::optional<std::stop_callback<std::function<void()>>> wake;
  wake.emplace(stop, [m] { curl_multi_wakeup(m); });
  bool ended = false;
  for (;;) {
    if (stop.stop_requested()) {
      while (!active.empty()) finish(active.begin(), core::Fail(core::Cancelled()));
      return core::Fail(core::Cancelled());
    }
    bool later = false;
    while (!ended && !later && active.size() < room() && !stop.stop_requested()) {
      BatchJob job;
      switch (next(job)) {
        case BatchPull::kEnd:
          ended = true;
          break;
        case BatchPull::kLater:
          later = true;
          break;
        case BatchPull::kJob: {
          auto a = std::make_unique<Active>();
          a->hop = job.request;
          a->deadline = DeadlineOf(job.request);
          // A host the engine's last batch already talked to need not be asked again.
          if (std::exchange(first_job, false) && engine.protocol != Protocol::kUnknown &&
              Origin(job.request.url) == engine.origin) {
            open_up(engine.protocol);
          }
          a->job = std::move(job);
          launch(std::move(a));
          break;
        }
      }
    }
    if (stop.stop_requested()) continue;
    if (ended && active.empty()) {
      wake.reset();
      shared_->GiveEngine(std::move(engine));
      return core::Ok();
    }

    int running = 0;
    curl_multi_perform(m, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active.find(msg->easy_handle);
      if (it == active.end()) continue;
      learn(msg->easy_handle);
      std::string redirect_to;
      auto result = Conclude(msg->data.result, *it->second->prepared, redirect_to);
      if (!result) {
        finish(it, std::move(result));
        continue;
      }
      Active& a = *it->second;
      auto target = NextHop(a.job.request, a.hop, a.redirects, *result, std::move(redirect_to));
      if (!target) {
        finish(it, core::Fail(std::move(target).error()));
      } else if (target->empty()) {
        finish(it, std::move(result));
      } else {
        auto again = detach(it);
        again->hop.url = std::move(*target);
        ++again->redirects;
        launch(std::move(again));
      }
    }
    if (protocol == Protocol::kUnknown) {
      for (const auto& entry : active) learn(entry.first);
    }
    if (!active.empty() || later) curl_multi_poll(m, nullptr, 0, active.empty() ? 20 : 100, nullptr);
  }
}

bool RedirectAllowed(std::string_view from, std::string_view to) {
  const auto a = SplitURL(from);
  const auto b = SplitURL(to);
  if (!a || !b || a->host != b->host) return false;
  if (b->scheme == "https") return true;
  return b->scheme == "http" && a->scheme == "http";
}

void Headers::Add(std::string_view name, std::string_view value) { items_.emplace_back(Lower(name), std::string(value)); }

void Headers::Set(std::string_view name, std::string_view value) {
  const std::string key = Lower(name);
  std::erase_if(items_, [&](const auto& p) { return p.first == key; });
  items_.emplace_back(key, std::string(value));
}

std::string Headers::Get(std::string_view name) const {
  const std::string key = Lower(name);
  for (const auto& [k, v] : items_) {
    if (k == key) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  const std::string key = Lower(name);
  return std::any_of(items_.begin(), items_.end(), [&](const auto& p) { return p.first == key; });
}

std::string MethodWord(std::string_view method) {
  std::string m = Lower(method.empty() ? "GET" : method);
  m[0] = char(std::toupper(static_cast<unsigned char>(m[0])));
  return m;
}

Client::Client(ClientOptions options) : options_(std::move(options)), shared_(std::make_shared<Shared>()) {}

core::Result<Response> Client::Do(const Request& request, std::stop_token stop) const {
  return Perform(options_, *shared_, request, nullptr, true, stop);
}

core::Result<Response> Client::Stream(const Request& request, const StreamHandlers& handlers,
                                      std::stop_token stop) const {
  return Perform(options_, *shared_, request, &handlers, false, stop);
}

}  // namespace http
