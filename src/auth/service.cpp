/*
 * Runs the account session against the service: password sign-in with an optional second factor,
 * refresh, loading the current user, and sign-out. Requests pass through DoJSON, and token answers
 * are decoded and validated before any of them changes the session. The live access token sits in
 * memory, while the refresh token is kept in the storage, if there is one. Sign-in, refresh and
 * sign-out take turns on refresh_mu_, and the generation counter moves on whenever a session
 * begins or ends, so late answers for an earlier session can be recognised and dropped.
 */
#include <fmt/format.h>

#include "auth/auth.h"
#include "core/strings.h"
#include "deviceidentity/deviceidentity.h"
#include "launcherlog/launcherlog.h"

namespace auth {
namespace {

using core::Trim;
using launcherlog::Level;

constexpr std::string_view kComponent = "auth";
// Bounds how long Me answers from memory; an answer 2.9 s old is reused, one 3 s old is loaded
// again.
constexpr std::chrono::seconds kUserCacheTTL{3};
// Token and user answers are small; anything larger is not the service talking.
constexpr size_t kMaxResponseBody = 1 << 20;

core::Status Protocol(std::string message) { return core::Fail(core::ErrorKind::kProtocol, std::move(message)); }

}  // namespace

// user_agent_ reads the version from options_, not from the moved-from argument, so options_ must
// be declared before it in the class.
Service::Service(ServiceOptions options)
    : options_(std::move(options)), user_agent_("QuillStoneLauncher/" + options_.version) {
  // Cache ages use a monotonic clock, so a change of the system time cannot stretch or cut them;
  // the wall clock dates the stored records. Either can be supplied through the options.
  if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
  if (!options_.wall_clock) options_.wall_clock = [] { return std::chrono::system_clock::now(); };
}

Service::~Service() { CancelBrowserLogin(); }

// --- one request ---

Reply Service::DoJSON(std::string_view method, std::string_view path, const core::Json* request,
                      std::string_view bearer, core::Json* response) {
  http::Request req;
  req.method = std::string(method);
  req.url = options_.base_url + std::string(path);
  if (request) req.body = core::DumpCompact(*request);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("User-Agent", user_agent_);
  if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + std::string(bearer));

  auto resp = options_.client.Do(std::move(req));
  if (!resp) return {0, core::Fail(resp.error())};

  const int status = resp->status;
  if (status < 400) {
    // The migration to the new device key is completed locally only when the service confirms it
    // in this header. If completing it fails, the request itself still succeeds and the migration
    // is only logged as failed.
    if (resp->headers.Get("X-Tavrolin-Device-Rotation-Accepted") == "1" && options_.device &&
        options_.device->MigrationPending()) {
      if (auto st = options_.device->CompleteMigration(); !st) {
        launcherlog::Warnf("device", "complete device identity migration failed: {}", st.error());
      } else {
        launcherlog::Infof("device", "legacy file-backed device identity migrated to the device key file");
      }
    }
    // Asks for one byte more than the limit: a body of exactly 1048576 bytes passes, while one of
    // 1048577 or more shows itself as too large instead of being cut off silently.
    auto body = resp->ReadBody(kMaxResponseBody + 1);
    // A caller that wants no answer, such as Logout, succeeds on the status alone, even if the
    // body could not be read.
    if (!response) return {status, core::Ok()};
    core::Status decoded = core::Ok();
    if (!body) {
      decoded = core::Fail(body.error());
    } else if (body->size() > kMaxResponseBody) {
      decoded = Protocol("response body too large");
    } else if (auto json = core::ParseJson(*body); !json) {
      decoded = core::Fail(json.error());
    } else {
      *response = std::move(*json);
    }
    if (!decoded) {
      launcherlog::Errorf(kComponent, "decode response failed method={} path={} status={} error={}", method, path,
                          status, decoded.error());
      // Keeps the real HTTP status beside the error, so a reply can carry 200 and still have
      // failed. Callers therefore test the error before the status.
      return {status, core::FailWrap("decode response", decoded.error())};
    }
    return {status, core::Ok()};
  }

  api::APIError e = api::DecodeAPIError(&*resp);
  // The error has been decoded from the answer by now, so the body can be closed.
  if (resp->body) (void)resp->body->Close();
  launcherlog::Write(Level::kWarn, kComponent, "API operation rejected",
                     {{"method", std::string(method)},
                      {"path", std::string(path)},
                      {"status", int64_t(status)},
                      {"error_code", e.Code},
                      {"error_message", e.Message},
                      {"api_request_id", e.RequestID}});
  return {status, core::Fail(e.ToError())};
}

// --- token answers ---

core::Result<TokenResponse> DecodeTokenResponse(const core::Json& j) {
  TokenResponse r;
  if (!j.is_object()) return core::Fail(core::ErrorKind::kProtocol, "token response is not a JSON object");
  RETURN_IF_ERROR(core::ReadString(j, "status", r.Status));
  RETURN_IF_ERROR(core::ReadBool(j, "mfa_required", r.MFARequired));
  RETURN_IF_ERROR(core::ReadString(j, "mfa_ticket", r.MFATicket));
  RETURN_IF_ERROR(core::ReadInt64(j, "expires_in_seconds", r.ExpiresInSeconds));
  RETURN_IF_ERROR(core::ReadStrings(j, "factors", r.Factors));
  RETURN_IF_ERROR(core::ReadString(j, "telegram_delivery_hint", r.TelegramDeliveryHint));
  RETURN_IF_ERROR(core::ReadString(j, "access_token", r.AccessToken));
  RETURN_IF_ERROR(core::ReadString(j, "refresh_token", r.RefreshToken));
  RETURN_IF_ERROR(core::ReadString(j, "token_type", r.TokenType));
  RETURN_IF_ERROR(core::ReadBool(j, "recovery_codes_exhausted", r.RecoveryCodesExhausted));
  RETURN_IF_ERROR(core::ReadString(j, "recovery_renewal_ticket", r.RecoveryRenewalTicket));
  return r;
}

// An explicit status wins, then the MFA flag, then the mere presence of an access token. With a
// blank status, mfa_required true and a token present, the result is "mfa_required", so a
// challenge is not mistaken for a finished sign-in. Empty means that none of the three was given.
std::string NormalizedStatus(const TokenResponse& r) {
  if (std::string s = Trim(r.Status); !s.empty()) return s;
  if (r.MFARequired) return "mfa_required";
  if (!Trim(r.AccessToken).empty()) return "authenticated";
  return "";
}

// Both tokens are required, because a session without a refresh token could not be renewed. The
// token type may be blank and its case does not matter: "Bearer" passes, "mac" is refused.
core::Status ValidateAuthenticated(const TokenResponse& r) {
  if (NormalizedStatus(r) != "authenticated") {
    return Protocol(fmt::format("API did not return authenticated status: {}", launcherlog::Quote(r.Status)));
  }
  if (Trim(r.AccessToken).empty()) return Protocol("API returned authenticated response without access_token");
  if (Trim(r.RefreshToken).empty()) return Protocol("API returned authenticated response without refresh_token");
  if (std::string t = Trim(r.TokenType); !t.empty() && core::Lower(t) != "bearer") {
    return Protocol(fmt::format("API returned unsupported token_type {}", launcherlog::Quote(r.TokenType)));
  }
  return core::Ok();
}

// Accepts either a finished sign-in or a challenge that carries its ticket; without the ticket
// VerifyMFA could not continue.
core::Status ValidateLoginResponse(const TokenResponse& r) {
  const std::string status = NormalizedStatus(r);
  if (status == "mfa_required") {
    if (Trim(r.MFATicket).empty()) return Protocol("API returned MFA challenge without mfa_ticket");
    return core::Ok();
  }
  if (status == "authenticated") return ValidateAuthenticated(r);
  return Protocol(fmt::format("API returned unknown auth status {}", launcherlog::Quote(r.Status)));
}

// --- state ---

std::string Service::AccessToken() const {
  // Returns a copy made under the lock, so the caller can use it while another thread replaces the
  // token. It may be outdated by the time it is used.
  std::lock_guard lock(token_mu_);
  return access_token_;
}

void Service::SetAccessToken(std::string token) {
  std::lock_guard lock(token_mu_);
  access_token_ = std::move(token);
}

bool Service::HasAccessToken() const { return !AccessToken().empty(); }

// Drops the finished answer only. A load still under way is kept out of the cache by the
// generation check in Me.
void Service::ClearUserCache() {
  std::lock_guard lock(user_mu_);
  cached_user_.reset();
}

// Makes the storage match the user's choice. Not remembering deletes any earlier record, since a
// later refresh would otherwise bring back the previous session. Without a storage both choices
// succeed and the session lives in memory only.
core::Status Service::Remember(bool remember, TokenStore record, std::string_view save_failed,
                               std::string_view remove_failed) {
  if (!options_.storage) return core::Ok();
  if (remember) {
    if (auto st = options_.storage->SaveTokenStore(record); !st) {
      launcherlog::Errorf(kComponent, "{}: {}", save_failed, st.error());
      return st;
    }
    return core::Ok();
  }
  if (auto st = options_.storage->DeleteTokenStore(); !st) {
    launcherlog::Errorf(kComponent, "{}: {}", remove_failed, st.error());
    return st;
  }
  return core::Ok();
}

core::Status Service::CommitSignIn(bool remember, const TokenStore& record, std::string access_token,
                                  std::string_view save_failed, std::string_view remove_failed) {
  // Held over the storage call as well, so no refresh can write its rotated token over the new
  // record, or the other way round.
  std::lock_guard lock(refresh_mu_);
  // The session is remembered (or forgotten) before it goes live: until then no other call sees a
  // sign-in whose answer has not come (a refresh meanwhile finds no session rather than waiting
  // for a keyring prompt), and a sign-in that could not be remembered leaves none.
  signing_in_ = true;
  auto remembered = Remember(remember, record, save_failed, remove_failed);
  if (remembered) {
    // The generation moves on before the new token is visible, so whoever reads the new token also
    // finds the old session's answers outdated. The cached user goes last, as it belongs to the
    // previous session.
    generation_.fetch_add(1);
    SetAccessToken(std::move(access_token));
    ClearUserCache();
  }
  signing_in_ = false;
  return remembered;
}

namespace {

TokenStore PasswordRecord(std::string refresh, core::SystemTime now) {
  TokenStore s;
  // Decides the renewal route: RefreshOnce sends a record with OAuth false to /auth/refresh and
  // one with true to /oauth/token.
  s.OAuth = false;
  s.Version = 1;
  s.RefreshToken = std::move(refresh);
  s.CreatedAt = now;
  s.Client = "launcher";
  s.Device = "QuillStone Launcher";
  s.Env = "prod";
  return s;
}

}  // namespace

// --- password sign-in and second factor ---

core::Result<LoginResult> Service::Login(std::string_view email, std::string_view username,
                                         std::string_view password, bool remember) {
  // Used for the log only. If both identifiers are given, both are sent and the log says "email".
  const std::string_view identifier_type = email.empty() ? "username" : "email";
  launcherlog::Infof(kComponent, "login started identifier_type={} remember_me={}", identifier_type, remember);
  core::Json body = core::Json::object();
  if (!email.empty()) body["email"] = std::string(email);
  if (!username.empty()) body["username"] = std::string(username);
  body["password"] = std::string(password);
  body["remember"] = remember;
  core::Json answer;
  Reply reply = DoJSON("POST", "/auth/token", &body, "", &answer);
  if (!reply.error) {
    launcherlog::Warnf(kComponent, "login failed identifier_type={} error={}", identifier_type, reply.error.error());
    return core::Fail(reply.error.error());
  }
  // DoJSON accepts any status below 400, so an answer such as 202 has to be refused here.
  if (reply.status != 200) return core::Fail(core::ErrorKind::kProtocol, "login failed");

  auto decoded = DecodeTokenResponse(answer);
  core::Status valid = decoded ? ValidateLoginResponse(*decoded) : core::Status(core::Fail(decoded.error()));
  if (!valid) {
    launcherlog::Errorf(kComponent, "invalid login response contract: {}", valid.error());
    return core::Fail(valid.error());
  }
  const TokenResponse& r = *decoded;
  // Nothing is stored or replaced at this point; a session that was live before stays so until the
  // second factor succeeds.
  if (NormalizedStatus(r) == "mfa_required") {
    launcherlog::Infof(kComponent, "login requires MFA remember_me={}", remember);
    return LoginResult{.MFARequired = true,
                       .MFATicket = r.MFATicket,
                       .MFAFactors = r.Factors,
                       .TelegramDeliveryHint = r.TelegramDeliveryHint};
  }
  RETURN_IF_ERROR(CommitSignIn(remember, PasswordRecord(Trim(r.RefreshToken), options_.wall_clock()),
                               Trim(r.AccessToken), "save remembered session failed",
                               "remove previous remembered session failed"));
  launcherlog::Infof(kComponent, "login completed remember_me={}", remember);
  return LoginResult{};
}

core::Result<MFAResult> Service::VerifyMFA(std::string_view ticket, std::string_view factor, std::string_view code,
                                           bool remember) {
  launcherlog::Infof(kComponent, "MFA confirmation started factor={} remember_me={}", launcherlog::Sanitize(factor),
                     remember);
  core::Json body = core::Json::object();
  body["mfa_ticket"] = std::string(ticket);
  // Any factor other than "recovery" and "telegram" is sent as a TOTP code. With an empty code the
  // field is left out altogether.
  const char* key = factor == "recovery" ? "recovery_code" : factor == "telegram" ? "telegram_code" : "totp_code";
  if (!code.empty()) body[key] = std::string(code);
  body["remember"] = remember;
  core::Json answer;
  Reply reply = DoJSON("POST", "/auth/mfa/confirm", &body, "", &answer);
  if (!reply.error) {
    launcherlog::Warnf(kComponent, "MFA confirmation failed error={}", reply.error.error());
    return core::Fail(reply.error.error());
  }
  if (reply.status != 200) return core::Fail(core::ErrorKind::kProtocol, "mfa confirmation failed");

  auto decoded = DecodeTokenResponse(answer);
  // Stricter than the check in Login: another challenge in answer to a second factor is an error.
  core::Status valid = decoded ? ValidateAuthenticated(*decoded) : core::Status(core::Fail(decoded.error()));
  if (!valid) {
    launcherlog::Errorf(kComponent, "invalid MFA response contract: {}", valid.error());
    return core::Fail(valid.error());
  }
  const TokenResponse& r = *decoded;
  RETURN_IF_ERROR(CommitSignIn(remember, PasswordRecord(Trim(r.RefreshToken), options_.wall_clock()),
                               Trim(r.AccessToken), "save MFA session failed",
                               "remove previous remembered session after MFA failed"));
  if (r.RecoveryCodesExhausted && r.RecoveryRenewalTicket.empty()) {
    return core::Fail(core::ErrorKind::kProtocol, "API returned exhausted recovery codes without renewal ticket");
  }
  launcherlog::Infof(kComponent, "MFA confirmation completed remember_me={} recovery_codes_exhausted={}", remember,
                     r.RecoveryCodesExhausted);
  return MFAResult{.RecoveryCodesExhausted = r.RecoveryCodesExhausted,
                   .RecoveryRenewalTicket = r.RecoveryRenewalTicket};
}

// Needs the ticket and a live access token, both checked before anything is sent. It calls DoJSON
// directly, so a rejected token is reported to the caller and not refreshed.
core::Result<std::vector<std::string>> Service::RenewRecoveryCodes(std::string_view ticket) {
  if (ticket.empty()) return core::Fail(core::ErrorKind::kInvalidArgument, "recovery renewal ticket is required");
  const std::string token = AccessToken();
  if (token.empty()) return core::Fail(core::ErrorKind::kPermission, "authenticated session is required");
  launcherlog::Infof(kComponent, "recovery code renewal started after exhaustion");
  core::Json body = {{"renewal_ticket", std::string(ticket)}};
  core::Json answer;
  Reply reply = DoJSON("POST", "/security/recovery-codes/renew-exhausted", &body, token, &answer);
  if (!reply.error) {
    launcherlog::Warnf(kComponent, "recovery code renewal failed error={}", reply.error.error());
    return core::Fail(reply.error.error());
  }
  if (reply.status != 200) return core::Fail(core::ErrorKind::kProtocol, "recovery code renewal failed");
  std::vector<std::string> codes;
  // Exactly ten codes are accepted; a shorter or longer list fails as a whole instead of being
  // shown in part.
  if (!answer.is_object() || !core::ReadStrings(answer, "recovery_codes", codes) || codes.size() != 10) {
    return core::Fail(core::ErrorKind::kProtocol, "API returned unexpected recovery code count");
  }
  launcherlog::Infof(kComponent, "recovery codes renewed after exhaustion count={}", codes.size());
  return codes;
}

// --- refresh ---

core::Status Service::Refresh() {
  // Refreshes of the stored record run one at a time, and never beside a sign-in taking over or a
  // sign-out: the service treats a refresh token that is used twice as stolen and revokes the whole
  // sign-in. A caller that waited while another refresh succeeded uses that one's result instead of
  // spending the rotated token again.
  const uint64_t seen = refreshes_.load();
  // Both counters are read before waiting for the lock. If two callers see refreshes_ at 4 and the
  // first raises it to 5, the second finds 5 after its wait and returns without a request of its
  // own.
  const uint64_t generation = generation_.load();
  if (signing_in_) return core::Fail(kNoStoredSession);  // the new session is not live yet
  std::lock_guard lock(refresh_mu_);
  // Another refresh, or a sign-in, has given this run a session while this one waited.
  if ((refreshes_.load() != seen || generation_.load() != generation) && HasAccessToken()) return core::Ok();
  // The generation is read again under the lock, since the value from before the wait may belong
  // to a session that has ended.
  auto st = RefreshOnce(generation_.load());
  // Only successes count, so a caller that waited behind a failed refresh makes its own attempt.
  if (st) refreshes_.fetch_add(1);
  return st;
}

// Expects refresh_mu_ to be held by the caller, because it reads the stored token, spends it and
// writes back its successor.
core::Status Service::RefreshOnce(uint64_t generation) {
  launcherlog::Infof(kComponent, "session refresh started");
  std::optional<TokenStore> stored;
  if (!options_.storage) {
    launcherlog::Infof(kComponent, "session refresh skipped because stored session is missing");
    return core::Fail(kNoStoredSession);
  }
  // A record that cannot be loaded is reported like an absent one; the difference is only in the
  // log. The record itself is not deleted.
  if (auto loaded = options_.storage->LoadTokenStore(); !loaded) {
    launcherlog::Warnf(kComponent, "load stored session for refresh failed: {}", loaded.error());
    return core::Fail(kNoStoredSession);
  } else if (!loaded->has_value()) {
    launcherlog::Infof(kComponent, "session refresh skipped because stored session is missing");
    return core::Fail(kNoStoredSession);
  } else {
    stored = std::move(**loaded);
  }

  core::Json answer;
  Reply reply;
  // An OAuth record sends its refresh token in the body, a password record as the bearer of a
  // request without a body.
  if (stored->OAuth) {
    core::Json body = {{"grant_type", "refresh_token"}, {"client_id", "launcher"}, {"refresh_token", stored->RefreshToken}};
    reply = DoJSON("POST", "/oauth/token", &body, "", &answer);
  } else {
    reply = DoJSON("POST", "/auth/refresh", nullptr, stored->RefreshToken, &answer);
  }
  // Only a rejected token ends the session. Network trouble and other refusals return further down
  // with the record untouched, so a later refresh can try again.
  if (reply.Unauthorized()) {
    launcherlog::Warnf(kComponent, "stored session revoked by API");
    ExpireLocalSession(generation);
    return core::Fail(kSessionRevoked);
  }
  if (!reply.error) {
    launcherlog::Warnf(kComponent, "session refresh failed: {}", reply.error.error());
    return reply.error;
  }
  if (reply.status != 200) return core::Fail(core::ErrorKind::kProtocol, "refresh failed");

  auto decoded = DecodeTokenResponse(answer);
  core::Status valid = decoded ? ValidateAuthenticated(*decoded) : core::Status(core::Fail(decoded.error()));
  if (!valid) {
    launcherlog::Errorf(kComponent, "invalid refresh response contract: {}", valid.error());
    return valid;
  }
  // Sign-in and sign-out wait for this refresh, so its session is still the current one; an answer
  // for another would be dropped rather than bring an ended session back.
  if (generation_.load() != generation) {
    launcherlog::Infof(kComponent, "session refresh answer dropped; the session it was for has ended");
    return core::Fail(kNoStoredSession);
  }
  SetAccessToken(Trim(decoded->AccessToken));
  // Only the token and the date change; the rest of the loaded record is written back as it was,
  // so the next refresh takes the same route.
  stored->RefreshToken = Trim(decoded->RefreshToken);
  stored->CreatedAt = options_.wall_clock();
  if (auto st = options_.storage->SaveTokenStore(*stored); !st) {
    launcherlog::Errorf(kComponent, "persist rotated refresh token failed: {}", st.error());
    return st;
  }
  launcherlog::Infof(kComponent, "session refresh completed and stored session updated");
  return core::Ok();
}

// Ends the session of the given generation at most once. If two requests report generation 7 as
// revoked, the first moves the counter to 8 and cleans up, while the second finds 8 and leaves
// everything alone, including a session begun in the meantime.
void Service::ExpireLocalSession(uint64_t generation) {
  // A copy, because a failed compare_exchange overwrites its expected value and the generation is
  // needed again for the callback.
  uint64_t ended = generation;
  if (!generation_.compare_exchange_strong(ended, generation + 1)) {
    launcherlog::Infof(kComponent, "revocation of an earlier session ignored; another session has begun");
    return;
  }
  SetAccessToken("");
  ClearUserCache();
  if (options_.storage) {
    if (auto st = options_.storage->DeleteTokenStore(); !st) {
      launcherlog::Warnf(kComponent, "unable to remove revoked local session: {}", st.error());
    }
  }
  if (options_.on_session_ended) {
    launcherlog::Recover(kComponent, [&] { options_.on_session_ended(generation + 1); });
  }
}

// --- current user ---

core::Result<User> Service::Me() {
  std::promise<core::Result<User>> promise;
  std::shared_ptr<UserCall> call;
  const uint64_t generation = generation_.load();
  {
    std::unique_lock lock(user_mu_);
    if (cached_user_ && options_.clock() - cached_at_ < kUserCacheTTL) {
      launcherlog::Debugf(kComponent, "current user returned from short cache user_id={} username={}", cached_user_->ID,
                          launcherlog::Sanitize(cached_user_->Username));
      return *cached_user_;
    }
    // Joins a load only if it belongs to the current generation; after a new sign-in the older
    // load would answer with the previous user.
    if (user_call_ && user_call_->generation == generation) {
      auto waiting = user_call_->result;
      // The lock must go before the wait, as the loading thread needs it to file its result;
      // holding it would block both for good.
      lock.unlock();
      return waiting.get();  // a copy of the shared outcome
    }
    call = std::make_shared<UserCall>();
    call->result = promise.get_future().share();
    call->generation = generation;
    user_call_ = call;
  }

  // Starts as an error so that the waiting callers get an answer even if the guarded load ends
  // without assigning one.
  core::Result<User> outcome = core::Fail(core::Error("current user load ended without an answer"));
  launcherlog::Recover(kComponent, [&] { outcome = LoadCurrentUser(generation); });

  {
    std::lock_guard lock(user_mu_);
    // A user loaded for a session that has ended since is answered to this caller but not kept.
    if (outcome && generation_.load() == generation) {
      cached_user_ = *outcome;
      cached_at_ = options_.clock();
    }
    // A caller of a newer generation may have put its own call here, and that one must stay.
    if (user_call_ == call) user_call_.reset();
  }
  // Published after the cache is filled and the lock released. The failed outcomes reach the
  // waiting callers too.
  promise.set_value(outcome);
  return outcome;
}

// Runs without user_mu_ held, since it makes requests and may end the session, which clears the
// cache under that lock.
core::Result<User> Service::LoadCurrentUser(uint64_t generation) {
  if (!HasAccessToken()) {
    launcherlog::Infof(kComponent, "access token is absent; refreshing session before user request");
    RETURN_IF_ERROR(Refresh());
  }
  core::Json answer;
  Reply reply = DoJSON("GET", "/users/me", nullptr, AccessToken(), &answer);
  if (reply.Unauthorized()) {
    launcherlog::Warnf(kComponent, "access token rejected status={}; refreshing session", reply.status);
    // Tells a session living in memory only from having none. If no record exists to refresh from
    // but a token was held, its rejection means the session is over; without a token there is
    // nothing to end.
    const bool held = HasAccessToken();
    if (auto st = Refresh(); !st) {
      if (st.error().Is(kNoStoredSession) && held) {
        ExpireLocalSession(generation);
        return core::Fail(kSessionRevoked);
      }
      return core::Fail(st.error());
    }
    answer = core::Json();
    // The one retry, with the token the refresh brought. If that is rejected too, another refresh
    // would not help, so the session is ended.
    reply = DoJSON("GET", "/users/me", nullptr, AccessToken(), &answer);
    if (reply.Unauthorized()) {
      ExpireLocalSession(generation);
      return core::Fail(kSessionRevoked);
    }
    if (!reply.error) return core::Fail(reply.error.error());
    if (reply.status != 200) return core::Fail(core::ErrorKind::kProtocol, "unable to validate session");
  } else if (!reply.error) {
    return core::Fail(reply.error.error());
  }
  auto user = DecodeUser(answer);
  if (!user) return core::FailWrap("decode response", user.error());
  launcherlog::Write(Level::kInfo, kComponent, "current user loaded",
                     {{"user_id", user->ID}, {"username", user->Username}});
  return user;
}

// --- sign-out ---

core::Status Service::Logout() {
  launcherlog::Infof(kComponent, "logout started");
  // A refresh in flight finishes first, so the token revoked below is the one it brought, not the
  // spent one; no refresh starts until the record is gone.
  std::lock_guard lock(refresh_mu_);
  generation_.fetch_add(1);  // answers still on their way about this session change nothing now
  std::string token;
  if (options_.storage) {
    if (auto loaded = options_.storage->LoadTokenStore(); !loaded) {
      launcherlog::Warnf(kComponent, "load stored session during logout failed: {}", loaded.error());
    } else if (loaded->has_value()) {
      token = (*loaded)->RefreshToken;
    }
  }
  // A session that was not remembered has no record, so its access token identifies it to the
  // service instead.
  if (token.empty()) token = AccessToken();
  if (!token.empty()) {
    // A failure here is logged and passed over: signing out must also work offline.
    if (Reply reply = DoJSON("POST", "/auth/logout", nullptr, token, nullptr); !reply.error) {
      launcherlog::Warnf(kComponent, "remote logout failed; local session will still be removed: {}",
                         reply.error.error());
    }
  }
  // Memory is cleared before the record, so the run is signed out even if the deletion fails. That
  // failure is returned, because a record left behind could be used for a refresh later.
  SetAccessToken("");
  ClearUserCache();
  if (options_.storage) {
    if (auto st = options_.storage->DeleteTokenStore(); !st) {
      launcherlog::Errorf(kComponent, "delete local session failed: {}", st.error());
      return st;
    }
  }
  launcherlog::Infof(kComponent, "logout completed");
  return core::Ok();
}

// --- access for other services ---

core::Result<std::string> Service::AuthenticatedAccessToken() {
  // Me refreshes the session if needed and has the service confirm the token, or relies on a
  // confirmation still in its short cache. The token is read afterwards because that refresh may
  // have replaced it.
  RETURN_IF_ERROR(Me());
  std::string token = AccessToken();
  if (token.empty()) return core::Fail(core::ErrorKind::kPermission, "authenticated access token is unavailable");
  return token;
}

// Gets a token if there is none, then allows one refresh and one repeat after a rejection. The
// request must therefore outlive both attempts. A second rejection goes back to the caller as it
// is, without ending the session here.
Reply Service::DoAccessJSONWithRefresh(std::string_view method, std::string_view path, const core::Json* request,
                                       core::Json* response) {
  if (!HasAccessToken()) {
    if (auto st = Refresh(); !st) return {0, st};
  }
  Reply reply = DoJSON(method, path, request, AccessToken(), response);
  if (!reply.Unauthorized()) return reply;
  // Status 0 marks that the reply comes from the failed refresh and not from the requested path.
  if (auto st = Refresh(); !st) return {0, st};
  return DoJSON(method, path, request, AccessToken(), response);
}

}  // namespace auth
