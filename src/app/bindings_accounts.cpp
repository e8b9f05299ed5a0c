// The account and server catalogue operations of the application object: sign-in (password,
// second factor, recovery-code renewal, browser), the current user, the session check, sign-out
// and the two server lists. Sign-in and sign-out are announced to the front end with
// "auth:success" and "auth:logout".
#include <algorithm>
#include <chrono>

#include "app/app.h"
#include "app/events.h"
#include "buildconfig/settings.h"
#include "buildconfig/version.h"
#include "launcherlog/launcherlog.h"

namespace app {
namespace {

// Carries out sign-in, session checks, sign-out and the server lists by passing each call to the
// account or catalogue service and turning the outcome into results and page events.
// CreateServiceAccess has to run first, since the other operations use the services it builds. A
// sign-in is announced after the current user has been loaded, and the end of a session is
// announced at most once per generation number, which a mutex guards because the account service
// can report it through a callback.
constexpr auto kServiceTimeout = std::chrono::seconds(15);

// The answer record of the sign-in operations; empty members are left out.
struct AuthLoginResult {
  bool Success = false;
  bool MFARequired = false;
  std::string MFATicket;
  std::vector<std::string> Factors;
  std::string TelegramDeliveryHint;
  bool RecoveryCodesExhausted = false;
  std::string RecoveryRenewalTicket;
  std::optional<auth::User> User;
};

// The first two keys are present in every answer, the others only when set: a plain success with a
// user gives success, mfa_required and user.
core::Json ToJson(const AuthLoginResult& r) {
  core::Json j = {{"success", r.Success}, {"mfa_required", r.MFARequired}};
  if (!r.MFATicket.empty()) j["mfa_ticket"] = r.MFATicket;
  if (!r.Factors.empty()) j["factors"] = r.Factors;
  if (!r.TelegramDeliveryHint.empty()) j["telegram_delivery_hint"] = r.TelegramDeliveryHint;
  if (r.RecoveryCodesExhausted) j["recovery_codes_exhausted"] = true;
  if (!r.RecoveryRenewalTicket.empty()) j["recovery_renewal_ticket"] = r.RecoveryRenewalTicket;
  if (r.User) j["user"] = auth::ToJson(*r.User);
  return j;
}

template <typename T>
core::Result<core::Json> Encode(core::Result<T> r) {
  if (!r) return core::Fail(r.error());
  using auth::ToJson;
  using servers::ToJson;
  return ToJson(*r);
}

}  // namespace

// A configured host wins; otherwise the address is derived from the API base, so api_ must already
// exist in that case.
std::string App::SignInSite() const {
  return hosts_.signin.empty() ? auth::SignInSiteFor(api_->BaseURL(), buildconfig::kSignInURL) : hosts_.signin;
}

// The order matters: the API stack supplies the clients and base address, and the session storage
// must exist before the account service takes a pointer to it.
void App::CreateServiceAccess() {
  api::StackOptions stack = api::DefaultStackOptions(deps_.device);
  // An empty override keeps the default base address of the stack.
  if (!deps_.api_base_url.empty()) stack.base_url = deps_.api_base_url;
  api_ = std::make_unique<api::Stack>(std::move(stack));
  // A keyring call waiting for the player (an unlock prompt) is shown on the page.
  session_storage_ = std::make_unique<auth::SessionStorage>(
      deps_.session_storage ? *deps_.session_storage
                            : auth::DefaultSessionStorageOptions(root_, [this](bool waiting) {
                                Emit(events::kKeyringWait, core::Json{{"waiting", waiting}});
                              }));
  const std::string version(buildconfig::kLauncherVersion);
  // The service holds a plain pointer to the storage, so session_storage_ must live as long as
  // accounts_. SignInSite is called here, after api_ has been set.
  accounts_ = std::make_unique<auth::Service>(auth::ServiceOptions{
      .client = api_->NewClient(kServiceTimeout),
      .base_url = api_->BaseURL(),
      .version = version,
      .storage = session_storage_.get(),
      .device = deps_.device,
      .signin_site = SignInSite(),
      .clock = deps_.clock,
      .on_session_ended = [this](uint64_t generation) { AnnounceSessionEnded(generation); },
  });
  catalogue_ =
      std::make_unique<servers::Service>(api_->NewClient(kServiceTimeout), api_->BaseURL(), version, deps_.clock);
}

// Several paths can notice the same ended session. With 3 already announced, a second call with 3
// returns silently, while 4 is recorded and sent to the page.
void App::AnnounceSessionEnded(uint64_t generation) {
  {
    // The lock covers only the comparison and the update, so logging and Emit run without holding
    // it.
    std::lock_guard lock(announce_mu_);
    if (generation <= announced_generation_) return;
    announced_generation_ = generation;
  }
  launcherlog::Infof("auth", "remote session revocation detected; returning to sign-in");
  Emit(events::kAuthLogout, core::Json{{"reason", "revoked"}});
}

// Marks a generation as already announced, so that a later revocation report for it stays silent.
// Taking the maximum keeps the number from going back: 5 stays 5 when 4 arrives.
void App::NoteSignedOut(uint64_t generation) {
  std::lock_guard lock(announce_mu_);
  announced_generation_ = std::max(announced_generation_, generation);
}

namespace {

// The session is over without the player signing out: the page goes back to sign-in. (An answer
// about a session that another sign-in has replaced meanwhile says nothing about the current one.)
bool SessionOver(const core::Error& e, const auth::Service& accounts) {
  // The error alone is not enough: while an access token is held, a newer session may be in place.
  return (e.Is(auth::kSessionRevoked) || e.Is(auth::kNoStoredSession)) && !accounts.HasAccessToken();
}

}  // namespace

core::Result<core::Json> App::AuthLogin(std::string_view login, std::string_view password, bool remember) {
  // One input field serves both kinds of login: text with an '@' is passed as the email and the
  // name stays empty, otherwise the reverse.
  const bool email = login.find('@') != std::string_view::npos;
  auto result = TRY(accounts_->Login(email ? login : "", email ? "" : login, password, remember));
  // The sign-in is only half done here, so no user is loaded and no event is sent; the page
  // continues with the ticket through AuthVerifyMFA.
  if (result.MFARequired) {
    return ToJson(AuthLoginResult{.MFARequired = true,
                                  .MFATicket = result.MFATicket,
                                  .Factors = result.MFAFactors,
                                  .TelegramDeliveryHint = result.TelegramDeliveryHint});
  }
  // If the user cannot be loaded, the error returns before the event is sent.
  auto user = TRY(accounts_->Me());
  Emit(events::kAuthSuccess);
  return ToJson(AuthLoginResult{.Success = true, .User = std::move(user)});
}

core::Result<core::Json> App::AuthVerifyMFA(std::string_view ticket, std::string_view factor, std::string_view code,
                                            bool remember) {
  auto result = TRY(accounts_->VerifyMFA(ticket, factor, code, remember));
  auto user = TRY(accounts_->Me());
  // With the recovery codes used up, the event is held back and success is false, although the
  // user is included. The page renews the codes with the ticket, and AuthCompleteRecoveryRenewal
  // then sends the event.
  if (!result.RecoveryCodesExhausted) Emit(events::kAuthSuccess);
  return ToJson(AuthLoginResult{.Success = !result.RecoveryCodesExhausted,
                                .RecoveryCodesExhausted = result.RecoveryCodesExhausted,
                                .RecoveryRenewalTicket = result.RecoveryRenewalTicket,
                                .User = std::move(user)});
}

core::Result<core::Json> App::AuthRenewRecoveryCodes(std::string_view ticket) {
  auto codes = TRY(accounts_->RenewRecoveryCodes(ticket));
  return core::Json{{"recovery_codes", codes}};
}

// Last step of the renewal path: loads the user again and sends the event that AuthVerifyMFA held
// back.
core::Result<auth::User> App::AuthCompleteRecoveryRenewal() {
  auto user = TRY(accounts_->Me());
  Emit(events::kAuthSuccess);
  return user;
}

core::Result<auth::DeviceStart> App::AuthStartTavrolinID(bool remember) {
  return accounts_->StartBrowserLogin(remember);
}

core::Result<auth::DevicePoll> App::AuthPollTavrolinID() {
  auto poll = TRY(accounts_->PollBrowserLogin());
  // Any other status goes back to the page unchanged, without loading a user or sending an event.
  if (poll.Status == "authenticated") {
    // Called for its success or failure only; the user is not part of the poll answer.
    RETURN_IF_ERROR(accounts_->Me());
    Emit(events::kAuthSuccess);
  }
  return poll;
}

void App::AuthCancelTavrolinID() { accounts_->CancelBrowserLogin(); }

// The error is returned even when the end of the session is also announced, so a caller has to
// handle both.
core::Result<auth::User> App::AuthMe() {
  auto user = accounts_->Me();
  // A session that ended (here or earlier, on a path that could not tell the page) is announced; the
  // start of a run without any session announces nothing.
  if (!user && SessionOver(user.error(), *accounts_)) AnnounceSessionEnded(accounts_->Generation());
  return user;
}

// Gives three outcomes: true for a working session, false for one that is gone, and an error when
// the check itself failed for another reason, so a failed request is not mistaken for a sign-out.
core::Result<bool> App::AuthCheckSession() {
  auto user = accounts_->Me();
  if (user) return true;
  if (SessionOver(user.error(), *accounts_)) {
    AnnounceSessionEnded(accounts_->Generation());
    return false;
  }
  // Reached with a session error while an access token is held: the answer is false, but nothing
  // is announced.
  if (user.error().Is(auth::kSessionRevoked) || user.error().Is(auth::kNoStoredSession)) return false;
  return core::Fail(user.error());
}

core::Status App::AuthLogout() {
  auto st = accounts_->Logout();
  // Runs whatever Logout returned, and before the event, so a revocation reported later for this
  // generation does not send the page a second logout. The status of Logout is still returned at
  // the end.
  NoteSignedOut(accounts_->Generation());
  Emit(events::kAuthLogout);
  return st;
}

core::Result<std::vector<servers::Server>> App::GetServers(std::string_view game) {
  return catalogue_->GetServers(game);
}

core::Result<std::vector<servers::Server>> App::GetDevelopmentServers(std::string_view game) {
  // The token is passed as a callable, so it is requested from the account service when the
  // catalogue invokes it.
  return catalogue_->GetDevelopmentServers(game, [this] { return accounts_->AuthenticatedAccessToken(); });
}

// Operations that already answer with JSON, a bool or a status are bound directly; those with
// typed records go through Encode.
void BindAccounts(App& app, shell::Bindings& b) {
  b.Bind("AuthLogin", [&app](std::string login, std::string password, bool remember) {
    return app.AuthLogin(login, password, remember);
  });
  b.Bind("AuthVerifyMFA", [&app](std::string ticket, std::string factor, std::string code, bool remember) {
    return app.AuthVerifyMFA(ticket, factor, code, remember);
  });
  b.Bind("AuthRenewRecoveryCodes", [&app](std::string ticket) { return app.AuthRenewRecoveryCodes(ticket); });
  b.Bind("AuthCompleteRecoveryRenewal", [&app] { return Encode(app.AuthCompleteRecoveryRenewal()); });
  b.Bind("AuthStartTavrolinID", [&app](bool remember) { return Encode(app.AuthStartTavrolinID(remember)); });
  b.Bind("AuthPollTavrolinID", [&app] { return Encode(app.AuthPollTavrolinID()); });
  b.Bind("AuthCancelTavrolinID", [&app] { app.AuthCancelTavrolinID(); });
  b.Bind("AuthMe", [&app] { return Encode(app.AuthMe()); });
  b.Bind("AuthCheckSession", [&app] { return app.AuthCheckSession(); });
  b.Bind("AuthLogout", [&app] { return app.AuthLogout(); });
  b.Bind("GetServers", [&app](std::string game) { return Encode(app.GetServers(game)); });
  b.Bind("GetDevelopmentServers", [&app](std::string game) { return Encode(app.GetDevelopmentServers(game)); });
}

}  // namespace app
