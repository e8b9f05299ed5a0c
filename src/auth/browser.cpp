// Browser sign-in: an authorisation-code flow with PKCE whose code arrives on a one-shot HTTP
// listener on 127.0.0.1. The callback hands the code to the next poll and keeps the browser's
// request open until the poll has exchanged it, so the page can tell whether the launcher is
// connected. The listener is the platform's loopback responder: any local process can connect to
// it, so no client can hold it (a whole request head within a few seconds, a few connections at a
// time, and stopping it closes every socket at once).
#include <fmt/format.h>

#include <algorithm>

#include "auth/auth.h"
#include "core/encoding.h"
#include "core/random.h"
#include "core/strings.h"
#include "launcherlog/launcherlog.h"
#include "platform/loopback.h"

namespace auth {
namespace {

constexpr std::string_view kComponent = "auth";
constexpr size_t kMinCodeLength = 32;
constexpr size_t kMaxCodeLength = 256;
// Connections open at a time on one flow's listener: a browser needs one or two.
constexpr size_t kMaxCallbackConnections = 8;

core::Result<std::string> RandomToken() {
  std::string bytes = TRY(core::RandomBytes(32));
  return core::Base64Encode(bytes, core::Base64::kURLRaw);
}

platform::LoopbackReply PlainText(int status, std::string_view text) {
  return {.status = status, .headers = {}, .body = std::string(text) + "\n"};
}

// An OAuth error code as the sign-in site sends it ("access_denied"); anything else reads "unknown".
std::string ErrorCodeText(std::string_view code) {
  const bool plain = !code.empty() && code.size() <= 64 && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  return plain ? std::string(code) : std::string("unknown");
}

}  // namespace

struct Service::BrowserFlow {
  std::string state;
  std::string verifier;
  std::string redirect_uri;
  std::string signin_site;
  std::chrono::steady_clock::time_point expires_at;
  bool remember = false;
  SteadyClock clock;
  std::chrono::milliseconds callback_wait{};
  std::unique_ptr<platform::LoopbackServer> server;

  std::mutex mu;
  std::optional<std::string> received;  // the code, until a poll takes it
  bool offered = false;                 // a code was accepted (one per flow)
  std::optional<uint64_t> waiting;      // the browser's connection held for the outcome
  std::optional<bool> completed;        // outcome of the exchange
  std::optional<core::Error> refused;   // the sign-in site answered with an error instead of a code

  ~BrowserFlow() {
    if (server) server->Stop();
  }

  static platform::LoopbackReply Outcome(bool ok, const std::string& signin_site) {
    if (!ok) return PlainText(502, "Launcher sign-in failed. Return to Tavrolin Launcher and retry.");
    return {.status = 303, .headers = {{"Location", signin_site + "/#launcher-connected"}}, .body = {}};
  }

  void Complete(bool ok) {
    std::optional<uint64_t> connection;
    {
      std::lock_guard lock(mu);
      if (completed) return;
      completed = ok;
      connection = waiting;
    }
    if (connection && server) server->Answer(*connection, Outcome(ok, signin_site));
  }

  // Runs on the listener's thread; never blocks.
  platform::LoopbackDecision Handle(const platform::LoopbackRequest& req, uint64_t connection) {
    using platform::LoopbackDecision;
    const std::string_view target = req.target;
    const size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    const std::string given_state = core::QueryValue(query, "state");
    if (req.method != "GET" || path != "/callback" || !core::ConstantTimeEqual(given_state, state) ||
        clock() > expires_at) {
      return LoopbackDecision::Reply(PlainText(400, "Invalid authorization request"));
    }
    std::lock_guard lock(mu);
    // The sign-in site sends the player back with an error instead of a code when the sign-in was
    // refused there: the flow ends at the next poll instead of waiting out its five minutes.
    if (const std::string error = core::QueryValue(query, "error"); !error.empty() && !offered) {
      const std::string code = ErrorCodeText(error);
      launcherlog::Infof(kComponent, "TavrolinID callback reported an error error={}", code);
      if (!refused) {
        refused = code == "access_denied"
                      ? core::Error(core::ErrorKind::kPermission, "TavrolinID login was denied")
                      : core::Error(core::ErrorKind::kProtocol, "TavrolinID login failed: " + code);
        refused->WithCode(code == "access_denied" ? "signin_denied" : "signin_failed");
      }
      return LoopbackDecision::Reply(PlainText(200, "Sign-in was not completed. Return to Tavrolin Launcher."));
    }
    const std::string code = core::QueryValue(query, "code");
    if (code.size() < kMinCodeLength || code.size() > kMaxCodeLength) {
      return LoopbackDecision::Reply(PlainText(400, "Authorization code is missing"));
    }
    if (offered || refused) return LoopbackDecision::Reply(PlainText(409, "Already received"));
    offered = true;
    received = code;
    waiting = connection;
    launcherlog::Infof(kComponent, "TavrolinID callback received; waiting for the launcher to finish sign-in");
    return LoopbackDecision::Hold(callback_wait,
                                  PlainText(504, "Launcher did not complete sign-in. Return to Tavrolin Launcher."));
  }
};

void Service::CloseFlow(const std::shared_ptr<BrowserFlow>& flow) {
  if (flow && flow->server) flow->server->Stop();
}

core::Result<DeviceStart> Service::StartBrowserLogin(bool remember) {
  CancelBrowserLogin();

  auto flow = std::make_shared<BrowserFlow>();
  flow->verifier = TRY(RandomToken());
  flow->state = TRY(RandomToken());
  flow->remember = remember;
  flow->clock = options_.clock;
  flow->callback_wait = options_.callback_wait;
  flow->signin_site = options_.signin_site;
  flow->expires_at = options_.clock() + options_.browser_lifetime;

  BrowserFlow* raw = flow.get();  // the server is the flow's and stops before it goes
  auto server = platform::LoopbackServer::Start(
      {.head_deadline = options_.callback_head_deadline,
       .max_connections = kMaxCallbackConnections,
       .max_head_bytes = 8192,
       // The listener closes when the lifetime ends, whatever happened meanwhile.
       .close_after = std::chrono::duration_cast<std::chrono::milliseconds>(options_.browser_lifetime),
       .default_headers = {{"Cache-Control", "no-store"},
                           {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"},
                           {"Referrer-Policy", "no-referrer"}},
       .guard = [](const std::function<void()>& body) { launcherlog::Recover(kComponent, body); }},
      [raw](const platform::LoopbackRequest& req, uint64_t connection) {
        platform::LoopbackDecision decision = platform::LoopbackDecision::Reply(PlainText(500, "Internal error"));
        launcherlog::Recover(kComponent, [&] { decision = raw->Handle(req, connection); });
        return decision;
      });
  if (!server) return core::Fail(core::Error::Wrap("local TavrolinID callback", server.error()));
  flow->server = std::move(*server);
  flow->redirect_uri = fmt::format("http://127.0.0.1:{}/callback", flow->server->Port());

  std::string url = options_.signin_site + "/oauth/authorize?";
  url += "client_id=launcher";
  url += "&code_challenge=" + core::QueryEscape(CodeChallenge(flow->verifier));
  url += "&code_challenge_method=S256";
  url += "&redirect_uri=" + core::QueryEscape(flow->redirect_uri);
  if (remember) url += "&remember=true";
  url += "&scope=" + core::QueryEscape("openid profile");
  url += "&state=" + core::QueryEscape(flow->state);

  std::shared_ptr<BrowserFlow> previous;
  {
    std::lock_guard lock(browser_mu_);
    previous = std::exchange(browser_, flow);
  }
  CloseFlow(previous);
  launcherlog::Infof(kComponent, "TavrolinID browser login started remember_me={}", remember);
  return DeviceStart{.AuthorizationURL = std::move(url),
                     .ExpiresIn = std::chrono::duration_cast<std::chrono::seconds>(options_.browser_lifetime).count()};
}

void Service::CancelBrowserLogin() {
  std::shared_ptr<BrowserFlow> flow;
  {
    std::lock_guard lock(browser_mu_);
    flow = std::exchange(browser_, nullptr);
  }
  CloseFlow(flow);
}

core::Result<DevicePoll> Service::PollBrowserLogin() {
  std::shared_ptr<BrowserFlow> flow;
  {
    std::lock_guard lock(browser_mu_);
    flow = browser_;
  }
  if (!flow) return core::Fail(core::ErrorKind::kCancelled, "TavrolinID login was cancelled");
  const auto end_flow = [&] {
    {
      std::lock_guard lock(browser_mu_);
      if (browser_ == flow) browser_.reset();
    }
    CloseFlow(flow);
  };
  if (options_.clock() > flow->expires_at) {
    end_flow();
    launcherlog::Warnf(kComponent, "TavrolinID browser login expired");
    return core::Fail(core::ErrorKind::kTimeout, "TavrolinID login expired");
  }
  std::string code;
  {
    std::unique_lock lock(flow->mu);
    if (flow->refused) {
      core::Error refused = *flow->refused;
      lock.unlock();
      end_flow();
      launcherlog::Warnf(kComponent, "TavrolinID browser login ended by the sign-in site: {}", refused);
      return core::Fail(std::move(refused));
    }
    if (!flow->received) return DevicePoll{.Status = "pending"};
    code = std::exchange(flow->received, std::nullopt).value();
  }
  {
    std::lock_guard lock(browser_mu_);
    if (browser_ != flow) return core::Fail(core::ErrorKind::kCancelled, "TavrolinID login was replaced");
    browser_.reset();
  }
  flow->server->CloseListener();  // no new callbacks; the waiting one stays open for the outcome
  return FinishBrowserLogin(flow, code);
}

core::Result<DevicePoll> Service::FinishBrowserLogin(const std::shared_ptr<BrowserFlow>& flow,
                                                     const std::string& code) {
  bool ok = false;
  struct Signal {
    BrowserFlow& flow;
    bool& ok;
    ~Signal() { flow.Complete(ok); }
  } signal{*flow, ok};

  launcherlog::Infof(kComponent, "TavrolinID authorization code received; exchanging");
  core::Json body = {{"grant_type", "authorization_code"},
                     {"client_id", "launcher"},
                     {"code", code},
                     {"redirect_uri", flow->redirect_uri},
                     {"code_verifier", flow->verifier}};
  core::Json answer;
  Reply reply = DoJSON("POST", "/oauth/token", &body, "", &answer);
  if (!reply.error) {
    launcherlog::Warnf(kComponent, "TavrolinID code exchange failed: {}", reply.error.error());
    return core::Fail(reply.error.error());
  }
  std::string access, refresh, type;
  const bool complete = answer.is_object() && core::ReadString(answer, "access_token", access) &&
                        core::ReadString(answer, "refresh_token", refresh) &&
                        core::ReadString(answer, "token_type", type) && !access.empty() && !refresh.empty() &&
                        type == "bearer";
  if (!complete) return core::Fail(core::ErrorKind::kProtocol, "TavrolinID returned an incomplete token pair");

  TokenStore record;
  record.OAuth = true;
  record.Version = 1;
  record.RefreshToken = refresh;
  record.CreatedAt = options_.wall_clock();
  record.Client = "launcher";
  record.Device = "Tavrolin Launcher";
  record.Env = "prod";
  if (auto st = CommitSignIn(flow->remember, record, access, "save TavrolinID session failed",
                             "remove previous remembered session after TavrolinID login failed");
      !st) {
    return core::Fail(st.error());
  }
  ok = true;
  launcherlog::Infof(kComponent, "TavrolinID browser login completed remember_me={}", flow->remember);
  return DevicePoll{.Status = "authenticated"};
}

}  // namespace auth
