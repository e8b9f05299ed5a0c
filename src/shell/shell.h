// The desktop shell: one undecorated GTK window titled "Tavrolin" holding a WebKitGTK web view that
// shows the embedded front end from tavrolin://app/ (index.html first). The page reaches the bound
// operations and the window through window.tavrolin (docs/bridge.md); calls run on a worker pool,
// never on the UI thread, and events may be emitted from any thread through the Context.
//
//   shell::Options options = app::ShellOptions(*app, root, automation);   // the launcher's table
//   auto status = shell::Run(options);   // returns once the application has quit
//
// Hooks: on_startup (UI thread, before the page loads), on_dom_ready (each finished load of the
// page, on a worker), on_before_close (UI thread, when the window is asked to close or the
// application to quit; true keeps the window open), on_stopping (UI thread, once the loop has ended
// and before running calls are waited for: the place to cancel long work such as a download),
// on_shutdown (UI thread, after the loop ended and the calls were waited for).
// By the time on_shutdown runs, work handed to the UI thread is refused (so a thread waiting for
// the UI thread is released and may be joined there), calls the page queued but that have not
// started are dropped, and window operations do nothing. SIGINT and SIGTERM quit the loop without
// asking on_before_close (closing an open folder picker first), so the shutdown hook and the
// caller's end-of-process steps still run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/context.h"
#include "shell/policy.h"

namespace shell {

inline constexpr std::string_view kScheme = "tavrolin";
inline constexpr std::string_view kOrigin = "tavrolin://app";

struct Colour {
  uint8_t red = 0, green = 0, blue = 0;
  double alpha = 1;
};

struct Options {
  std::string title = "Tavrolin";
  int width = 314;
  int height = 112;
  int min_width = 314;
  int min_height = 112;
  bool frameless = true;
  bool start_hidden = true;
  bool resizable = true;
  Colour background{17, 24, 39, 1};

  std::span<const EmbeddedFile> assets;  // served at tavrolin://app/, index.html is the entry page
  Bindings bindings;                     // the bound object's operations

  std::function<void(Context&)> on_startup;
  std::function<void(Context&)> on_dom_ready;
  std::function<bool(Context&)> on_before_close;
  std::function<void()> on_stopping;
  std::function<void(Context&)> on_shutdown;

  // Certificates (PEM) the web view accepts for a host although no authority of the system's store
  // issued them: in development runs, the development network's, already verified by the launcher
  // against the development authority it was told to trust. Empty in release builds.
  std::vector<std::pair<std::string, std::string>> allowed_certificates;  // host, certificate

  // What the page reads as window.tavrolin.config (a JSON object).
  core::Json page_config = core::Json::object();

  // Sent as the Content-Security-Policy of every embedded file.
  std::string content_security_policy = ContentSecurityPolicy();

  std::filesystem::path webview_data_dir;  // the web view's storage; empty: an ephemeral session
  bool automation = false;                 // let WebKitWebDriver drive this window
  std::string application_name = "Tavrolin";
  std::string application_version;
  std::size_t max_workers = 16;
};

// Lets GLib take SIGINT and SIGTERM from now on: they no longer end the process on the spot but
// quit the shell's loop (at once if it runs, as soon as it starts otherwise). Run calls it too;
// main calls it first thing so that no thread of any library takes the default action meanwhile.
void CatchQuitSignals();

// Runs the shell on the calling thread (which becomes the UI thread) until the application quits.
// Fails when no display can be opened or the window cannot be built.
core::Status Run(const Options& options);

// True for URLs the web view may load: the embedded origin and the documents WebKit makes itself.
bool IsAppURL(std::string_view url);
// True for URLs handed to the system browser instead: http, https and mailto.
bool IsExternalURL(std::string_view url);

}  // namespace shell
