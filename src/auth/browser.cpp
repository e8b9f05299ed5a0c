// Browser sign-in: an authorisation-code flow with PKCE whose code arrives on a one-shot HTTP
// listener on 127.0.0.1. The callback hands the code to the next poll and keeps the browser's
// request open until the poll has exchanged it, so the page can tell whether the launcher is
// connected.
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <thread>

#include "auth/auth.h"
#include "core/encoding.h"
#include "core/random.h"
#include "core/strings.h"
#include "launcherlog/launcherlog.h"

namespace auth {
namespace {

constexpr std::string_view kComponent = "auth";
constexpr size_t kMinCodeLength = 32;
constexpr size_t kMaxCodeLength = 256;

core::Result<std::string> RandomToken() {
  std::string bytes = TRY(core::RandomBytes(32));
  return core::Base64Encode(bytes, core::Base64::kURLRaw);
}

void PlainText(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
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

  httplib::Server server;
  std::thread listener;
  std::jthread timer;
  std::atomic<bool> finished{false};  // the listener thread has returned

  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<std::string> received;  // the code, until a poll takes it
  bool offered = false;                 // a code was accepted (one per flow)
  std::optional<bool> completed;        // outcome of the exchange for the waiting browser
  bool abandoned = false;               // the service is going away

  ~BrowserFlow() {
    {
      std::lock_guard lock(mu);
      abandoned = true;
    }
    cv.notify_all();
    server.stop();
    if (timer.joinable()) {
      timer.request_stop();
      timer.join();
    }
    if (listener.joinable()) listener.join();
  }

  void Complete(bool ok) {
    {
      std::lock_guard lock(mu);
      if (!completed) completed = ok;
    }
    cv.notify_all();
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    const std::string state = req.has_param("state") ? req.get_param_value("state", 0) : "";
    if (req.method != "GET" || req.path != "/callback" || !core::ConstantTimeEqual(state, this->state) ||
        clock() > expires_at) {
      PlainText(res, 400, "Invalid authorization request");
      return;
    }
    const std::string code = req.has_param("code") ? req.get_param_value("code", 0) : "";
    if (code.size() < kMinCodeLength || code.size() > kMaxCodeLength) {
      PlainText(res, 400, "Authorization code is missing");
      return;
    }
    std::unique_lock lock(mu);
    if (offered) {
      PlainText(res, 409, "Already received");
      return;
    }
    offered = true;
    received = code;
    launcherlog::Infof(kComponent, "TavrolinID callback received; waiting for the launcher to finish sign-in");
    const bool answered =
        cv.wait_for(lock, callback_wait, [this] { return completed.has_value() || abandoned; }) && completed;
    if (!answered) {
      PlainText(res, 504, "Launcher did not complete sign-in. Return to Tavrolin Launcher.");
    } else if (*completed) {
      res.status = 303;
      res.set_header("Location", signin_site + "/#launcher-connected");
    } else {
      PlainText(res, 502, "Launcher sign-in failed. Return to Tavrolin Launcher and retry.");
    }
  }
};

void Service::CloseFlow(const std::shared_ptr<BrowserFlow>& flow) {
  if (!flow) return;
  flow->server.stop();
  flow->timer.request_stop();
}

void Service::ReapFlows() {
  std::vector<std::shared_ptr<BrowserFlow>> done;
  {
    std::lock_guard lock(browser_mu_);
    auto keep = std::partition(flows_.begin(), flows_.end(), [&](const auto& f) { return f == browser_ || !f->finished; });
    done.assign(keep, flows_.end());
    flows_.erase(keep, flows_.end());
  }
  // Destroyed here, outside the lock: their threads have ended.
}

core::Result<DeviceStart> Service::StartBrowserLogin(bool remember) {
  CancelBrowserLogin();
  ReapFlows();

  auto flow = std::make_shared<BrowserFlow>();
  flow->verifier = TRY(RandomToken());
  flow->state = TRY(RandomToken());
  flow->remember = remember;
  flow->clock = options_.clock;
  flow->callback_wait = options_.callback_wait;
  flow->signin_site = options_.signin_site;

  BrowserFlow* raw = flow.get();
  flow->server.set_read_timeout(options_.callback_read_timeout);
  flow->server.set_keep_alive_max_count(1);
  flow->server.set_payload_max_length(4096);
  flow->server.set_default_headers({{"Cache-Control", "no-store"},
                                    {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"},
                                    {"Referrer-Policy", "no-referrer"}});
  flow->server.set_pre_routing_handler([raw](const httplib::Request& req, httplib::Response& res) {
    launcherlog::Recover(kComponent, [&] { raw->Handle(req, res); });
    return httplib::Server::HandlerResponse::Handled;
  });
  const int port = flow->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    return core::Fail(core::Error::Wrap("local TavrolinID callback",
                                        core::Error(core::ErrorKind::kUnavailable, "listen tcp 127.0.0.1:0 failed")));
  }
  flow->redirect_uri = fmt::format("http://127.0.0.1:{}/callback", port);
  flow->expires_at = options_.clock() + options_.browser_lifetime;

  flow->listener = std::thread([raw] {
    launcherlog::Recover(kComponent, [raw] { raw->server.listen_after_bind(); });
    raw->finished = true;
  });
  // stop() only takes effect once the server runs.
  for (int i = 0; i < 5000 && !flow->server.is_running() && !flow->finished; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto lifetime = options_.browser_lifetime;
  flow->timer = std::jthread([raw, lifetime](std::stop_token stop) {
    launcherlog::Recover(kComponent, [&] {
      std::unique_lock lock(raw->mu);
      raw->cv.wait_for(lock, stop, lifetime, [] { return false; });
    });
    raw->server.stop();  // the listener closes when the lifetime ends, whatever happened meanwhile
  });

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
    flows_.push_back(flow);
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
  if (options_.clock() > flow->expires_at) {
    {
      std::lock_guard lock(browser_mu_);
      if (browser_ == flow) browser_.reset();
    }
    CloseFlow(flow);
    launcherlog::Warnf(kComponent, "TavrolinID browser login expired");
    return core::Fail(core::ErrorKind::kTimeout, "TavrolinID login expired");
  }
  std::string code;
  {
    std::lock_guard lock(flow->mu);
    if (!flow->received) return DevicePoll{.Status = "pending"};
    code = std::exchange(flow->received, std::nullopt).value();
  }
  {
    std::lock_guard lock(browser_mu_);
    if (browser_ != flow) return core::Fail(core::ErrorKind::kCancelled, "TavrolinID login was replaced");
    browser_.reset();
  }
  CloseFlow(flow);  // no new callbacks; the waiting one stays open for the outcome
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

  if (options_.storage) {
    if (flow->remember) {
      TokenStore record;
      record.OAuth = true;
      record.Version = 1;
      record.RefreshToken = refresh;
      record.CreatedAt = options_.wall_clock();
      record.Client = "launcher";
      record.Device = "Tavrolin Launcher";
      record.Env = "prod";
      if (auto st = options_.storage->SaveTokenStore(record); !st) {
        launcherlog::Errorf(kComponent, "save TavrolinID session failed: {}", st.error());
        return core::Fail(st.error());
      }
    } else if (auto st = options_.storage->DeleteTokenStore(); !st) {
      launcherlog::Errorf(kComponent, "remove previous remembered session after TavrolinID login failed: {}",
                          st.error());
      return core::Fail(st.error());
    }
  }
  SetAccessToken(access);
  ClearUserCache();
  ok = true;
  launcherlog::Infof(kComponent, "TavrolinID browser login completed remember_me={}", flow->remember);
  return DevicePoll{.Status = "authenticated"};
}

}  // namespace auth
