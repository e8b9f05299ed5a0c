// An in-process accounts service for the sign-in tests: password and second-factor sign-in,
// refresh with rotation (a reused refresh token revokes the whole sign-in, as the real service
// does), the current user, sign-out and the authorisation-code exchange. Each test adjusts the
// answers through the public members under `mu`.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "auth/storage_fixture.h"
#include "core/fileio.h"
#include "core/json.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace authtest {

// Answers the sign-in client's HTTP calls from state that a test can change between requests. The
// handlers that read or change the shared state lock `mu`, note what arrived, and answer from the
// public members or with a new pair from Tokens(). A token is good for as long as it is in one of
// the sets filled there, so rotation, sign-out and revocation are plain set operations. Options()
// then points a client at the running server, and Storage gives the service under test somewhere
// to keep its session.
inline constexpr std::string_view kUserJson =
    R"({"id":42,"uuid":"0f0e","username":"player","email":"player@example.test","balance":7,)"
    R"("minecraft_textures":{"has_skin":true,"skin_url":"http://cdn/skin.png","skin_updated_at":"2025-01-01"},)"
    R"("project_ban":null,"ecosystem_ban":{"id":3,"reason":"r","banned_at":"a","banned_until":"b",)"
    R"("banned_by_username":"mod","active":false}})";

class FakeAccounts {
 public:
  FakeAccounts() {
    auto& h = server.http();
    h.Get("/api/v1/meta/capabilities", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(core::ReadFile(std::filesystem::path(TAVROLIN_TEST_DATA) / "api/capabilities.json").value(),
                      "application/json");
    });
    // The status and the body are set separately: with `login_answer` empty a new pair is issued
    // and sent under whatever `login_status` holds.
    h.Post("/api/v1/auth/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      ++token_requests;
      last_body = core::ParseJson(req.body).value_or(core::Json());
      Answer(res, login_status, login_answer.empty() ? Tokens() : login_answer);
    });
    h.Post("/api/v1/auth/mfa/confirm", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      last_body = core::ParseJson(req.body).value_or(core::Json());
      Answer(res, 200, mfa_answer.empty() ? Tokens() : mfa_answer);
    });
    h.Post("/api/v1/security/recovery-codes/renew-exhausted", [this](const httplib::Request& req,
                                                                    httplib::Response& res) {
      std::lock_guard lock(mu);
      last_auth = req.get_header_value("Authorization");
      last_body = core::ParseJson(req.body).value_or(core::Json());
      Answer(res, 200, renew_answer);
    });
    // The token is rotated when the request arrives; `refresh_delay` holds back only the answer,
    // as a slow network would.
    h.Post("/api/v1/auth/refresh", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock ends with this block, before the sleep. Other requests are served meanwhile,
        // and they already see the old token as spent although its answer has not arrived.
        std::lock_guard lock(mu);
        ++refresh_requests;
        // Seven is the length of "Bearer ". The min keeps substr from throwing on a shorter or
        // absent header, which becomes an empty token and is refused with 401.
        Rotate(req.get_header_value("Authorization").substr(std::min<size_t>(7, req.get_header_value("Authorization").size())), res);
      }
      std::this_thread::sleep_for(refresh_delay);
    });
    h.Post("/api/v1/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      // The fallback is an empty object, not a null value, because the value() lookups below need
      // an object to read from.
      auto body = core::ParseJson(req.body).value_or(core::Json::object());
      last_body = body;
      // Both grants share this route. A refresh returns early, so it counts in `refresh_requests`
      // and not in `exchange_requests`.
      if (body.value("grant_type", "") == "refresh_token") {
        ++refresh_requests;
        Rotate(body.value("refresh_token", ""), res);
        return;
      }
      ++exchange_requests;
      Answer(res, exchange_status, exchange_answer.empty() ? Tokens() : exchange_answer);
    });
    h.Get("/api/v1/users/me", [this](const httplib::Request& req, httplib::Response& res) {
      // Sleeps before taking the lock, so a slow answer here does not hold up the other routes,
      // and the token is judged by the state after the delay.
      std::this_thread::sleep_for(me_delay);
      std::lock_guard lock(mu);
      ++me_requests;
      const std::string auth = req.get_header_value("Authorization");
      if (!auth.starts_with("Bearer ") || !access_tokens.contains(auth.substr(7))) {
        Answer(res, 401, R"({"error":{"code":"auth.invalid_token","message":"token rejected"}})");
        return;
      }
      Answer(res, 200, std::string(kUserJson));
    });
    h.Post("/api/v1/auth/logout", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      ++logout_requests;
      last_auth = req.get_header_value("Authorization");
      const std::string token = last_auth.substr(std::min<size_t>(7, last_auth.size()));
      // The header carries the refresh token here, not the access token. Whichever token it is,
      // the answer is 204.
      if (spent_tokens.contains(token)) {  // a rotated-away token again: theft, as for a refresh
        revoked_family = true;
        refresh_tokens.clear();
        access_tokens.clear();
      }
      refresh_tokens.erase(token);
      res.status = 204;
    });
    h.Get("/api/v1/servers/public", [](const httplib::Request&, httplib::Response& res) {
      Answer(res, 200, R"([{"id":1,"game":"minecraft","code":"main","name":"Public"}])");
    });
    h.Get("/api/v1/servers/available", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      const std::string auth = req.get_header_value("Authorization");
      if (!auth.starts_with("Bearer ") || !access_tokens.contains(auth.substr(7))) {
        Answer(res, 401, "{}");
        return;
      }
      Answer(res, 200, R"([{"id":1,"game":"minecraft","code":"main","name":"Public"},)"
                       R"({"id":2,"game":"minecraft","code":"dev","name":"Staff only"}])");
    });
    // Starts last, once the routes are registered. The handlers hold `this`, so the object has to
    // stay where it was built.
    server.Start();
  }

  // A fresh token pair the fake accepts.
  std::string Tokens() {
    // The first call gives "access-1" and "refresh-1-0123456789abcdef". Nothing is locked here
    // because the handlers call this with `mu` already held.
    const std::string access = "access-" + std::to_string(++serial);
    const std::string refresh = "refresh-" + std::to_string(serial) + "-0123456789abcdef";
    access_tokens.insert(access);
    refresh_tokens.insert(refresh);
    return core::DumpCompact(core::Json{{"status", "authenticated"},
                                        {"access_token", access},
                                        {"refresh_token", refresh},
                                        {"token_type", "bearer"}});
  }

  auth::ServiceOptions Options(auth::SessionStorage* storage) {
    // Replaces the stack of an earlier call, and needs the server running since the base URL comes
    // from it.
    stack = std::make_unique<api::Stack>(api::StackOptions{.base_url = server.URL("/api/v1"), .version = "1.0.31"});
    auth::ServiceOptions o;
    o.client = stack->NewClient(std::chrono::seconds(15));
    o.base_url = stack->BaseURL();
    o.version = "1.0.31";
    o.storage = storage;
    o.signin_site = "http://localhost:3004";
    return o;
  }

  // Not recursive: Tokens() and Rotate() rely on the caller's lock, and a test must not hold it
  // while waiting for an answer.
  std::mutex mu;
  testsupport::FakeServer server;
  std::unique_ptr<api::Stack> stack;
  int serial = 0;
  // Rotation adds to this set without removing older tokens; reuse of a spent refresh token
  // empties it.
  std::set<std::string> access_tokens;
  std::set<std::string> refresh_tokens;  // valid now
  std::set<std::string> spent_tokens;    // rotated away; reuse revokes everything
  bool revoked_family = false;
  int login_status = 200;
  // Empty means a new token pair, except for `renew_answer`, which is sent as it stands.
  std::string login_answer, mfa_answer, renew_answer, exchange_answer;
  int exchange_status = 200;
  core::Json last_body;
  std::string last_auth;
  std::atomic<int> token_requests{0}, refresh_requests{0}, me_requests{0}, logout_requests{0}, exchange_requests{0};
  std::chrono::milliseconds me_delay{0}, refresh_delay{0};

 private:
  static void Answer(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
  }

  // Example: the first use of refresh-1 moves it to `spent_tokens` and answers with pair 2. A
  // second use finds it there and clears both sets, so refresh-2 and access-2 stop working too.
  // The caller holds `mu`.
  void Rotate(const std::string& refresh, httplib::Response& res) {
    if (spent_tokens.contains(refresh)) {  // theft: the whole sign-in ends
      revoked_family = true;
      refresh_tokens.clear();
      access_tokens.clear();
    }
    // After a reuse the set is empty, so that case ends here with the same 401 as an unknown
    // token.
    if (!refresh_tokens.contains(refresh)) {
      Answer(res, 401, R"({"error":{"code":"auth.refresh_revoked","message":"refresh token revoked"}})");
      return;
    }
    refresh_tokens.erase(refresh);
    spent_tokens.insert(refresh);
    Answer(res, 200, Tokens());
  }
};

// A session storage on a private file store.
struct Storage {
  // Declared before `storage`, whose initialiser needs the path, and therefore destroyed after it.
  testsupport::TempDir dir;
  auth::SessionStorage storage{auth::SessionStorageOptions{
      .target = "Tavrolin/Launcher/Session/v1/00000000000000000000000000000000",
      .credentials = std::make_shared<auth::FileCredentialStore>(dir.path() / "misc"),
      .legacy_files = {},
      .machine_id = [] { return core::Result<std::string>(std::string(kMachineID)); },
      .label = std::string(kLabel)}};
};

}  // namespace authtest
