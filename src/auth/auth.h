// The player's session with the network's service: password sign-in (e-mail or user name) with an
// optional second factor, renewal of exhausted recovery codes, the browser sign-in on the sign-in
// site (authorisation code with PKCE, answered on a one-shot loopback listener), refresh of the
// short-lived access token from the remembered refresh token, the current user (cached for three
// seconds, one load in flight) and sign-out. The access token lives only in memory; the refresh token
// goes through the protected session storage. A 401 that a refresh cannot repair ends the session
// locally and is reported as kSessionRevoked.
//
//   auth::Service accounts({.client = stack.NewClient(15s), .base_url = stack.BaseURL(),
//                           .version = "1.0.31", .storage = &storage, .device = &device});
//   auto user = accounts.Me();                          // refreshes when needed
//   auto token = accounts.AuthenticatedAccessToken();   // for the game launch session
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "auth/session_storage.h"
#include "core/json.h"
#include "core/result.h"

namespace deviceidentity {
class Service;
}

namespace auth {

// Fixed errors that callers compare by identity (err.Is(kSessionRevoked)).
inline constexpr core::Sentinel kNoStoredSession{"no stored session", core::ErrorKind::kNotFound, "no_stored_session"};
inline constexpr core::Sentinel kSessionRevoked{"launcher session revoked or expired", core::ErrorKind::kPermission,
                                               "session_revoked"};

struct MinecraftTextureSummary {
  bool HasSkin = false;
  std::string SkinURL;
  std::string SkinUpdatedAt;
};

struct BanInfo {
  int64_t ID = 0;
  std::string Reason;
  std::string BannedAt;
  std::string BannedUntil;
  std::string BannedByUsername;
  bool Active = false;
};

// The signed-in account (GET /users/me), also what the front end receives.
struct User {
  int64_t ID = 0;
  std::string UUID;
  std::string Username;
  std::string Email;
  int64_t Balance = 0;
  std::optional<MinecraftTextureSummary> MinecraftTextures;
  std::optional<BanInfo> ProjectBan;
  std::optional<BanInfo> EcosystemBan;
};
core::Json ToJson(const User& user);
core::Result<User> DecodeUser(const core::Json& json);

struct LoginResult {
  bool MFARequired = false;
  std::string MFATicket;
  std::vector<std::string> MFAFactors;
  std::string TelegramDeliveryHint;
};

struct MFAResult {
  bool RecoveryCodesExhausted = false;
  std::string RecoveryRenewalTicket;
};

// Result of starting the browser sign-in.
struct DeviceStart {
  std::string AuthorizationURL;
  int64_t ExpiresIn = 300;
};
core::Json ToJson(const DeviceStart& start);

// Result of polling the browser sign-in: "pending" or "authenticated".
struct DevicePoll {
  std::string Status;
};
core::Json ToJson(const DevicePoll& poll);

// The token answer of sign-in, second factor and refresh.
struct TokenResponse {
  std::string Status;
  bool MFARequired = false;
  std::string MFATicket;
  int64_t ExpiresInSeconds = 0;
  std::vector<std::string> Factors;
  std::string TelegramDeliveryHint;
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
  bool RecoveryCodesExhausted = false;
  std::string RecoveryRenewalTicket;
};
core::Result<TokenResponse> DecodeTokenResponse(const core::Json& json);
// "status" when set, else "mfa_required" or "authenticated" from the other members, else "".
std::string NormalizedStatus(const TokenResponse& r);
core::Status ValidateLoginResponse(const TokenResponse& r);
core::Status ValidateAuthenticated(const TokenResponse& r);

// The sign-in site: plain HTTP on localhost:3004 when the API base is plain HTTP on a loopback host
// with a port (development), else the build's sign-in origin.
std::string SignInSiteFor(std::string_view api_base_url, std::string_view production_origin);

// The PKCE challenge of a verifier: URL-safe base64 without padding of its SHA-256.
std::string CodeChallenge(std::string_view verifier);

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct ServiceOptions {
  api::Client client{nullptr, std::chrono::seconds(15)};  // from the transport stack, 15-second limit
  std::string base_url;                                   // the API base
  std::string version;                                    // launcher version for the User-Agent
  SessionStorage* storage = nullptr;                      // the remembered session
  deviceidentity::Service* device = nullptr;              // completes a key migration when accepted
  std::string signin_site;                                // origin of the sign-in site
  SteadyClock clock;                                      // steady_clock when empty
  WallClock wall_clock;                                   // system_clock when empty (record times)
  // Browser sign-in timings; tests shorten them.
  std::chrono::seconds browser_lifetime{300};
  std::chrono::milliseconds callback_wait{std::chrono::seconds(60)};
  // The whole request head of a callback must arrive within this time.
  std::chrono::milliseconds callback_head_deadline{std::chrono::seconds(4)};
  // Called when the service ended the session locally because the account service refused it (a
  // revoked or expired sign-in), with the session generation that begins with it.
  std::function<void(uint64_t generation)> on_session_ended;
};

// One request's outcome in doJSON: the status when a response arrived (0 otherwise) and the error.
struct Reply {
  int status = 0;
  core::Status error;
  bool Unauthorized() const { return status == 401; }
};

class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Exactly one of email and username is non-empty.
  core::Result<LoginResult> Login(std::string_view email, std::string_view username, std::string_view password,
                                  bool remember);
  core::Result<MFAResult> VerifyMFA(std::string_view ticket, std::string_view factor, std::string_view code,
                                    bool remember);
  core::Result<std::vector<std::string>> RenewRecoveryCodes(std::string_view ticket);
  core::Status Refresh();
  core::Result<User> Me();
  core::Status Logout();
  // The access token after Me has made sure the session is valid.
  core::Result<std::string> AuthenticatedAccessToken();
  // Sends one JSON request with the access token; on 401 refreshes once and sends it again.
  Reply DoAccessJSONWithRefresh(std::string_view method, std::string_view path, const core::Json* request,
                                core::Json* response);
  // One request through the transport stack with the launcher's headers.
  Reply DoJSON(std::string_view method, std::string_view path, const core::Json* request, std::string_view bearer,
               core::Json* response);

  core::Result<DeviceStart> StartBrowserLogin(bool remember);
  core::Result<DevicePoll> PollBrowserLogin();
  void CancelBrowserLogin();

  bool HasAccessToken() const;
  // Numbers the sessions of this run: every sign-in, sign-out and local end of the session starts a
  // new generation; a refresh keeps it. An answer about an older generation changes nothing.
  uint64_t Generation() const { return generation_.load(); }

 private:
  struct BrowserFlow;
  struct UserCall {
    std::shared_future<core::Result<User>> result;
    uint64_t generation = 0;  // the session it loads for
  };

  std::string AccessToken() const;
  void SetAccessToken(std::string token);
  void ClearUserCache();
  core::Status Remember(bool remember, TokenStore record, std::string_view save_failed,
                        std::string_view remove_failed);
  core::Status RefreshOnce(uint64_t generation);
  core::Result<User> LoadCurrentUser(uint64_t generation);
  // Ends the session of `generation` locally, unless another has begun since.
  void ExpireLocalSession(uint64_t generation);
  // Makes a new sign-in the current session: remembered (or forgotten), then live. Takes the
  // refresh lock, so that a refresh of the previous session cannot land after it.
  core::Status CommitSignIn(bool remember, const TokenStore& record, std::string access_token,
                            std::string_view save_failed, std::string_view remove_failed);
  static void CloseFlow(const std::shared_ptr<BrowserFlow>& flow);
  core::Result<DevicePoll> FinishBrowserLogin(const std::shared_ptr<BrowserFlow>& flow, const std::string& code);

  ServiceOptions options_;
  const std::string user_agent_;

  mutable std::mutex token_mu_;
  std::string access_token_;

  std::mutex user_mu_;
  std::optional<User> cached_user_;
  std::chrono::steady_clock::time_point cached_at_{};
  std::shared_ptr<UserCall> user_call_;

  // One change of the stored session at a time: a refresh, a sign-in taking over, a sign-out.
  std::mutex refresh_mu_;
  std::atomic<uint64_t> refreshes_{0};  // completed successful refreshes
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> signing_in_{false};  // a sign-in is being remembered under the lock

  std::mutex browser_mu_;
  std::shared_ptr<BrowserFlow> browser_;
};

}  // namespace auth
