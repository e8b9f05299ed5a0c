/*
 * Turns error responses of the service into errors with a readable text. Decoding starts from what
 * the status and headers give, then lets the fields of a well-formed JSON body replace them, and
 * turns to the older detail member when the body brings no message of its own. The resulting
 * error, like the one for mismatched contracts, converts to a core::Error whose code lets callers
 * tell the cases apart.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/api.h"
#include "core/strings.h"

namespace api {
namespace {

using core::Trim;

// A member that must be a string when present; null and absent read as "".
bool StringMember(const core::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // Leaves out as it was, so a caller that wants "" here must pass an empty string.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Writes one element of a "loc" list as path text: strings without quotes, objects and arrays as
// compact JSON.
std::string PartText(const core::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) return fmt::format("{}", v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "<nil>";
  return v.dump();
}

// Texts stay empty, and detail stays null, for members the body lacks. The detail is kept as JSON
// because it may be a string or a list.
struct Envelope {
  std::string code, message, request_id, details;
  core::Json detail;
};

// Decodes the error envelope; false when the body does not have its shape.
bool DecodeEnvelope(const std::string& body, Envelope& env) {
  auto parsed = core::ParseJson(body);
  if (!parsed) return false;
  const core::Json& j = *parsed;
  // A null body counts as an envelope without content, so the values taken from the status stand.
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return false;
    // Returning false can leave env partly filled, so DecodeAPIError uses it only after true.
    if (!StringMember(*it, "code", env.code) || !StringMember(*it, "message", env.message)) return false;
    // Dumped as JSON, so details that are a plain string keep their quotes.
    if (auto d = it->find("details"); d != it->end() && !d->is_null()) env.details = d->dump();
  }
  if (!StringMember(j, "request_id", env.request_id)) return false;
  if (auto it = j.find("detail"); it != j.end()) env.detail = *it;
  return true;
}

}  // namespace

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    // The empty text tells DecodeAPIError that there is no phrase: a 599 ends as "API request
    // failed" unless its body brings a message.
    default: return "";
  }
}

std::string APIError::Error() const {
  // Blank fields are passed over, and the last line cannot give an empty text: a 404 with both
  // fields blank reads "API request failed with status 404".
  if (std::string m = Trim(Message); !m.empty()) return m;
  if (std::string c = Trim(Code); !c.empty()) return c;
  return fmt::format("API request failed with status {}", StatusCode);
}

core::Error APIError::ToError() const {
  // A status below 400, such as the 0 left when there was no response, is not mapped as an HTTP
  // failure and gets kOther.
  core::Error e(StatusCode >= 400 ? http::KindForStatus(StatusCode) : core::ErrorKind::kOther, Error());
  if (!Code.empty()) e.WithCode(Code);
  if (RetryAfter) e.WithRetryAfter(*RetryAfter);
  return e;
}

// Builds one text from a string or a list of entries, joining path parts with "." and entries with
// "; ". The part "body" is left out, so an entry with loc ["body", "user", "age"] and msg "too
// small", followed by one with only msg "bad", gives "user.age: too small; bad".
std::string LegacyDetailMessage(const core::Json& detail) {
  if (detail.is_string()) return Trim(detail.get<std::string>());
  if (!detail.is_array()) return "";
  // Every entry must have the validation-entry shape, as the whole list is decoded at once.
  for (const auto& entry : detail) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) return "";
    if (auto it = entry.find("loc"); it != entry.end() && !it->is_null() && !it->is_array()) return "";
    if (auto it = entry.find("msg"); it != entry.end() && !it->is_null() && !it->is_string()) return "";
  }
  std::string out;
  for (const auto& entry : detail) {
    if (entry.is_null()) continue;
    std::string msg;
    if (auto it = entry.find("msg"); it != entry.end() && it->is_string()) msg = Trim(it->get<std::string>());
    // An entry without a message is dropped even when it has a path.
    if (msg.empty()) continue;
    std::string path;
    if (auto it = entry.find("loc"); it != entry.end() && it->is_array()) {
      for (const auto& part : *it) {
        const std::string text = PartText(part);
        if (text.empty() || text == "body") continue;
        if (!path.empty()) path.push_back('.');
        path += text;
      }
    }
    if (!out.empty()) out += "; ";
    out += path.empty() ? msg : path + ": " + msg;
  }
  return out;
}

APIError DecodeAPIError(Response* response) {
  APIError e;
  // StatusCode stays 0 and Code stays empty, so ToError gives kind kOther without a code.
  if (response == nullptr) {
    e.Message = "API request failed";
    return e;
  }
  // Kept beside e.Message so that the test further down can tell whether the body brought a
  // message that says more.
  const std::string reason = Trim(StatusText(response->status));
  e.StatusCode = response->status;
  // A code for bodies that name none: a 404 gives "http.404".
  e.Code = fmt::format("http.{}", response->status);
  e.Message = reason;
  e.RequestID = Trim(response->headers.Get("X-Request-ID"));
  if (e.StatusCode == 429 || e.StatusCode == 503) {
    e.RetryAfter = http::ParseRetryAfter(response->headers.Get("retry-after"), std::chrono::system_clock::now());
  }

  // A response without a body is treated like one with an empty body, not like a failed read.
  core::Result<std::string> body = std::string();
  // The 1 MiB limit lies below the transport's 8 MiB, so ReadAll stops before the end of a cut
  // body and gets its first part without an error.
  if (response->body) body = ReadAll(*response->body, kErrorBodyLimit);
  // A failed read still returns the status, default code, request id and wait set above.
  if (!body) {
    if (e.Message.empty()) e.Message = "API request failed";
    return e;
  }
  Envelope env;
  if (DecodeEnvelope(*body, env)) {
    // Blank values in the envelope do not replace the defaults.
    if (std::string c = Trim(env.code); !c.empty()) e.Code = c;
    if (std::string m = Trim(env.message); !m.empty()) e.Message = m;
    e.Details = env.details;
    if (std::string r = Trim(env.request_id); !r.empty()) e.RequestID = r;
    // The detail is used only when the message is still the reason phrase, or blank. A 422 whose
    // body has just a detail list holds "Unprocessable Entity" here and takes the list's text
    // instead.
    if (Trim(e.Message).empty() || e.Message == reason) {
      if (std::string legacy = LegacyDetailMessage(env.detail); !legacy.empty()) e.Message = legacy;
    }
  }
  // Ensures that a message is set whatever the body held, after the other sources have had their
  // turn.
  if (Trim(e.Message).empty()) e.Message = "API request failed";
  return e;
}

std::string CompatibilityError::Error() const {
  constexpr std::string_view kText = "launcher is incompatible with the current Tavrolin API";
  if (Problems.empty()) return std::string(kText);
  // Keeps the problems in their given order, as in "...: auth contract is missing; errors contract
  // is missing".
  return fmt::format("{}: {}", kText, fmt::join(Problems, "; "));
}

core::Error CompatibilityError::ToError() const {
  core::Error e(core::ErrorKind::kProtocol, Error());
  // CompatibilityGate::Ensure looks for this code; without it a mismatch would be kept for 5
  // seconds instead of 300.
  e.WithCode(std::string(kIncompatibleCode));
  return e;
}

}  // namespace api
