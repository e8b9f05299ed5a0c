// The operations the front end calls, and the launcher's shell options.
#include "app/app.h"
#include "buildconfig/settings.h"
#include "buildconfig/version.h"
#include "core/strings.h"
#include "core/url.h"
#include "http/trust.h"
#include "launcherlog/launcherlog.h"

namespace app {
namespace {

// Joins the page to the application object: a table of named operations is filled with lambdas
// that hold the App by reference, and the shell options carry that table along with the lifecycle
// callbacks. Settings arrive as JSON and pass through Decode into typed records, while typed
// answers go back through Encode, so a failure at either step reaches the caller as an error
// result. ShellOptions builds the table itself, and the App must outlive the shell that holds it.
template <typename T>
core::Result<T> Decode(const core::Json& json) {
  T record;
  RETURN_IF_ERROR(settings::DecodeInto(json, record));
  return record;
}

template <typename T>
core::Result<core::Json> Encode(core::Result<T> r) {
  if (!r) return core::Fail(r.error());
  using settings::ToJson;
  using diagnostics::ToJson;
  // The two using declarations put both overload sets in scope, so the type of the value picks its
  // ToJson.
  return ToJson(*r);
}

// The web view cannot be told to trust the development authority itself: when the launcher trusts
// one, the content network's certificate is fetched over a connection verified with it, and the web
// view accepts exactly that certificate for that host, so that the page's pictures load over HTTPS.
std::vector<std::pair<std::string, std::string>> DevelopmentCertificates(const endpoints::Hosts& hosts) {
  std::vector<std::pair<std::string, std::string>> out;
  // Without a development authority the list stays empty and no connection is made.
  if (http::ProcessTrust().development_ca_pem.empty()) return out;
  auto url = core::ParseURL(hosts.content);
  // Only an https address with a host has a certificate to fetch; the scheme is lowered first, so
  // "HTTPS" passes too.
  if (!url || core::Lower(url->scheme) != "https" || url->host.empty()) return out;
  auto pem = http::PeerCertificate(hosts.content, std::chrono::seconds(3));
  // A failed fetch does not stop the start: it is logged, and the page gets no accepted
  // certificate.
  if (!pem) {
    launcherlog::Warnf("webview", "content network certificate for the page unavailable: {}", pem.error());
    return out;
  }
  launcherlog::Infof("webview", "page accepts the development certificate of host={}", url->host);
  out.emplace_back(url->host, std::move(*pem));
  return out;
}

}  // namespace

void BindLaunch(App& app, shell::Bindings& b);  // bindings_launch.cpp

shell::Bindings Bindings(App& app) {
  shell::Bindings b;
  b.Bind("ShowMainWindow", [&app] { app.ShowMainWindow(); });
  b.Bind("ShowUpdateWindow", [&app] { app.ShowUpdateWindow(); });
  b.Bind("ShowInstallWindow", [&app] { app.ShowInstallWindow(); });
  b.Bind("GetLauncherVersion", [&app] { return app.GetLauncherVersion(); });

  b.Bind("GetLauncherSettings", [&app] { return Encode(app.GetLauncherSettings()); });
  b.Bind("SaveLauncherSettings", [&app](core::Json s) -> core::Result<core::Json> {
    // A record that does not decode returns its error here, before anything is saved.
    auto record = TRY(Decode<LauncherSettings>(s));
    return Encode(app.SaveLauncherSettings(record));
  });
  b.Bind("ResetLauncherSettings", [&app] { return Encode(app.ResetLauncherSettings()); });
  b.Bind("GetMemoryLimits", [&app] { return Encode(app.GetMemoryLimits()); });
  b.Bind("GetClientSettings", [&app](std::string code) { return Encode(app.GetClientSettings(code)); });
  b.Bind("SaveClientSettings", [&app](std::string code, core::Json s) -> core::Result<core::Json> {
    auto record = TRY(Decode<ClientSettings>(s));
    return Encode(app.SaveClientSettings(code, record));
  });

  b.Bind("OpenLauncherLogsFolder", [&app] { return app.OpenLauncherLogsFolder(); });
  b.Bind("OpenLauncherDataFolder", [&app] { return app.OpenLauncherDataFolder(); });
  b.Bind("ExportDiagnostics", [&app] { return Encode(app.ExportDiagnostics()); });
  b.Bind("LogFrontend", [&app](core::Json entry) -> core::Status {
    auto e = TRY(DecodeFrontendLogEntry(entry));
    app.LogFrontend(e);
    return core::Ok();
  });
  // The remaining groups register into the same table; note that the argument order differs
  // between these helpers.
  BindLaunch(app, b);
  BindUpdate(b, app);
  BindInstallOperations(b, app);
  BindAccounts(app, b);
  return b;
}

shell::Options ShellOptions(App& app, const std::filesystem::path& webview_data_dir, bool automation) {
  shell::Options o;
  o.title = std::string(kWindowTitle);
  o.width = 314;
  o.height = 112;
  // The minimum equals the initial size, so the resizable window can grow but not shrink below 314
  // by 112.
  o.min_width = 314;
  o.min_height = 112;
  o.frameless = true;
  o.start_hidden = true;
  o.resizable = true;
  o.background = {17, 24, 39, 1};
  o.assets = shell::FrontendFiles();
  o.bindings = Bindings(app);
  o.on_startup = [&app](shell::Context& ctx) { app.Startup(ctx); };
  o.on_dom_ready = [&app](shell::Context& ctx) { app.DomReady(ctx); };
  o.on_before_close = [&app](shell::Context& ctx) { return app.BeforeClose(ctx); };
  o.on_stopping = [&app] { app.CancelLongWork(); };
  o.on_shutdown = [&app](shell::Context& ctx) { app.Shutdown(ctx); };
  o.webview_data_dir = webview_data_dir;
  // Both the request and the build channel must agree; a refused request leaves the option false
  // and logs the warning below.
  o.automation = automation && AutomationAllowed(buildconfig::kChannel);
  if (automation && !o.automation) launcherlog::Warnf("app", "--automation refused: not available in release builds");
  const endpoints::Hosts& hosts = app.Hosts();
  o.content_security_policy = shell::ContentSecurityPolicy({hosts.content});
  o.allowed_certificates = DevelopmentCertificates(hosts);
  o.page_config = {{"hosts",
                    {{"content", hosts.content},
                     {"site", hosts.site},
                     {"account", hosts.account},
                     {"signIn", app.SignInSite()}}}};
  o.application_version = std::string(buildconfig::kLauncherVersion);
  return o;
}

}  // namespace app
