// The game launch session: before the game starts the launcher opens a session with the service for
// the chosen server and player, proving possession of a fresh Ed25519 key. The answer carries the
// launch token and the four authentication endpoints the game must use; a background loop renews
// the session while the game runs, and Close ends it on the service exactly once.
//
//   auth::LaunchSessions sessions({.session_client = stack.NewClient(15s), .base_url = stack.BaseURL(),
//                                  .access_json = [&](auto m, auto p, auto& b) { return svc.DoAccessJSON(m, p, b); }});
//   auto session = TRY(sessions.Start("main", "player", manifest.sequence));
//   env = session->Environment();           // for the game process
//   ...
//   session->Close();                        // when the game has ended
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "api/api.h"
#include "core/json.h"
#include "core/result.h"

namespace auth {

// Sends a JSON request with the player's bearer access token, refreshing it once on 401; returns
// the decoded answer. The accounts service provides it.
using AccessJSONFn =
    std::function<core::Result<core::Json>(std::string_view method, std::string_view path, const core::Json& body)>;

// Waits for the duration or until stop is requested; false when stopped.
using WaitFn = std::function<bool(std::stop_token, std::chrono::seconds)>;

// The service refused to renew a running session for good (revoked, ended or expired: a 401, 404
// or 409): the game keeps running, but its session is over.
using SessionEndedFn = std::function<void(std::string_view server_code, const core::Error& why)>;

struct LaunchSessionOptions {
  // Client for the renew and end requests (15 s limit, compatibility layer applied).
  std::shared_ptr<api::Client> session_client;
  std::string base_url;          // service API base
  std::string launcher_version;  // for the User-Agent of session requests
  AccessJSONFn access_json;
  // Registered domains that endpoints may not use (buildconfig::kDeniedAuthDomains in the launcher).
  std::span<const std::string_view> denied_domains;
  WaitFn wait;  // empty: core::SleepFor
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: steady_clock
  SessionEndedFn on_ended;  // may be empty
};

inline constexpr std::chrono::seconds kMinRenewInterval{15};
inline constexpr std::chrono::seconds kMaxRenewInterval{std::chrono::hours(24)};

// The wait before the next renewal for the seconds the service asked for: at least 15 s, and at
// most the session's lifetime (`lifetime_seconds`, when positive) or a day, whichever is shorter.
// Any value the service sends, INT64_MAX included, gives a wait the clock can count.
std::chrono::seconds RenewInterval(int64_t renew_after_seconds, int64_t lifetime_seconds);

// Next wait after a failed renewal, from the number of failures before it (0 → 2 s … 4+ → 30 s).
std::chrono::seconds RenewBackoff(int failures_before);

// Whether text is a non-nil game UUID in the 8-4-4-4-12 form (either case, blanks around allowed).
bool ValidMinecraftUUID(std::string_view text);

struct AuthlibEndpoints {
  std::string auth_mode, auth_host, session_host, services_host, profiles_host;
};
// The authentication configuration of a start answer: mode "tavrolin_online", four HTTPS (or
// loopback HTTP) endpoints on one origin, outside the denied domains, each ending in its suffix
// with one common prefix.
bool ValidAuthlibConfiguration(const AuthlibEndpoints& e, std::span<const std::string_view> denied_domains);

class LaunchSessions;

class MinecraftLaunchSession {
 public:
  ~MinecraftLaunchSession();
  MinecraftLaunchSession(const MinecraftLaunchSession&) = delete;
  MinecraftLaunchSession& operator=(const MinecraftLaunchSession&) = delete;

  // Stops the renewal loop (a renewal in flight finishes), ends the session on the service and
  // forgets the key and the renew token. Runs once; later calls return at once.
  void Close();

  // Variables for the game process: key, session id, server code, user name, client address.
  std::map<std::string, std::string> Environment() const;
  const std::string& SessionID() const { return session_id_; }
  const std::string& AccessToken() const { return access_token_; }
  const std::string& MinecraftUUID() const { return minecraft_uuid_; }
  const std::string& AuthMode() const { return endpoints_.auth_mode; }
  const std::string& AuthHost() const { return endpoints_.auth_host; }
  const std::string& SessionHost() const { return endpoints_.session_host; }
  const std::string& ServicesHost() const { return endpoints_.services_host; }
  const std::string& ProfilesHost() const { return endpoints_.profiles_host; }
  const std::string& ServerCode() const { return server_code_; }
  const std::string& Username() const { return username_; }
  const std::string& ClientIP() const { return client_ip_; }
  std::chrono::seconds RenewAfter() const { return renew_after_; }

 private:
  friend class LaunchSessions;
  MinecraftLaunchSession(const LaunchSessions& owner) : owner_(owner) {}
  void RenewLoop(std::stop_token stop);
  // One renewal; the next interval on success. `http_status` receives the answer's HTTP status.
  core::Result<std::chrono::seconds> Renew(int* http_status);

  const LaunchSessions& owner_;
  std::string session_id_;
  std::string renew_token_;
  std::string access_token_;
  std::string minecraft_uuid_;
  std::string private_key_;
  std::string username_;
  std::string server_code_;
  std::string client_ip_;
  std::chrono::seconds renew_after_{kMinRenewInterval};
  int64_t lifetime_seconds_ = 0;  // "expires_in_seconds" of the start answer
  AuthlibEndpoints endpoints_;
  std::chrono::steady_clock::time_point started_at_;

  std::once_flag close_once_;
  mutable std::mutex secrets_mu_;  // the key and token while Close forgets them
  std::jthread loop_;
};

// Opens game launch sessions; it must outlive every session it opened.
class LaunchSessions {
 public:
  explicit LaunchSessions(LaunchSessionOptions options);

  // Opens a session for the server and player; the renewal loop runs until Close.
  core::Result<std::unique_ptr<MinecraftLaunchSession>> Start(std::string_view server_code, std::string_view username,
                                                              uint64_t manifest_sequence) const;

  // POST base+path with the session token header and an empty body; decodes the answer into out.
  // `status` (when given) receives the answer's HTTP status, 0 when none came.
  core::Status DoGameSessionJSON(std::string_view method, std::string_view path, std::string_view token,
                                 core::Json* out, int* status = nullptr) const;
  // Ends a session the launcher will not use (the identifier must be a path piece and the token
  // non-blank); failures are logged.
  void EndInvalidSession(std::string_view session_id, std::string_view renew_token) const;

 private:
  friend class MinecraftLaunchSession;
  bool Wait(std::stop_token stop, std::chrono::seconds d) const;
  std::chrono::steady_clock::time_point Now() const;

  LaunchSessionOptions options_;
};

}  // namespace auth
