// The game launch session: key pair, start request, answer validation, renewal loop and end.
#include "auth/launch_session.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

#include "core/cancel.h"
#include "core/retry.h"
#include "core/encoding.h"
#include "core/strings.h"
#include "core/url.h"
#include "launcherlog/launcherlog.h"

namespace auth {
namespace {

using core::Lower;
using core::Trim;
using launcherlog::Level;

constexpr std::string_view kComponent = "minecraft-auth";
// Shared by the two rejection paths in Start, the answer that cannot be decoded and the answer
// with a bad field, so both give the caller the same text.
constexpr std::string_view kInvalidResponse = "invalid minecraft launch-session response";
// 1 << 20 is 1,048,576 bytes, the most DoGameSessionJSON asks ReadBody to take from an answer
// below status 400.
constexpr size_t kSessionBodyLimit = 1 << 20;

// The cast truncates toward zero, so 1.9 ms counts as 1; the result is negative when b lies before
// a.
int64_t MillisBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Overwrites a string's bytes before it is released.
void Wipe(std::string& s) {
  // OPENSSL_cleanse is used because a plain memset on a buffer about to be released may be
  // optimised away. It must run before clear, while size() still covers the secret.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
  s.shrink_to_fit();
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The struct has no wiping destructor, so whoever holds it must either Wipe private_b64 or move it
// on. Start does one or the other on each return after the pair exists.
struct KeyPair {
  std::string public_b64;   // SubjectPublicKeyInfo DER, URL-safe base64 without padding
  std::string private_b64;  // PKCS#8 DER, the same encoding
};

core::Error OpenSSLError(std::string step) { return core::Error(core::ErrorKind::kOther, std::move(step) + ": openssl failure"); }

// Makes a fresh Ed25519 pair and encodes both halves as text. The public DER is 44 bytes, which
// gives 59 characters without padding; the private DER is 48 bytes, which gives 64.
core::Result<KeyPair> GenerateKeyPair() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return core::Fail(core::Error::Wrap("generate minecraft launch key", OpenSSLError("keygen")));
  KeyPair out;
  {
    // A null pointer tells i2d_PUBKEY to allocate the buffer itself; the caller then owns it and
    // must release it with OPENSSL_free.
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key.get(), &der);
    if (n <= 0) return core::Fail(core::Error::Wrap("encode minecraft launch public key", OpenSSLError("i2d_PUBKEY")));
    out.public_b64 = core::Base64Encode(std::string_view(reinterpret_cast<char*>(der), size_t(n)), core::Base64::kURLRaw);
    OPENSSL_free(der);
  }
  // The PKCS#8 structure is a separate object that the Pkey owner does not release, so it needs
  // its own free.
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.get());
  if (p8 == nullptr) {
    return core::Fail(core::Error::Wrap("encode minecraft launch private key", OpenSSLError("EVP_PKEY2PKCS8")));
  }
  unsigned char* der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  // Freed before the length is checked, so the failing and the successful path both release it.
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (n <= 0) {
    return core::Fail(core::Error::Wrap("encode minecraft launch private key", OpenSSLError("i2d_PKCS8_PRIV_KEY_INFO")));
  }
  out.private_b64 = core::Base64Encode(std::string_view(reinterpret_cast<char*>(der), size_t(n)), core::Base64::kURLRaw);
  OPENSSL_clear_free(der, size_t(n));  // the DER bytes are wiped; only the text lives on
  return out;
}

// A start answer as the service sends it; a member of the wrong type makes the answer invalid.
struct StartAnswer {
  std::string status, session_id, renew_token, launch_token, minecraft_uuid, server_code, username, client_ip;
  int64_t expires_in = 0, renew_after = 0, max_lifetime = 0;
  AuthlibEndpoints endpoints;
};

// Fills the answer member by member and stops at the first read that fails. Only types are judged
// here; Start checks the values.
core::Result<StartAnswer> DecodeStartAnswer(const core::Json& j) {
  if (!j.is_object()) return core::Fail(core::ErrorKind::kProtocol, "start answer is not an object");
  StartAnswer a;
  // Each pair ties a JSON name to the address of the field it fills, so the loop writes straight
  // into the local answer, the nested endpoints included.
  for (auto [key, out] : {std::pair{"status", &a.status}, {"session_id", &a.session_id}, {"renew_token", &a.renew_token},
                          {"launch_token", &a.launch_token}, {"minecraft_uuid", &a.minecraft_uuid},
                          {"server_code", &a.server_code}, {"username", &a.username}, {"client_ip", &a.client_ip},
                          {"auth_mode", &a.endpoints.auth_mode}, {"auth_host", &a.endpoints.auth_host},
                          {"session_host", &a.endpoints.session_host}, {"services_host", &a.endpoints.services_host},
                          {"profiles_host", &a.endpoints.profiles_host}}) {
    RETURN_IF_ERROR(core::ReadString(j, key, *out));
  }
  RETURN_IF_ERROR(core::ReadInt64(j, "expires_in_seconds", a.expires_in));
  RETURN_IF_ERROR(core::ReadInt64(j, "renew_after_seconds", a.renew_after));
  RETURN_IF_ERROR(core::ReadInt64(j, "max_lifetime_seconds", a.max_lifetime));
  return a;
}

// Removes every trailing slash, not just one: "/api/authserver//" becomes "/api/authserver", and a
// string of slashes becomes empty.
std::string TrimSlashes(std::string s) {
  while (s.ends_with("/")) s.pop_back();
  return s;
}

}  // namespace

// With 300 s asked and a lifetime of 120 s the cap is 120, so the wait is 120 s. With 0 asked the
// wait is 15 s, and an unknown lifetime (0 or less) leaves the cap at a day.
std::chrono::seconds RenewInterval(int64_t renew_after_seconds, int64_t lifetime_seconds) {
  int64_t cap = kMaxRenewInterval.count();
  if (lifetime_seconds > 0) cap = std::min(cap, lifetime_seconds);
  // A lifetime of 10 s would put the cap below the 15 s minimum, and std::clamp is undefined when
  // its lower bound exceeds the upper one. Raising the cap to 15 keeps the bounds in order, and
  // the wait becomes 15 s.
  cap = std::max(cap, kMinRenewInterval.count());
  return std::chrono::seconds(std::clamp<int64_t>(renew_after_seconds, kMinRenewInterval.count(), cap));
}

std::chrono::seconds RenewBackoff(int failures_before) {
  static constexpr int kSteps[] = {2, 5, 10, 20, 30};
  if (failures_before < 0) failures_before = 0;
  // The index stops at the last step: the third failure has 2 before it and waits 10 s, while 4, 7
  // or 100 before it all give 30 s.
  return std::chrono::seconds(kSteps[std::min(failures_before, 4)]);
}

bool ValidMinecraftUUID(std::string_view text) { return core::IsGameUUID(text); }

bool ValidAuthlibConfiguration(const AuthlibEndpoints& e, std::span<const std::string_view> denied_domains) {
  // The mode is compared without regard to case or surrounding blanks, and before any endpoint is
  // parsed.
  if (Lower(Trim(e.auth_mode)) != "tavrolin_online") return false;
  const std::pair<const std::string*, std::string_view> endpoints[] = {
      {&e.auth_host, "/authserver"},
      {&e.profiles_host, "/profiles"},
      {&e.session_host, "/sessionserver"},
      {&e.services_host, "/services"},
  };
  std::string origin;
  std::string prefix;
  bool have_prefix = false;
  // Each endpoint is parsed, checked against the denied domains, compared with the origin of the
  // first one and tested for its own suffix; the first mismatch rejects the whole configuration.
  for (const auto& [value, suffix] : endpoints) {
    core::URL u;
    if (core::CheckEndpoint(Trim(*value), denied_domains, &u) != core::EndpointCheck::kOk) return false;
    // Scheme and host do not depend on case in a URL, so both are lowered before comparison; the
    // port, as part of HostPort, has to agree too.
    const std::string this_origin = Lower(u.scheme) + "://" + Lower(u.HostPort());
    if (origin.empty()) {
      origin = this_origin;
    } else if (origin != this_origin) {
      return false;
    }
    const std::string path = TrimSlashes(u.path);
    if (path.empty() || !path.ends_with(suffix)) return false;
    // What stands before the suffix is the prefix: "/api/authserver" without "/authserver" leaves
    // "/api", and a bare "/authserver" leaves an empty one.
    const std::string p = path.substr(0, path.size() - suffix.size());
    if (have_prefix) {
      if (p != prefix) return false;
    } else if (!p.empty()) {
      prefix = p;
      have_prefix = true;
    }
  }
  return true;
}

// --- requests ---

LaunchSessions::LaunchSessions(LaunchSessionOptions options) : options_(std::move(options)) {}

// The result drives RenewLoop: true means the time has passed and a renewal is due, false means
// stop was requested and the loop must end.
bool LaunchSessions::Wait(std::stop_token stop, std::chrono::seconds d) const {
  if (options_.wait) return options_.wait(std::move(stop), d);
  return core::SleepFor(stop, d);
}

std::chrono::steady_clock::time_point LaunchSessions::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

core::Status LaunchSessions::DoGameSessionJSON(std::string_view method, std::string_view path, std::string_view token,
                                               core::Json* out, int* status) const {
  // Cleared before anything can fail, so a caller that reads 0 knows that no HTTP answer arrived.
  // RenewLoop relies on this to tell a refusal from a lost connection.
  if (status) *status = 0;
  if (!options_.session_client) return core::Fail(core::ErrorKind::kUnavailable, "launch session client is not configured");
  http::Request request;
  request.method = std::string(method);
  request.url = options_.base_url + std::string(path);
  request.headers.Set("Content-Type", "application/json");
  request.headers.Set("User-Agent", "QuillStoneLauncher/" + options_.launcher_version);
  // The session's renew token authorises the request here; the player's access token is used only
  // for the start request, through access_json.
  request.headers.Set("X-Launch-Session-Token", token);
  auto response = options_.session_client->Do(std::move(request));
  if (!response) return core::Fail(std::move(response).error());
  // Set before the body is read or parsed, so a 200 whose body is unusable still reports 200 along
  // with the error.
  if (status) *status = response->status;
  if (response->status >= 400) {
    // The error is built while the body is still open, since the decoder is given the response;
    // the body is closed only afterwards.
    auto err = api::DecodeAPIError(&*response).ToError();
    if (response->body) (void)response->body->Close();
    return core::Fail(std::move(err));
  }
  auto body = response->ReadBody(kSessionBodyLimit);
  // Callers without an out pointer, such as the end requests, care only about the status. The body
  // has been read by now, but a failure in reading it does not turn their success into an error.
  if (out == nullptr) return core::Ok();
  if (!body) return core::FailWrap("decode minecraft launch-session response", std::move(body).error());
  auto json = core::ParseJson(*body);
  if (!json) return core::FailWrap("decode minecraft launch-session response", std::move(json).error());
  *out = std::move(*json);
  return core::Ok();
}

// Returns nothing on purpose of its callers' result: Start reports the mismatch it found, whether
// or not this cleanup request succeeds.
void LaunchSessions::EndInvalidSession(std::string_view session_id, std::string_view renew_token) const {
  const std::string id = Trim(session_id);
  const std::string token = Trim(renew_token);
  // The identifier is placed unescaped in the request path, so one that is not a single path piece
  // sends no request at all, and neither does a blank token.
  if (!core::IsPathPiece(id) || token.empty()) return;
  if (auto st = DoGameSessionJSON("POST", fmt::format("/minecraft/launcher/session/{}/end", id), token, nullptr); !st) {
    launcherlog::Write(Level::kWarn, kComponent, "Invalid launch session cleanup failed",
                       {{"session_id", id}, {"error_kind", launcherlog::ErrorKind(st.error())}, {"error", st.error()}});
  }
}

// --- opening ---

core::Result<std::unique_ptr<MinecraftLaunchSession>> LaunchSessions::Start(std::string_view server_code,
                                                                             std::string_view username,
                                                                             uint64_t manifest_sequence) const {
  // Trimmed copies are used from here on, for the emptiness checks, the request and the comparison
  // with the answer.
  const std::string code = Trim(server_code);
  const std::string user = Trim(username);
  if (code.empty()) return core::Fail(core::ErrorKind::kInvalidArgument, "minecraft launch server code is empty");
  if (user.empty()) return core::Fail(core::ErrorKind::kInvalidArgument, "minecraft launch username is empty");
  if (!options_.access_json) return core::Fail(core::ErrorKind::kUnavailable, "minecraft launch accounts are not configured");

  // Generated after the argument checks, so a call that is bound to fail makes no key. From here
  // each early return has to wipe the private half.
  auto keys = TRY(GenerateKeyPair());
  // Only the public half goes to the service; the private half stays in this process until
  // Environment hands it to the game.
  core::Json request = {{"server_code", code},
                        {"public_key", keys.public_b64},
                        {"client_manifest_sequence", manifest_sequence}};
  auto answer_json = options_.access_json("POST", "/minecraft/launcher/session/start", request);
  if (!answer_json) {
    Wipe(keys.private_b64);
    return core::Fail(std::move(answer_json).error());
  }
  auto answer = DecodeStartAnswer(*answer_json);
  const auto invalid = [&] {
    Wipe(keys.private_b64);
    return core::Fail(core::ErrorKind::kProtocol, std::string(kInvalidResponse));
  };
  if (!answer) return invalid();
  StartAnswer& a = *answer;
  // The identifier becomes part of the renew and end paths as it is.
  if (a.status != "active" || !core::IsPathPiece(a.session_id) || core::IsBlank(a.renew_token) ||
      core::IsBlank(a.launch_token) || core::IsBlank(a.client_ip) || !ValidMinecraftUUID(a.minecraft_uuid) ||
      !ValidAuthlibConfiguration(a.endpoints, options_.denied_domains)) {
    return invalid();
  }
  // The service may answer in another case or with blanks around the code: "Main " matches "main".
  // On a real mismatch the session is already active on the service and its identifier has passed
  // the checks above, so it is ended rather than left open.
  if (Lower(Trim(a.server_code)) != Lower(code)) {
    EndInvalidSession(a.session_id, a.renew_token);
    Wipe(keys.private_b64);
    return core::Fail(core::ErrorKind::kProtocol, "minecraft launch-session server mismatch");
  }
  if (Lower(Trim(a.username)) != Lower(user)) {
    EndInvalidSession(a.session_id, a.renew_token);
    Wipe(keys.private_b64);
    return core::Fail(core::ErrorKind::kProtocol, "minecraft launch-session username mismatch");
  }

  // The constructor is private and open to this class only as a friend, which std::make_unique is
  // not, hence the plain new.
  std::unique_ptr<MinecraftLaunchSession> s(new MinecraftLaunchSession(*this));
  s->session_id_ = a.session_id;
  s->renew_token_ = std::move(a.renew_token);
  s->access_token_ = a.launch_token;
  s->minecraft_uuid_ = Lower(Trim(a.minecraft_uuid));
  // Moved rather than copied, so that Close has a single long-lived string to wipe.
  s->private_key_ = std::move(keys.private_b64);
  s->username_ = Trim(a.username);
  s->server_code_ = Trim(a.server_code);
  s->client_ip_ = Trim(a.client_ip);
  s->renew_after_ = RenewInterval(a.renew_after, a.expires_in);
  // Kept as sent, without clamping; Renew and RenewLoop use it as the upper bound when an answer
  // brings no lifetime of its own.
  s->lifetime_seconds_ = a.expires_in;
  // The values are matched by position, so their order must follow the declaration of
  // AuthlibEndpoints: mode, auth, session, services, profiles. Swapping two hosts would still
  // compile.
  s->endpoints_ = {Trim(a.endpoints.auth_mode), TrimSlashes(Trim(a.endpoints.auth_host)),
                   TrimSlashes(Trim(a.endpoints.session_host)), TrimSlashes(Trim(a.endpoints.services_host)),
                   TrimSlashes(Trim(a.endpoints.profiles_host))};
  s->started_at_ = Now();
  launcherlog::Write(Level::kInfo, kComponent, "Minecraft launch session started",
                     {{"session_id", s->session_id_},
                      {"server", code},
                      {"username", user},
                      {"expires_in_seconds", a.expires_in},
                      {"renew_after_seconds", a.renew_after},
                      {"max_lifetime_seconds", a.max_lifetime},
                      {"client_manifest_sequence", int64_t(manifest_sequence)}});
  // The thread keeps the plain pointer: returning the unique_ptr moves ownership but not the
  // object, and the destructor joins the thread before the object goes away.
  MinecraftLaunchSession* raw = s.get();
  // Started last, because the loop reads the session's fields without a lock; they have to be
  // complete before the thread exists.
  s->loop_ = std::jthread([raw](std::stop_token stop) {
    launcherlog::Recover("minecraft-auth", [&] { raw->RenewLoop(stop); });
  });
  return s;
}

// --- running ---

core::Result<std::chrono::seconds> MinecraftLaunchSession::Renew(int* http_status) {
  core::Json answer;
  RETURN_IF_ERROR(owner_.DoGameSessionJSON(
      "POST", fmt::format("/minecraft/launcher/session/{}/renew", session_id_), renew_token_, &answer, http_status));
  std::string status, id, ip;
  bool resumed = false, rebound = false;
  int64_t renew_after = 0, expires_in = 0;
  // The chain stops at the first member that fails to read. A failure here counts as a protocol
  // error under a status below 400, so RenewLoop tries again instead of ending the session.
  const bool decoded = answer.is_object() && core::ReadString(answer, "status", status) &&
                       core::ReadString(answer, "session_id", id) && core::ReadString(answer, "client_ip", ip) &&
                       core::ReadBool(answer, "resumed", resumed) && core::ReadBool(answer, "ip_rebound", rebound) &&
                       core::ReadInt64(answer, "renew_after_seconds", renew_after) &&
                       core::ReadInt64(answer, "expires_in_seconds", expires_in);
  // The identifier must match exactly, so an answer about another session is never taken as a
  // renewal of this one.
  if (!decoded || status != "active" || id != session_id_) {
    return core::Fail(core::ErrorKind::kProtocol, "invalid minecraft launch-session renewal response");
  }
  if (resumed || rebound) {
    launcherlog::Write(Level::kInfo, kComponent, "Minecraft launch session recovered without restarting the game",
                       {{"session_id", session_id_},
                        {"server", server_code_},
                        {"resumed", resumed},
                        {"ip_rebound", rebound},
                        {"current_ip", Trim(ip)}});
  }
  // A fresh lifetime in the answer wins over the one from the start. Asked for 600 s without a
  // lifetime, a session started with 300 s waits 300 s. Without a positive renew_after the
  // interval set at the start is used again.
  if (renew_after > 0) return RenewInterval(renew_after, expires_in > 0 ? expires_in : lifetime_seconds_);
  return renew_after_;
}

// Runs on the session's own thread until stop is requested or the service gives a final refusal.
// It waits first and renews second, as the session is fresh when the loop begins.
void MinecraftLaunchSession::RenewLoop(std::stop_token stop) {
  std::chrono::seconds wait = renew_after_;
  int failures = 0;
  while (owner_.Wait(stop, wait)) {
    int status = 0;
    auto next = Renew(&status);
    if (!next) {
      const core::Error& err = next.error();
      // The service's answer that the session is gone (revoked, ended, expired) stays the same
      // however often it is asked: the loop ends and the player is told. Anything short of an
      // answer (no connection, a 5xx, a 429, an answer that does not fit) is tried again.
      if (status >= 400 && core::ClassifyForRetry(err) == core::RetryClass::kFinal) {
        launcherlog::Write(Level::kWarn, kComponent, "Minecraft launch-session renewal refused; renewals stopped",
                           {{"session_id", session_id_},
                            {"server", server_code_},
                            {"status", int64_t(status)},
                            {"error_kind", launcherlog::ErrorKind(err)},
                            {"error", err}});
        if (owner_.options_.on_ended) {
          // The callback runs on the loop's thread, which Close joins. It must therefore not close
          // or destroy the session itself; it can only pass the news to another thread.
          launcherlog::Recover(kComponent, [&] { owner_.options_.on_ended(server_code_, err); });
        }
        // Ends only the thread. The session object stays valid, and Close still joins the loop,
        // sends the end request and wipes the secrets.
        return;
      }
      // A wait the service named is kept (not shorter than the first back-off step, and not past
      // the session's own lifetime); otherwise the back-off steps.
      wait = RenewBackoff(failures);
      // The told time is rounded up so the retry is not early, then bounded. With a lifetime of
      // 3600 s, 0.4 s becomes 2 s, 40.2 s becomes 41 s and 7200 s becomes 3600 s. The cap is at
      // least 15 s, so it cannot fall below the lower bound of 2 s.
      if (auto told = err.RetryAfter()) {
        const auto cap = RenewInterval(kMaxRenewInterval.count(), lifetime_seconds_);
        wait = std::clamp(std::chrono::ceil<std::chrono::seconds>(*told), RenewBackoff(0), cap);
      }
      // Counted after the wait is chosen, since RenewBackoff expects the failures before this one:
      // the first gives 2 s, the second 5 s. The log then shows attempts from 1.
      ++failures;
      launcherlog::Write(Level::kWarn, kComponent, "Minecraft launch-session renewal failed",
                         {{"session_id", session_id_},
                          {"server", server_code_},
                          {"attempt", failures},
                          {"retry_in_seconds", int64_t(wait.count())},
                          {"error_kind", launcherlog::ErrorKind(err)},
                          {"error", err}});
      continue;
    }
    if (failures > 0) {
      launcherlog::Write(Level::kInfo, kComponent, "Minecraft launch-session renewal recovered",
                         {{"session_id", session_id_}, {"server", server_code_}, {"failed_attempts", failures}});
    }
    launcherlog::Debugf(kComponent, "Minecraft launch session renewed session_id={} server={} next_renew_seconds={}",
                        session_id_, server_code_, next->count());
    // A success starts the back-off afresh, so the next failure waits 2 s again however long the
    // earlier run was.
    failures = 0;
    wait = *next;
  }
}

void MinecraftLaunchSession::Close() {
  // A call that arrives while another thread is still closing blocks until that one is done, so on
  // return the secrets are wiped for both.
  std::call_once(close_once_, [this] {
    if (loop_.joinable()) {
      // The loop is stopped and joined before the end request, so no renewal can follow the end.
      // It also lets the wiping below happen without the loop reading renew_token_, which it does
      // without the lock.
      loop_.request_stop();
      loop_.join();
    }
    auto st = owner_.DoGameSessionJSON("POST", fmt::format("/minecraft/launcher/session/{}/end", session_id_),
                                       renew_token_, nullptr);
    if (!st) {
      launcherlog::Write(Level::kWarn, kComponent, "Minecraft launch-session end failed",
                         {{"session_id", session_id_},
                          {"server", server_code_},
                          {"error_kind", launcherlog::ErrorKind(st.error())},
                          {"error", st.error()}});
    } else {
      // The duration comes from the same clock as started_at_, so a replaced options_.now governs
      // both ends of the measurement.
      launcherlog::Write(Level::kInfo, kComponent, "Minecraft launch session ended",
                         {{"session_id", session_id_},
                          {"server", server_code_},
                          {"duration_ms", MillisBetween(started_at_, owner_.Now())}});
    }
    // Guards against Environment running on another thread. It is taken only now, after the end
    // request has used the token, so that Environment is not held up by the network.
    std::lock_guard lock(secrets_mu_);
    Wipe(private_key_);
    Wipe(renew_token_);
  });
}

MinecraftLaunchSession::~MinecraftLaunchSession() {
  // Destroying an open session can therefore block on a renewal in flight and on the end request,
  // and both still need owner_ to be alive.
  Close();
}

// The map holds copies, which Close does not wipe, so the caller should not keep it longer than
// starting the game takes. Called after Close, it carries an empty private key while the other
// values remain.
std::map<std::string, std::string> MinecraftLaunchSession::Environment() const {
  std::lock_guard lock(secrets_mu_);
  return {{"TAVROLIN_LAUNCH_PRIVATE_KEY", private_key_},
          {"TAVROLIN_LAUNCH_SESSION_ID", session_id_},
          {"TAVROLIN_LAUNCH_SERVER_CODE", server_code_},
          {"TAVROLIN_LAUNCH_USERNAME", username_},
          {"TAVROLIN_LAUNCH_CLIENT_IP", client_ip_}};
}

}  // namespace auth
