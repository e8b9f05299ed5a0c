#include "http/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "core/strings.h"
#include "core/cancel.h"

namespace http {
namespace {

using core::Lower;
using core::Trim;

struct GlobalInit {
  GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  const StreamHandlers* handlers = nullptr;
  std::stop_token stop;
  Response response;
  bool keep_body = false;
  bool headers_done = false;
  std::optional<core::Error> handler_error;
  long status_of_block = 0;

  bool FinishHeaders(CURL* curl) {
    if (headers_done) return true;
    headers_done = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    response.status = int(code);
    if (handlers && handlers->on_headers) {
      if (auto st = handlers->on_headers(response.status, response.headers); !st) {
        handler_error = st.error();
        return false;
      }
    }
    return true;
  }
  CURL* curl = nullptr;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (redirect or 100-continue): start its headers afresh.
    t->response.headers = Headers();
    t->headers_done = false;
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop.stop_requested()) return 0;
  if (!t->FinishHeaders(t->curl)) return 0;
  std::string_view chunk(data, size * n);
  if (t->keep_body) t->response.body.append(chunk);
  if (t->handlers && t->handlers->on_body) {
    if (auto st = t->handlers->on_body(chunk); !st) {
      t->handler_error = st.error();
      return 0;
    }
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

core::Error CurlError(const Request& req, CURLcode code, const char* detail) {
  std::string text = detail && *detail ? detail : curl_easy_strerror(code);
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

core::Result<Response> Perform(const ClientOptions& options, const Request& req, const StreamHandlers* handlers,
                               bool keep_body, std::stop_token stop) {
  static GlobalInit init;
  if (stop.stop_requested()) return core::Fail(core::Cancelled());
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return core::Fail(core::ErrorKind::kUnavailable, "create HTTP handle failed");
  CURL* c = curl.get();
  Transfer t;
  t.handlers = handlers;
  t.stop = stop;
  t.keep_body = keep_body;
  t.curl = c;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // gzip/deflate handled transparently
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
  if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (!options.proxy.empty()) curl_easy_setopt(c, CURLOPT_PROXY, options.proxy.c_str());
  if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(req.timeout.count()));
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

  std::unique_ptr<curl_slist, SlistDeleter> list;
  bool has_expect = false, has_content_type = false;
  for (const auto& [name, value] : req.headers.All()) {
    has_expect |= name == "expect";
    has_content_type |= name == "content-type";
    list.reset(curl_slist_append(list.release(), fmt::format("{}: {}", name, value).c_str()));
  }
  if (!has_expect) list.reset(curl_slist_append(list.release(), "Expect:"));
  if (!has_content_type && !req.body.empty()) list.reset(curl_slist_append(list.release(), "Content-Type:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    t.FinishHeaders(c);  // a body-less response
    if (t.handler_error) return core::Fail(*t.handler_error);
    char* eff = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
    if (eff) t.response.effective_url = eff;
    return std::move(t.response);
  }
  if (t.handler_error) return core::Fail(*t.handler_error);
  if (stop.stop_requested()) return core::Fail(core::Cancelled());
  return core::Fail(CurlError(req, rc, errbuf));
}

}  // namespace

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

Client::Client(ClientOptions options) : options_(std::move(options)) {}

core::Result<Response> Client::Do(const Request& request, std::stop_token stop) const {
  return Perform(options_, request, nullptr, true, stop);
}

core::Result<Response> Client::Stream(const Request& request, const StreamHandlers& handlers,
                                      std::stop_token stop) const {
  return Perform(options_, request, &handlers, false, stop);
}

}  // namespace http
