// Signed launcher releases: the channel from the capability document, the signed release document,
// the rules for what a release may name, the release trust state and the update check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "buildconfig/settings.h"
#include "buildconfig/version.h"
#include "core/encoding.h"
#include "core/fileio.h"
#include "core/fd.h"
#include "core/random.h"
#include "core/sha256.h"
#include "core/strings.h"
#include "install/canonical.h"
#include "launcherlog/launcherlog.h"
#include "trust/trust.h"
#include "updater/detail/internal.h"
#include "updater/updater.h"

namespace updater {
namespace fs = std::filesystem;
using core::Fail;

namespace {

// Passed to ReadBody as the bound for the release document, in bytes. The signed payload travels
// inside it as base64url, which turns 3 bytes into 4 characters, so the payload itself has to stay
// under 48 KiB.
constexpr size_t kReleaseBodyLimit = 65536;

constexpr size_t kCapabilityBodyLimit = 131072;

// An empty string is not a number here. ParseVersion relies on that to reject "1..2" and "1.",
// while SplitURL, where an empty port is allowed, tests for emptiness before calling. Signs and
// spaces fail too.
bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Accepts both spellings of base64url: the form without padding is tried first, then the padded
// one, whose error is what the caller sees when neither fits. Surrounding white space is dropped,
// and a blank value is an error rather than an empty payload or signature.
core::Result<std::string> DecodeBase64URL(std::string_view value) {
  const std::string text = core::Trim(value);
  if (text.empty()) return Fail(core::ErrorKind::kInvalidArgument, "base64url value is empty");
  if (auto raw = core::Base64Decode(text, core::Base64::kURLRaw)) return std::move(*raw);
  return core::Base64Decode(text, core::Base64::kURL);
}

// The parts of an absolute URL the release rules look at.
struct URLParts {
  std::string scheme;
  std::string userinfo;
  bool has_userinfo = false;
  std::string host;
  // Digits as written, without the colon. Empty both for "host" and for "host:"; no default is
  // filled in from the scheme.
  std::string port;
  // Starts with its slash, or is empty when nothing follows the authority. Percent escapes and dot
  // segments are left as they came.
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
};

std::optional<URLParts> SplitURL(std::string_view url) {
  // Read as unsigned char so that bytes from 0x80 up do not turn negative on platforms with a
  // signed char and fall under the 0x20 test.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  URLParts p;
  p.scheme = core::Lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  // The fragment goes first because a '?' after '#' belongs to it: "a#b?c" has a fragment and no
  // query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    p.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    p.has_query = true;
    rest = rest.substr(0, q);
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  p.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    p.has_userinfo = true;
    p.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  // A bracketed IPv6 address contains colons of its own, so it is handled before the search for a
  // port: "[::1]:8080" gives host "::1", without the brackets, and port "8080". After the bracket
  // nothing but a port may follow.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = authority.substr(1, close - 1);
    authority = authority.substr(close + 1);
    if (!authority.empty()) {
      if (authority.front() != ':') return std::nullopt;
      p.port = authority.substr(1);
    }
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    p.host = authority.substr(0, c);
    p.port = authority.substr(c + 1);
  } else {
    p.host = authority;
  }
  if (!p.port.empty() && !IsDigits(p.port)) return std::nullopt;
  return p;
}

std::string NowText(core::SystemTime t) { return core::FormatRFC3339(t); }

}  // namespace

// --- versions ---

core::Result<Version> ParseVersion(std::string_view text) {
  // The rules are two to four parts separated by dots, each a decimal number that fits 32 bits.
  // "1.4.0" becomes {1, 4, 0}; "7", "v1.2", "1.2-beta" and "1.2.3.4.5" are refused. The error
  // quotes the text as given, before trimming.
  const std::string t = core::Trim(text);
  auto bad = [&] {
    return Fail(core::ErrorKind::kInvalidArgument,
                fmt::format("invalid numeric launcher version: {}", launcherlog::Quote(text)));
  };
  Version v;
  size_t start = 0;
  while (true) {
    const auto dot = t.find('.', start);
    // A view into the trimmed copy, which outlives the loop. For "1.20" the first round takes "1"
    // and moves start to 2; the second finds no dot, takes "20" and ends. A trailing dot yields
    // one more, empty part, which IsDigits refuses.
    const std::string_view part = std::string_view(t).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!IsDigits(part)) return bad();
    uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // With signs and letters already excluded, what remains to catch is overflow: 4294967296 does
    // not fit and is refused instead of wrapping to 0.
    if (ec != std::errc() || ptr != part.data() + part.size()) return bad();
    v.parts.push_back(value);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (v.parts.size() < 2 || v.parts.size() > 4) return bad();
  return v;
}

// Returns -1, 0 or 1. Parts are compared as numbers from the left and missing ones count as zero,
// so 1.10 is above 1.9, 1.2 equals 1.2.0, and 1.2 is below 1.2.0.1.
int CompareVersions(const Version& a, const Version& b) {
  const size_t n = std::max(a.parts.size(), b.parts.size());
  for (size_t i = 0; i < n; ++i) {
    const uint32_t x = i < a.parts.size() ? a.parts[i] : 0;
    const uint32_t y = i < b.parts.size() ? b.parts[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// --- release rules ---

std::string URLHost(std::string_view url) {
  // Text that cannot be split gives an empty host, the same as a URL without one. Two empty
  // results compare equal, so a caller matching hosts has to rule out the empty string first, as
  // judgeRelease does.
  auto p = SplitURL(core::Trim(url));
  return p ? p->host : std::string();
}

std::string ResolveVersionURL(std::string_view api_base, std::string_view version_url) {
  // An absolute address is returned untouched, whatever host it names; judgeRelease checks host
  // and scheme on the result before requesting it.
  if (version_url.starts_with("http://") || version_url.starts_with("https://")) return std::string(version_url);
  std::string base(api_base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!version_url.starts_with("/")) base += "/";
  return base + std::string(version_url);
}

// Checks a release and also normalises it: channel and sha256 are trimmed and lowercased in place,
// and later comparisons and the trust state use those forms. DecodeAndVerifyRelease calls it once
// the signature has been verified. After an error the release may be partly normalised and must
// not be used.
core::Status ValidateRelease(Release& r, std::string_view expected_channel, std::string_view content_host,
                             std::string_view dev_origin) {
  if (r.schemaVersion != 1) {
    return Fail(core::ErrorKind::kProtocol, fmt::format("unsupported launcher release schema version: {}", r.schemaVersion));
  }
  if (r.kind != kReleaseKind) {
    return Fail(core::ErrorKind::kProtocol, fmt::format("unexpected launcher release kind: {}", launcherlog::Quote(r.kind)));
  }
  r.channel = core::Lower(core::Trim(r.channel));
  const std::string expected = core::Lower(core::Trim(expected_channel));
  if (r.channel != expected) {
    return Fail(core::ErrorKind::kProtocol,
                fmt::format("launcher release channel mismatch: expected {}, got {}", expected, r.channel));
  }
  // Parsed here for the check alone; the text stays in the release, and judgeRelease and Check
  // parse it again to compare it with the running version.
  RETURN_IF_ERROR(ParseVersion(r.version));
  if (r.sequence == 0) return Fail(core::ErrorKind::kProtocol, "launcher release sequence must be greater than zero");
  if (auto t = core::ParseRFC3339(r.publishedAt); !t) {
    return Fail(core::Error::Wrap("launcher release publishedAt is invalid", t.error(), core::ErrorKind::kProtocol));
  }
  auto url = SplitURL(core::Trim(r.url));
  // A development build may also name the exact origin of its own (loopback) content network.
  const auto dev = dev_origin.empty() ? std::nullopt : SplitURL(dev_origin);
  const bool dev_match = url && dev && url->scheme == dev->scheme && !url->host.empty() &&
                         core::Lower(url->host) == core::Lower(dev->host) && url->port == dev->port;
  // Also guards the pointer: beyond this return url holds a value, since a development match
  // already requires one. The checks below dereference it without asking again.
  if (!dev_match &&
      (!url || url->scheme != "https" || url->host.empty() || core::Lower(url->host) != core::Lower(content_host))) {
    return Fail(core::ErrorKind::kProtocol, fmt::format("launcher release URL must use https://{}", content_host));
  }
  if (url->has_userinfo || url->has_fragment || url->has_query) {
    return Fail(core::ErrorKind::kProtocol, "launcher release URL contains forbidden components");
  }
  if (!dev_match && !url->port.empty() && url->port != "443") {
    return Fail(core::ErrorKind::kProtocol, "launcher release URL must use the default HTTPS port");
  }
  // The closing slash matters: without it "/launcher-old/file" would pass as well.
  if (!url->path.starts_with("/launcher/")) {
    return Fail(core::ErrorKind::kProtocol, "launcher release URL must be under /launcher/");
  }
  r.sha256 = core::Lower(core::Trim(r.sha256));
  // 64 hexadecimal characters are the 32 bytes of a SHA-256. The length is tested separately
  // because a shorter string can be valid hexadecimal too.
  if (r.sha256.size() != 64 || !core::HexDecode(r.sha256)) {
    return Fail(core::ErrorKind::kProtocol, "launcher release sha256 is invalid");
  }
  if (r.size <= 0) return Fail(core::ErrorKind::kProtocol, "launcher release size must be greater than zero");
  return core::Ok();
}

// The document holds the release twice: as plain outer fields and as a base64url payload with an
// Ed25519 signature. The returned release is filled from the payload alone; the outer fields serve
// as a cross-check. The order is outer document, algorithm, signature, payload, release rules,
// comparison, and the first failure ends it.
core::Result<Release> DecodeAndVerifyRelease(std::string_view body, std::string_view public_key,
                                             std::string_view expected_channel, std::string_view content_host,
                                             std::string_view dev_origin) {
  auto doc = TRY(core::ParseJson(body));
  if (!doc.is_object()) return Fail(core::ErrorKind::kProtocol, "json: cannot unmarshal " + core::JsonKind(doc) + " into signed launcher release");
  RETURN_IF_ERROR(core::RejectUnknownKeys(doc, {"version", "url", "sha256", "size", "channel", "sequence", "published_at",
                                                "signed_payload", "signature", "signature_algorithm"}));
  std::string version, url, sha256, channel, published_at, payload_text, signature_text, algorithm;
  int64_t size = 0;
  uint64_t sequence = 0;
  RETURN_IF_ERROR(core::ReadString(doc, "version", version));
  RETURN_IF_ERROR(core::ReadString(doc, "url", url));
  RETURN_IF_ERROR(core::ReadString(doc, "sha256", sha256));
  RETURN_IF_ERROR(core::ReadInt64(doc, "size", size));
  RETURN_IF_ERROR(core::ReadString(doc, "channel", channel));
  RETURN_IF_ERROR(core::ReadUint64(doc, "sequence", sequence));
  RETURN_IF_ERROR(core::ReadString(doc, "published_at", published_at));
  RETURN_IF_ERROR(core::ReadString(doc, "signed_payload", payload_text));
  RETURN_IF_ERROR(core::ReadString(doc, "signature", signature_text));
  RETURN_IF_ERROR(core::ReadString(doc, "signature_algorithm", algorithm));

  if (core::Lower(core::Trim(algorithm)) != "ed25519") {
    return Fail(core::ErrorKind::kIntegrity, "unsupported launcher release signature algorithm");
  }
  auto payload = TRY_WRAP(DecodeBase64URL(payload_text), "decode signed launcher release payload");
  auto signature = TRY_WRAP(DecodeBase64URL(signature_text), "decode launcher release signature");
  // The signature covers the decoded payload bytes exactly as received, so it is verified before
  // they are parsed. Parsing and writing the JSON out again could change spacing or key order and
  // break the match.
  RETURN_IF_ERROR(trust::VerifyWithKey(public_key, payload, signature));

  auto decoded = core::ParseJson(payload);
  if (!decoded) return core::FailWrap("decode signed launcher release", decoded.error());
  const core::Json& p = *decoded;
  Release r;
  // Gathered in a lambda so that each early return inside it comes out in one place and gets the
  // same "decode signed launcher release" prefix.
  auto read = [&]() -> core::Status {
    if (!p.is_object()) return Fail("json: cannot unmarshal " + core::JsonKind(p) + " into launcher release");
    RETURN_IF_ERROR(core::RejectUnknownKeys(
        p, {"schemaVersion", "kind", "channel", "version", "sequence", "publishedAt", "url", "sha256", "size"}));
    RETURN_IF_ERROR(core::ReadInt64(p, "schemaVersion", r.schemaVersion));
    RETURN_IF_ERROR(core::ReadString(p, "kind", r.kind));
    RETURN_IF_ERROR(core::ReadString(p, "channel", r.channel));
    RETURN_IF_ERROR(core::ReadString(p, "version", r.version));
    RETURN_IF_ERROR(core::ReadUint64(p, "sequence", r.sequence));
    RETURN_IF_ERROR(core::ReadString(p, "publishedAt", r.publishedAt));
    RETURN_IF_ERROR(core::ReadString(p, "url", r.url));
    RETURN_IF_ERROR(core::ReadString(p, "sha256", r.sha256));
    RETURN_IF_ERROR(core::ReadInt64(p, "size", r.size));
    return core::Ok();
  };
  TRY_STATUS(read(), "decode signed launcher release");
  RETURN_IF_ERROR(ValidateRelease(r, expected_channel, content_host, dev_origin));
  // The outer fields are not covered by the signature, so a document whose readable part names
  // another version, file or sequence than its payload is refused. This runs after
  // ValidateRelease, which has normalised the payload's hash and channel; version and url have to
  // match to the letter.
  if (version != r.version || url != r.url || core::Lower(sha256) != core::Lower(r.sha256) ||
      core::Lower(channel) != core::Lower(r.channel) || size != r.size || sequence != r.sequence) {
    return Fail(core::ErrorKind::kIntegrity, "launcher release compatibility fields do not match signed payload");
  }
  // Identifies the release by its signed bytes, not by the document around them: reformatting the
  // outer JSON leaves the digest alone, while any change in the payload alters it. The trust state
  // and the failure records compare this value.
  r.digest = core::Sha256Hex(payload);
  return r;
}

core::Json ToJson(const CheckResult& r) {
  core::Json j = core::Json::object();
  // These three fields are present in each result. The ones below are written only when they
  // differ from empty, zero or false, so a reader has to take a missing key as that default.
  j["current_version"] = r.CurrentVersion;
  j["latest_version"] = r.LatestVersion;
  j["update_available"] = r.UpdateAvailable;
  if (!r.URL.empty()) j["url"] = r.URL;
  if (!r.SHA256.empty()) j["sha256"] = r.SHA256;
  if (r.Size != 0) j["size"] = r.Size;
  if (r.Sequence != 0) j["sequence"] = r.Sequence;
  if (r.RecoveredFromRollback) j["recovered_from_rollback"] = true;
  if (!r.UpdateDeferredUntil.empty()) j["update_deferred_until"] = r.UpdateDeferredUntil;
  if (!r.ReleaseDigest.empty()) j["release_digest"] = r.ReleaseDigest;
  if (!r.Refused.empty()) j["refused"] = r.Refused;
  if (r.ManagedElsewhere) j["managed_elsewhere"] = true;
  if (r.UpdateBlocked) j["update_blocked"] = true;
  if (!r.UpdateFailure.empty()) j["update_failure"] = r.UpdateFailure;
  if (r.RollbackNotice) j["rollback_notice"] = true;
  return j;
}

// --- the service ---

Options DefaultOptions(const fs::path& root, const api::Stack& stack) {
  Options o;
  o.target_exe = root / std::string(install::kCanonicalExecutableName);
  o.state_dir = root / "launcherdata" / "misc";
  // A build without a usable key still gets a service. judgeRelease tests the key's length and
  // refuses the release then, so the launcher goes on without an update.
  if (auto key = trust::ReleasePublicKey()) o.release_public_key = *key;
  o.version = std::string(buildconfig::kLauncherVersion);
  o.content_base = std::string(buildconfig::kContentURL);
  // Opens two things in judgeRelease: version_url may use plain http, and the origin of
  // content_base is accepted for the release file itself.
  o.allow_plain_content_origin = buildconfig::kChannel == "dev";
  o.api_base = stack.BaseURL();
  o.api = stack.NewClient(std::chrono::seconds(15));
  if (auto bound = detail::DevelopmentTransferBound(buildconfig::kChannel == "dev", core::Env(detail::kDevTransferBoundVariable))) {
    o.runtime.timing.max_retry_time = *bound;
  }
  return o;
}

namespace detail {

// Reads whole seconds from 1 to 3600: "90" gives 90000 ms. Empty text, "90s", "0", "-5" and "3601"
// give nothing, and DefaultOptions then keeps the timing it had. Other builds ignore the value
// altogether.
std::optional<std::chrono::milliseconds> DevelopmentTransferBound(bool development_build, std::string_view value) {
  if (!development_build) return std::nullopt;
  const std::string text = core::Trim(value);
  int seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The comparison with the end of the text is what rejects "90s", as from_chars stops at the
  // first character it cannot use and still reports success.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 3600) {
    return std::nullopt;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace detail

Service::Service(Options options) : options_(std::move(options)) {}

// The namespace has to be spelled out: inside this member an unqualified Now would find the member
// and not the free function.
core::SystemTime Service::Now() const { return detail::Now(options_.runtime); }

// Hands the response back whatever its HTTP status; the callers judge that, since a 404 is an
// answer for the release document but an error for the capabilities.
core::Result<api::Response> Service::Get(const std::string& url, std::stop_token stop) {
  if (!options_.api) return Fail(core::ErrorKind::kUnavailable, "launcher update service client is not configured");
  http::Request req;
  req.url = url;
  req.headers.Set("User-Agent", std::string(kUserAgentPrefix) + options_.version);
  return options_.api->Do(std::move(req), stop);
}

// First step of each release check: asks the API which channel this launcher follows and where
// that channel's release document is. The address is returned as sent apart from trimming,
// possibly relative; judgeRelease resolves and checks it.
core::Result<Service::Channel> Service::fetchLauncherVersionPath(std::stop_token stop) {
  std::string base = options_.api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto resp = TRY(Get(base + "/meta/capabilities", stop));
  if (resp.status != 200) {
    (void)resp.ReadBody(1024);
    return Fail(core::ErrorKind::kProtocol, fmt::format("capabilities check failed: status {}", resp.status));
  }
  auto body = TRY(resp.ReadBody(kCapabilityBodyLimit));
  auto doc = TRY(core::ParseJson(body));
  Channel c;
  if (!doc.is_object()) return Fail(core::ErrorKind::kProtocol, "json: cannot unmarshal " + core::JsonKind(doc) + " into capabilities");
  if (const core::Json* launcher = core::Member(doc, "launcher")) {
    RETURN_IF_ERROR(core::ReadString(*launcher, "version_url", c.version_url));
    RETURN_IF_ERROR(core::ReadString(*launcher, "channel", c.channel));
  } else if (doc.contains("launcher") && !doc["launcher"].is_null()) {
    // A "launcher" of the wrong type is reported as such. When the key is absent or null this
    // branch is skipped and the empty version_url below becomes the error.
    return Fail(core::FieldTypeError("launcher", doc["launcher"], "struct"));
  }
  c.version_url = core::Trim(c.version_url);
  const std::string raw_channel = c.channel;
  c.channel = core::Lower(core::Trim(c.channel));
  if (c.version_url.empty()) return Fail(core::ErrorKind::kProtocol, "launcher version_url is empty");
  // The name is already lowercased here. It becomes the channel the signed release must carry and
  // the key of its entry in the trust state.
  if (c.channel != "stable" && c.channel != "beta") {
    return Fail(core::ErrorKind::kProtocol, fmt::format("launcher channel is invalid: {}", launcherlog::Quote(c.channel)));
  }
  launcherlog::Infof(kComponent, "launcher capabilities loaded channel={} version_path={}", c.channel, c.version_url);
  return c;
}

// Has three outcomes: the body, an empty optional for a 404, or an error. The middle one lets
// judgeRelease report a channel without a release, which Check treats as no update and not as a
// failure.
core::Result<std::optional<std::string>> Service::fetchReleaseDocument(const std::string& url, std::stop_token stop) {
  auto resp = TRY(Get(url, stop));
  if (resp.status == 404) {
    (void)resp.ReadBody(1024);
    return std::optional<std::string>();
  }
  if (resp.status != 200) {
    (void)resp.ReadBody(1024);
    return Fail(core::ErrorKind::kProtocol, fmt::format("update check failed: status {}", resp.status));
  }
  return std::optional<std::string>(TRY(resp.ReadBody(kReleaseBodyLimit)));
}

namespace {

// The trust state's entry for one channel: the release last accepted on it.
struct TrustEntry {
  uint64_t sequence = 0;
  // The SHA-256 of the signed payload in hexadecimal, comparable with Release::digest; it is not
  // the hash of the executable.
  std::string payload;
};

// The trust state keeps one entry per channel under "channels"; a state written before that has
// only the top-level entry, which belongs to its own channel.
core::Result<std::optional<TrustEntry>> TrustFor(const core::Json& doc, const std::string& channel) {
  if (!doc.is_object()) return Fail("json: cannot unmarshal " + core::JsonKind(doc) + " into trust state");
  const core::Json* entry = &doc;
  // Once "channels" exists it alone decides. A channel missing from it has accepted nothing yet,
  // even if the top-level fields hold a release, because those describe whichever channel was
  // committed last.
  if (const core::Json* channels = core::Member(doc, "channels")) {
    if (!channels->is_object()) return Fail(core::FieldTypeError("channels", *channels, "map"));
    entry = core::Member(*channels, channel);
    if (!entry) return std::optional<TrustEntry>();
    if (!entry->is_object()) return Fail(core::FieldTypeError("channels." + channel, *entry, "struct"));
  } else {
    // A state with just the top-level entry is taken as stable when it names no channel. For
    // another channel the entry does not apply: sequence 40 on stable puts no limit on beta.
    std::string own = "stable";
    RETURN_IF_ERROR(core::ReadString(doc, "channel", own));
    if (core::Lower(core::Trim(own)) != channel) return std::optional<TrustEntry>();
  }
  TrustEntry e;
  RETURN_IF_ERROR(core::ReadUint64(*entry, "sequence", e.sequence));
  RETURN_IF_ERROR(core::ReadString(*entry, "payloadSha256", e.payload));
  return std::optional<TrustEntry>(std::move(e));
}

// Whether the release may follow the one last accepted on its channel (none: `doc` is null).
core::Status CheckReleaseTrust(const core::Json* doc, const Release& release) {
  if (!doc) return core::Ok();
  auto entry = TrustFor(*doc, release.channel);
  if (!entry) return core::FailWrap("decode launcher release trust state", entry.error());
  if (!*entry) return core::Ok();  // nothing accepted on this channel yet
  const auto& [sequence, payload] = **entry;
  // An entry that exists but lacks its sequence or digest is an error and not the same as no
  // entry; reading it as nothing accepted would let any sequence through.
  if (sequence == 0 || core::Trim(payload).empty()) {
    return Fail(core::ErrorKind::kIntegrity, "launcher release trust state is invalid");
  }
  if (release.sequence < sequence) {
    return Fail(core::ErrorKind::kIntegrity,
                fmt::format("launcher release downgrade refused: candidate sequence {} is below trusted sequence {}",
                            release.sequence, sequence));
  }
  // With sequence 12 stored, 11 is refused above, 13 passes, and 12 passes only with the same
  // digest. The equal case has to pass because the release already installed is checked again each
  // time; a second payload under the same number is a conflict.
  if (release.sequence == sequence && core::Lower(core::Trim(payload)) != core::Lower(release.digest)) {
    return Fail(core::ErrorKind::kIntegrity, fmt::format("launcher release replay conflict at sequence {}", sequence));
  }
  return core::Ok();
}

}  // namespace

// The trust state as stored, or nothing when no release has been accepted yet.
core::Result<std::optional<core::Json>> Service::loadReleaseTrust() {
  if (options_.state_dir.empty()) return Fail(core::ErrorKind::kInvalidArgument, "launcher release trust state directory is empty");
  RETURN_IF_ERROR(core::MakeDirs(options_.state_dir, 0755));
  auto text = core::ReadFile(options_.state_dir / std::string(kTrustStateFile));
  if (!text) {
    // A missing file is the one case that means nothing was accepted. Other read errors and broken
    // JSON are returned, since treating them as an empty state would drop the sequence limit.
    if (text.error().IsErrno(ENOENT)) return std::optional<core::Json>();
    return core::FailWrap("read launcher release trust state", text.error());
  }
  auto doc = core::ParseJson(*text);
  if (!doc) return core::FailWrap("decode launcher release trust state", doc.error());
  return std::optional<core::Json>(std::move(*doc));
}

// Reads and compares without recording anything, so looking at a release does not raise the limit;
// commitReleaseTrust does that.
core::Status Service::validateReleaseTrust(const Release& release) {
  const auto doc = TRY(loadReleaseTrust());
  return CheckReleaseTrust(doc ? &*doc : nullptr, release);
}

// Loads the state and checks the release again instead of relying on an earlier
// validateReleaseTrust, as the file may have changed in between and the new state is built from
// what it holds now.
core::Status Service::commitReleaseTrust(const Release& release) {
  const auto doc = TRY(loadReleaseTrust());
  RETURN_IF_ERROR(CheckReleaseTrust(doc ? &*doc : nullptr, release));
  const fs::path file = options_.state_dir / std::string(kTrustStateFile);
  // The other channels' entries stay; a state from before the per-channel entries keeps its one
  // entry under its own channel.
  core::Json channels = core::Json::object();
  if (doc && doc->is_object()) {
    if (const core::Json* known = core::Member(*doc, "channels"); known && known->is_object()) {
      // Start from the stored entries, so that committing a beta release leaves the stable one as
      // it was.
      channels = *known;
    } else if (core::Member(*doc, "sequence")) {
      std::string own = "stable";
      (void)core::ReadString(*doc, "channel", own);
      core::Json old = *doc;
      // These two keys describe the whole document; inside the map the channel is the key. If the
      // old entry belongs to the channel being committed, the assignment below replaces it.
      old.erase("schemaVersion");
      old.erase("channel");
      channels[core::Lower(core::Trim(own))] = std::move(old);
    }
  }
  const std::string now = NowText(Now());
  channels[release.channel] = {{"version", release.version},
                               {"sequence", release.sequence},
                               {"payloadSha256", release.digest},
                               {"artifactSha256", release.sha256},
                               {"recordedAt", now}};
  // The top level repeats the release just committed in the layout used before the per-channel
  // entries. TrustFor ignores these fields once "channels" is present, which it is in each state
  // written here.
  core::Json state = core::Json::object();
  state["schemaVersion"] = 1;
  state["channel"] = release.channel;
  state["version"] = release.version;
  state["sequence"] = release.sequence;
  state["payloadSha256"] = release.digest;
  state["artifactSha256"] = release.sha256;
  state["recordedAt"] = now;
  state["channels"] = std::move(channels);
  // Replaced as a whole, so an interrupted write does not leave a half-written state, which
  // loadReleaseTrust would report as an error at each later check.
  return core::WriteFileAtomic(file, core::DumpIndented(state) + "\n",
                               {.temp_pattern = std::string(kTrustStateFile) + ".tmp-*", .mode = 0600});
}

// Tells two kinds of failure apart. An error result means no judgement was reached, for instance
// because a request failed; `refused` means a release or its address was found and may not be
// taken. Check turns a refusal into "no update", while resolveTrustedRelease makes it an error.
// Nothing is written to the trust state here.
core::Result<Service::Judged> Service::judgeRelease(std::stop_token stop) {
  Judged out;
  auto refuse = [&](core::Error e) -> core::Result<Judged> {
    // Moves the partly filled result out, so calling it has to be the last step: each use is a
    // return.
    out.refused = std::move(e);
    return std::move(out);
  };
  auto channel = TRY(fetchLauncherVersionPath(stop));
  out.channel = channel.channel;
  // The release document comes from the service's own hosts, over https in release builds.
  const std::string doc_url = ResolveVersionURL(options_.api_base, channel.version_url);
  const auto url = SplitURL(doc_url);
  const std::string host = url ? core::Lower(url->host) : "";
  // The empty host is excluded first because URLHost gives an empty string for a base it cannot
  // split, and the two would then match.
  const bool own_host = !host.empty() && (host == core::Lower(URLHost(options_.api_base)) ||
                                          host == core::Lower(URLHost(options_.content_base)));
  const bool scheme_ok = url && (url->scheme == "https" || (options_.allow_plain_content_origin && url->scheme == "http"));
  // A URL that could not be split has an empty host, so own_host is false and the test ends before
  // url is dereferenced. The whole check comes before the fetch, so no request goes to an address
  // it turns down.
  if (!own_host || !scheme_ok || url->has_userinfo) {
    return refuse(core::Error(core::ErrorKind::kProtocol,
                              "launcher version_url must use https on the service API or content host"));
  }
  auto body = TRY(fetchReleaseDocument(doc_url, stop));
  if (!body) {
    out.published = false;
    return out;
  }
  // Tested after the fetch, so a channel without a release is reported as that even in a build
  // without a key.
  if (options_.release_public_key.size() != trust::kPublicKeySize) {
    return refuse(core::Error(core::ErrorKind::kUnavailable, "launcher release public key is unavailable"));
  }
  auto release = DecodeAndVerifyRelease(*body, options_.release_public_key, channel.channel,
                                        URLHost(options_.content_base),
                                        options_.allow_plain_content_origin ? options_.content_base : "");
  if (!release) return refuse(std::move(release).error());
  launcherlog::Write(launcherlog::Level::kInfo, kComponent, "signed launcher release loaded",
                     {{"version", release->version},
                      {"sequence", int64_t(release->sequence)},
                      {"digest", release->digest},
                      {"url", launcherlog::SafeURL(release->url)},
                      {"sha256", release->sha256},
                      {"size", release->size}});
  out.release = std::move(*release);
  // The release is stored in the result before this check, so that a refusal from here on still
  // carries the version, sequence and digest for Check to log. Earlier refusals leave those fields
  // at their defaults.
  if (auto st = validateReleaseTrust(out.release); !st) return refuse(st.error());
  // The version floor: a release below this launcher is never taken, whatever its sequence.
  auto remote = TRY(ParseVersion(out.release.version));
  auto local = TRY(ParseVersion(options_.version));
  // Separate from the sequence rule: a higher sequence with a lower version passes the trust state
  // and is stopped here. Equal versions pass, and Check then compares the file hashes.
  if (CompareVersions(remote, local) < 0) {
    return refuse(core::Error(core::ErrorKind::kIntegrity,
                              fmt::format("signed launcher downgrade refused: remote version {} is below current {}",
                                          out.release.version, options_.version)));
  }
  return out;
}

// For callers that need a release to work with: both a refusal and an unpublished channel become
// errors, so a returned value has passed each check in judgeRelease.
core::Result<Service::Resolved> Service::resolveTrustedRelease(std::stop_token stop) {
  auto judged = TRY(judgeRelease(stop));
  if (judged.refused) return Fail(*judged.refused);
  if (!judged.published) {
    return Fail(core::ErrorKind::kNotFound,
                fmt::format("no launcher release is published on channel {}", judged.channel));
  }
  return Resolved{std::move(judged.release), judged.channel};
}

bool Service::ManagedElsewhere() const {
  if (options_.target_exe.empty()) return false;
  struct stat st{};
  // lstat looks at the link itself; stat would follow it and the symlink test below could not
  // succeed. A missing or unreadable target counts as not managed elsewhere.
  if (::lstat(options_.target_exe.c_str(), &st) != 0) return false;
  return S_ISLNK(st.st_mode) || st.st_uid != ::geteuid();
}

// Judges the published release, compares it with the executable on disk, then applies deferrals
// from earlier failures. The order matters: the hash can overrule the version comparison, and a
// deferral can withdraw the offer afterwards. With for_page set the deferral lookup may use up a
// one-time rollback notice, so other callers should pass false.
core::Result<CheckResult> Service::Check(std::stop_token stop, bool for_page) {
  const auto started = std::chrono::steady_clock::now();
  launcherlog::Write(launcherlog::Level::kInfo, kComponent, "launcher update check started",
                     {{"current_version", options_.version}, {"target_exe", options_.target_exe}});
  auto judged = judgeRelease(stop);
  if (!judged) {
    launcherlog::Errorf(kComponent, "signed launcher release check failed: {}", judged.error());
    return Fail(judged.error());
  }
  CheckResult out;
  out.CurrentVersion = core::Trim(options_.version);
  // The offer's url, sequence and digest stay unset on this path, which makes RecordFailedUpdate
  // ignore the result.
  if (judged->refused || !judged->published) {
    // Nothing to take: the player goes on with this launcher.
    out.LatestVersion = out.CurrentVersion;
    if (judged->refused) {
      out.Refused = judged->refused->Message();
      launcherlog::Write(launcherlog::Level::kWarn, kComponent, "signed launcher release refused; no update",
                         {{"channel", judged->channel},
                          {"version", judged->release.version},
                          {"release_sequence", int64_t(judged->release.sequence)},
                          {"release_digest", judged->release.digest},
                          {"error", *judged->refused},
                          {"error_kind", launcherlog::ErrorKind(*judged->refused)}});
    } else {
      launcherlog::Infof(kComponent, "no launcher release is published on channel {}", judged->channel);
    }
    return out;
  }
  const Release& release = judged->release;
  auto remote = TRY(ParseVersion(release.version));
  auto local = TRY(ParseVersion(options_.version));
  // A first answer from the versions, which stands when there is no target path or its file cannot
  // be hashed.
  out.UpdateAvailable = CompareVersions(remote, local) > 0;
  std::string canonical_sha;
  if (!options_.target_exe.empty()) {
    auto digest = core::Sha256File(options_.target_exe, stop);
    if (digest) {
      canonical_sha = digest->hex;
      // The file on disk outweighs the version number. If it already is the release, nothing is
      // offered even when the running process reports an older version; if it differs, the release
      // is offered even at an equal version, such as 1.4.0 published again with other contents.
      if (core::Lower(digest->hex) == core::Lower(release.sha256)) {
        // The release counts as accepted once it is the installed file, not when it is offered. If
        // the state cannot be written, the whole check fails.
        RETURN_IF_ERROR(commitReleaseTrust(release));
        out.CurrentVersion = release.version;
        out.UpdateAvailable = false;
      } else {
        out.UpdateAvailable = true;
      }
    } else if (!digest.error().IsErrno(ENOENT)) {
      // A failed hash does not end the check; the version comparison stands. A missing executable
      // is not logged as a problem.
      launcherlog::Warnf(kComponent, "calculate canonical launcher sha256 failed path={} error={}",
                         options_.target_exe.string(), digest.error());
    }
  }
  if (out.UpdateAvailable) {
    if (const auto deferral = failedReleaseDeferredUntil(release, for_page)) {
      // A blocked release has no end date, so the log names a newer release instead, and ToJson
      // reports update_blocked without update_deferred_until.
      launcherlog::Warnf(kComponent, "launcher update release temporarily deferred after rollback sequence={} until={}",
                         release.sequence, deferral->blocked ? std::string("a newer release") : deferral->until);
      out.UpdateAvailable = false;
      out.RecoveredFromRollback = deferral->rolled_back;
      out.UpdateDeferredUntil = deferral->until;
      out.UpdateBlocked = deferral->blocked;
      out.UpdateFailure = deferral->reason;
      out.RollbackNotice = deferral->notice;
    }
  }
  // Asked last, so the flag is set only for an update that is really on offer and not for a
  // deferred one.
  out.ManagedElsewhere = out.UpdateAvailable && ManagedElsewhere();
  // Filled in for deferred releases too: the caller can still show which release is held back, and
  // RecordFailedUpdate needs the sequence and digest.
  out.LatestVersion = release.version;
  out.URL = release.url;
  out.SHA256 = release.sha256;
  out.Size = release.size;
  out.Sequence = release.sequence;
  out.ReleaseDigest = release.digest;
  launcherlog::Write(
      launcherlog::Level::kInfo, kComponent, "signed launcher update check completed",
      {{"channel", judged->channel},
       {"current_version", out.CurrentVersion},
       {"latest_version", out.LatestVersion},
       {"release_sequence", int64_t(release.sequence)},
       {"release_digest", release.digest},
       {"update_available", out.UpdateAvailable},
       {"managed_elsewhere", out.ManagedElsewhere},
       {"remote_url", launcherlog::SafeURL(release.url)},
       {"remote_sha256", release.sha256},
       {"canonical_sha256", canonical_sha},
       {"duration_ms",
        int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count())}});
  return out;
}

core::Status Service::RecordFailedUpdate(const CheckResult& offered, const core::Error& cause) {
  // A cancelled update says nothing about the release and must not defer it. Without both sequence
  // and digest there is nothing to file the failure under, since failedReleaseDeferredUntil finds
  // its entry by that pair.
  if (cause.Is(core::ErrorKind::kCancelled) || offered.Sequence == 0 || offered.ReleaseDigest.empty()) return core::Ok();
  if (options_.state_dir.empty()) return Fail(core::ErrorKind::kInvalidArgument, "launcher update state directory is invalid");
  launcherlog::Write(launcherlog::Level::kWarn, kComponent, "launcher update failed; the release is deferred",
                     {{"version", offered.LatestVersion},
                      {"release_sequence", int64_t(offered.Sequence)},
                      {"release_digest", offered.ReleaseDigest},
                      {"error", cause},
                      {"error_kind", launcherlog::ErrorKind(cause)}});
  // The deferral takes effect through this record: the next Check finds it and withholds the
  // release for the time set by the number of failures.
  return detail::RecordReleaseFailure(options_.state_dir, offered.Sequence, offered.ReleaseDigest, offered.LatestVersion,
                                      cause.Message(), false, Now());
}

}  // namespace updater
