// The GTK 3 + WebKitGTK 4.1 shell. Everything that touches GTK or WebKit runs on the UI thread (the
// thread that called Run); other threads reach it through RunOnUI.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "launcherlog/launcherlog.h"
#include "shell/detail/gobject.h"
#include "shell/shell.h"
#include "shell/ui_thread.h"
#include "shell/worker_pool.h"

namespace shell {

using detail::ErrorText;
using detail::GChars;
using detail::GErrorPtr;
using detail::GRef;

bool IsAppURL(std::string_view url) {
  return url == kOrigin || url.starts_with(std::string(kOrigin) + "/");
}

bool IsExternalURL(std::string_view url) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(g_ascii_tolower(c));
    return out;
  };
  const std::string u = lower(url.substr(0, 8));
  return u.starts_with("https://") || u.starts_with("http://") || u.starts_with("mailto:");
}

namespace {

constexpr const char* kMessageHandler = "tavrolin";

// Settings for a small window showing one page of our own. Hardware acceleration makes the web
// process and the launcher load the GL stack and keep compositing buffers, which a page of cards
// and lists does not need; the features below are ones the front end never uses (it draws on 2D
// canvases, keeps local storage and writes to the clipboard, so those stay on).
void ApplyFootprintSettings(WebKitSettings* settings) {
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);  // IndexedDB
  webkit_settings_set_enable_fullscreen(settings, FALSE);
  webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
}

class GtkShell;

// SIGINT and SIGTERM, caught by GLib from the first moment CatchQuitSignals runs. A signal that
// arrives before the loop runs makes the loop end as soon as it starts.
std::atomic<bool> quit_signalled{false};
std::atomic<GtkShell*> running_shell{nullptr};
gboolean OnQuitSignal(gpointer);

class GtkShell final : public Context {
 public:
  explicit GtkShell(const Options& options) : options_(options), pool_(options.max_workers), intake_(1) {}
  ~GtkShell() override { Teardown(); }

  core::Status Build();
  void RunLoop();

  // Context (any thread).
  void Show() override {
    OnUI([this] {
      gtk_widget_show(window_);
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void Hide() override {
    OnUI([this] { gtk_widget_hide(window_); });
  }
  void Minimise() override {
    OnUI([this] { gtk_window_iconify(GTK_WINDOW(window_)); });
  }
  void Unminimise() override {
    OnUI([this] { gtk_window_deiconify(GTK_WINDOW(window_)); });
  }
  void Maximise() override {
    OnUI([this] { gtk_window_maximize(GTK_WINDOW(window_)); });
  }
  void Unmaximise() override {
    OnUI([this] { gtk_window_unmaximize(GTK_WINDOW(window_)); });
  }
  bool IsMaximised() override {
    return RunOnUISync([this] { return window_ != nullptr && gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE; })
        .value_or(false);
  }
  void SetSize(int width, int height) override {
    OnUI([this, width, height] {
      requested_width_ = width;
      requested_height_ = height;
      gtk_window_resize(GTK_WINDOW(window_), width, height);
    });
  }
  void Centre() override {
    OnUI([this] { CentreOnUI(); });
  }
  void SetAlwaysOnTop(bool on) override {
    OnUI([this, on] { gtk_window_set_keep_above(GTK_WINDOW(window_), on ? TRUE : FALSE); });
  }
  void Quit() override {
    RunOnUI([this] { RequestQuit(); });
  }
  void Emit(std::string_view event, std::optional<core::Json> payload) override;
  core::Status OpenURL(std::string_view url) override;
  core::Result<std::string> ChooseDirectory(std::string_view title, const std::filesystem::path& start) override;

 private:
  // Runs a window operation on the UI thread and waits for it; nothing happens once the shell stopped.
  template <typename F>
  void OnUI(F&& fn) {
    RunOnUISync([this, f = std::forward<F>(fn)]() mutable {
      if (window_ != nullptr) f();
    });
  }

  void Evaluate(std::string script) {
    RunOnUI([this, script = std::move(script)] {
      if (view_ == nullptr) return;
      webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

  void CentreOnUI();
  void RequestQuit();
  void QuitLoop();
  void Teardown();
  void StopWork();
  void Intake(uint64_t generation, const std::string& text);
  void Attach(uint64_t generation, const std::string& doc);
  void Settle(const Call& call, const Outcome& outcome) { Evaluate(SettleScript(call.doc, call.id, outcome)); }
  void HandleRuntime(const Call& call);

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void OnViewClose(WebKitWebView*, gpointer self);
  static gboolean OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* OnAutomationCreateWebView(WebKitAutomationSession*, gpointer self);

  const Options& options_;
  WorkerPool pool_;    // the page's calls
  WorkerPool intake_;  // one thread: messages from the page are parsed and dispatched in arrival order
  GMainLoop* loop_ = nullptr;
  GRef<WebKitWebContext> web_context_;
  GRef<WebKitUserContentManager> content_;
  GtkWidget* window_ = nullptr;   // owned by GTK's toplevel list until gtk_widget_destroy
  WebKitWebView* view_ = nullptr;  // child of window_
  bool quitting_ = false;  // UI thread only
  GtkNativeDialog* dialog_ = nullptr;  // UI thread only: the open folder picker
  ReloadBudget reloads_;               // UI thread only
  std::atomic<int> rejected_at_stop_{0};

  // Documents. Every load the page commits starts a new generation (UI thread); the first message
  // of the new document announces its token, and results and events are addressed to it. Events
  // emitted before the announcement wait for it (a bounded number of them).
  std::mutex doc_mu_;
  uint64_t generation_ = 0;
  std::string doc_;
  std::deque<std::pair<std::string, std::optional<core::Json>>> early_events_;
  // Intake thread only: the generation and token of the messages it saw last.
  uint64_t intake_generation_ = 0;
  std::string intake_doc_;
  int requested_width_ = 0;  // UI thread only: the last SetSize
  int requested_height_ = 0;
  friend gboolean OnQuitSignal(gpointer);
};

core::Status GtkShell::Build() {
  // Storage of the web view (local storage, caches) under the data directory.
  GRef<WebKitWebsiteDataManager> data;
  if (options_.webview_data_dir.empty()) {
    data.reset(webkit_website_data_manager_new_ephemeral());
  } else {
    const std::string base = options_.webview_data_dir.string();
    const std::string cache = (options_.webview_data_dir / "cache").string();
    data.reset(webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                               cache.c_str(), nullptr));
  }
  // One page from one origin: a single web process, never swapped for another on navigation.
  web_context_.reset(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                                     "process-swap-on-cross-site-navigation-enabled", FALSE,
                                                     nullptr)));
  // The page comes from memory: no memory or disk cache worth keeping for other documents.
  webkit_web_context_set_cache_model(web_context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(web_context_.get(), scheme.c_str(), &GtkShell::OnSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  for (const auto& [host, pem] : options_.allowed_certificates) {
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(pem.c_str(), gssize(pem.size()), &error);
    if (!cert) {
      launcherlog::Warnf("webview", "certificate for {} not usable: {}", host, error ? error->message : "unknown error");
      if (error) g_error_free(error);
      continue;
    }
    webkit_web_context_allow_tls_certificate_for_host(web_context_.get(), cert, host.c_str());
    g_object_unref(cert);
  }

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
    g_signal_connect(web_context_.get(), "automation-started", G_CALLBACK(&GtkShell::OnAutomationStarted), this);
  }

  // The page-side bridge, injected into the top frame of the embedded origin only.
  content_.reset(webkit_user_content_manager_new());
  const std::string script = PageScript(options_.bindings.Names(), options_.page_config);
  const std::string allow = std::string(kOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_.get(), user_script);
  webkit_user_script_unref(user_script);
  g_signal_connect(content_.get(), "script-message-received::tavrolin", G_CALLBACK(&GtkShell::OnScriptMessage), this);
  if (!webkit_user_content_manager_register_script_message_handler(content_.get(), kMessageHandler)) {
    return core::Fail("register the bridge message handler");
  }

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE,
      // A document restored from the page cache would not run the bridge script again.
      "enable-page-cache", FALSE, nullptr);
  ApplyFootprintSettings(settings);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), "user-content-manager",
                                       content_.get(), "settings", settings, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  const GdkRGBA bg{options_.background.red / 255.0, options_.background.green / 255.0,
                   options_.background.blue / 255.0, options_.background.alpha};
  webkit_web_view_set_background_color(view_, &bg);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::OnDecidePolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkShell::OnCreate), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::OnLoadChanged), this);
  g_signal_connect(view_, "close", G_CALLBACK(&GtkShell::OnViewClose), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShell::OnWebProcessTerminated), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, options_.title.c_str());
  gtk_window_set_default_size(win, options_.width, options_.height);
  requested_width_ = options_.width;
  requested_height_ = options_.height;
  GdkGeometry hints{};
  hints.min_width = options_.min_width;
  hints.min_height = options_.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(win, options_.frameless ? FALSE : TRUE);
  gtk_window_set_resizable(win, options_.resizable ? TRUE : FALSE);
  GdkRGBA window_bg = bg;
  GtkCssProvider* css = gtk_css_provider_new();
  GChars css_text(g_strdup_printf("window { background-color: rgba(%d,%d,%d,%g); }", options_.background.red,
                                  options_.background.green, options_.background.blue, window_bg.alpha));
  gtk_css_provider_load_from_data(css, css_text.get(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::OnDeleteEvent), this);
  if (!options_.start_hidden) gtk_widget_show(window_);

  loop_ = g_main_loop_new(nullptr, FALSE);
  return core::Ok();
}

void GtkShell::RunLoop() {
  if (options_.on_startup) options_.on_startup(*this);
  const std::string entry = std::string(kOrigin) + "/";
  webkit_web_view_load_uri(view_, entry.c_str());
  running_shell.store(this);
  if (quit_signalled.load()) QuitLoop();
  if (!quitting_) g_main_loop_run(loop_);
  running_shell.store(nullptr);
  // Long calls still running (an update download, say) are cancelled before they are waited for.
  if (options_.on_stopping) launcherlog::Recover("webview", [&] { options_.on_stopping(); });
  // Nothing runs on the UI thread any more: a thread waiting for it (a tray callback showing the
  // window, a call) is released now, so the shutdown hook may join it.
  StopWork();
  if (options_.on_shutdown) options_.on_shutdown(*this);
}

void GtkShell::StopWork() {
  // Work queued for the UI thread is dropped from here on; queued calls that have not started are
  // rejected (their answers go nowhere now) and running ones finish before the window goes away.
  detail::CloseUIQueue();
  intake_.Stop();
  pool_.Stop();
  if (const int n = rejected_at_stop_.exchange(0); n > 0) {
    launcherlog::Infof("webview", "{} queued page calls rejected at quit", n);
  }
}

void GtkShell::Teardown() {
  StopWork();
  if (window_ != nullptr) {
    gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
  }
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  content_.reset();
  web_context_.reset();
  if (loop_ != nullptr) {
    g_main_loop_unref(loop_);
    loop_ = nullptr;
  }
}

void GtkShell::QuitLoop() {
  quitting_ = true;
  // An open folder picker runs a loop of its own inside ours; closing it ends that loop first.
  if (dialog_ != nullptr) gtk_native_dialog_hide(dialog_);
  if (loop_ != nullptr) g_main_loop_quit(loop_);
}

void GtkShell::RequestQuit() {
  if (quitting_) return;
  if (options_.on_before_close && options_.on_before_close(*this)) {
    launcherlog::Infof("webview", "window close prevented by the application");
    return;
  }
  QuitLoop();
}

void GtkShell::CentreOnUI() {
  GtkWindow* win = GTK_WINDOW(window_);
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* gdk = gtk_widget_get_window(window_); gdk != nullptr) {
    monitor = gdk_display_get_monitor_at_window(display, gdk);
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  // The size asked for last: a resize that the X server has not confirmed yet does not show in
  // gtk_window_get_size.
  int width = requested_width_;
  int height = requested_height_;
  if (width <= 0 || height <= 0) gtk_window_get_size(win, &width, &height);
  gtk_window_move(win, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

core::Status GtkShell::OpenURL(std::string_view url) {
  if (!IsExternalURL(url)) {
    return core::Fail(core::ErrorKind::kInvalidArgument, fmt::format("refusing to open {:?}", launcherlog::SafeURL(url)));
  }
  auto result = RunOnUISync([this, u = std::string(url)]() -> core::Status {
    GError* raw = nullptr;
    gtk_show_uri_on_window(window_ != nullptr ? GTK_WINDOW(window_) : nullptr, u.c_str(), GDK_CURRENT_TIME, &raw);
    GErrorPtr err(raw);
    if (err) return core::Fail(fmt::format("open url: {}", ErrorText(err.get())));
    return core::Ok();
  });
  if (!result) return core::Fail(core::ErrorKind::kClosed, "shell is not running");
  if (*result) launcherlog::Infof("webview", "opened external url={}", launcherlog::SafeURL(url));
  return *result;
}

core::Result<std::string> GtkShell::ChooseDirectory(std::string_view title, const std::filesystem::path& start) {
  const auto quitting = [] { return core::Fail(core::ErrorKind::kCancelled, "choose a folder: the launcher is quitting"); };
  auto result = RunOnUISync([this, t = std::string(title), start, quitting]() -> core::Result<std::string> {
    if (quitting_) return quitting();
    if (dialog_ != nullptr) return core::Fail(core::ErrorKind::kUnavailable, "choose a folder: a folder picker is already open");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        t.c_str(), window_ != nullptr ? GTK_WINDOW(window_) : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr,
        nullptr);
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    dialog_ = GTK_NATIVE_DIALOG(dialog);
    const gint response = gtk_native_dialog_run(dialog_);
    dialog_ = nullptr;
    std::string chosen;
    if (response == GTK_RESPONSE_ACCEPT && !quitting_) {
      GChars path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
      if (path) chosen = path.get();
    }
    g_object_unref(dialog);
    if (quitting_) return quitting();
    return chosen;
  });
  if (!result) return core::Fail(core::ErrorKind::kClosed, "shell is not running");
  return *result;
}

void GtkShell::Emit(std::string_view event, std::optional<core::Json> payload) {
  std::lock_guard lock(doc_mu_);
  if (!doc_.empty()) {
    Evaluate(EmitScript(doc_, event, payload));
    return;
  }
  static constexpr std::size_t kMaxEarlyEvents = 256;
  if (early_events_.size() >= kMaxEarlyEvents) {
    launcherlog::Warnf("webview", "event {} dropped: the page has not started yet", event);
    return;
  }
  early_events_.emplace_back(std::string(event), std::move(payload));
}

void GtkShell::Attach(uint64_t generation, const std::string& doc) {
  std::lock_guard lock(doc_mu_);
  if (generation != generation_) return;  // that document is gone already
  doc_ = doc;
  for (auto& [event, payload] : early_events_) Evaluate(EmitScript(doc_, event, payload));
  early_events_.clear();
}

// Intake thread: one message at a time, in the order the page sent them.
void GtkShell::Intake(uint64_t generation, const std::string& text) {
  auto call = ParseCall(text);
  if (!call) {
    launcherlog::Warnf("webview", "bridge message dropped: {}", call.error().Message());
    return;
  }
  if (generation != intake_generation_) {
    intake_generation_ = generation;
    intake_doc_.clear();
  }
  if (call->refused) {
    // Too large or too deep to read: answered unread, and only to the page that sent it.
    if (intake_doc_.empty() || call->doc != intake_doc_) {
      launcherlog::Warnf("webview", "bridge message dropped: {}", call->refused->Message());
      return;
    }
    launcherlog::Warnf("webview", "bridge call refused: {}", call->refused->Message());
    Settle(*call, Outcome::Failure(*call->refused));
    return;
  }
  if (call->op == "runtime.attach") {
    if (!intake_doc_.empty()) {
      launcherlog::Warnf("webview", "bridge message dropped: the page announced itself already");
      return;
    }
    intake_doc_ = call->doc;
    Attach(generation, call->doc);
    Settle(*call, Outcome::Success(nullptr));
    return;
  }
  if (call->doc != intake_doc_) {
    // Only the bridge script knows its document's token: this comes from another frame.
    launcherlog::Warnf("webview", "bridge message dropped: not from the launcher page op={:?}", call->op);
    return;
  }
  if (call->op.starts_with("runtime.")) {
    RunOnUI([this, c = std::move(*call)] { HandleRuntime(c); });
    return;
  }
  auto shared = std::make_shared<Call>(std::move(*call));
  pool_.Submit(
      [this, shared] {
        Outcome outcome = Invoke(options_.bindings, *shared);
        Settle(*shared, outcome);
      },
      [this, shared] {
        ++rejected_at_stop_;
        Settle(*shared, Outcome::Failure(fmt::format("{}: the launcher is quitting", shared->op), core::ErrorKind::kClosed));
      });
}

void GtkShell::HandleRuntime(const Call& call) {
  // Window operations from the page; they run right here on the UI thread.
  const std::string_view op = std::string_view(call.op).substr(std::string_view("runtime.").size());
  Outcome outcome = Outcome::Success(nullptr);
  auto arg = [&](std::size_t i) -> const core::Json* {
    return call.args.is_array() && call.args.size() > i ? &call.args[i] : nullptr;
  };
  if (window_ == nullptr) return;
  GtkWindow* win = GTK_WINDOW(window_);
  if (op == "openURL") {
    const core::Json* url = arg(0);
    if (url == nullptr || !url->is_string()) {
      outcome = Outcome::Failure("openURL takes a URL");
    } else if (auto st = OpenURL(url->get<std::string>()); !st) {
      outcome = Outcome::Failure(st.error());
    }
  } else if (op == "quit") {
    RequestQuit();
  } else if (op == "isMaximised") {
    outcome = Outcome::Success(gtk_window_is_maximized(win) != FALSE);
  } else if (op == "maximise") {
    gtk_window_maximize(win);
  } else if (op == "minimise") {
    gtk_window_iconify(win);
  } else if (op == "unmaximise") {
    gtk_window_unmaximize(win);
  } else if (op == "unminimise") {
    gtk_window_deiconify(win);
  } else if (op == "show") {
    gtk_widget_show(window_);
    gtk_window_present(win);
  } else if (op == "startDrag") {
    // The press that asked for the move is over by the time the message arrives, so the drag
    // starts from where the pointer is now; the window manager follows it until the release.
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) {
      outcome = Outcome::Failure("startDrag: no pointer device", core::ErrorKind::kUnavailable);
    } else {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(win, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
    }
  } else if (op == "setAlwaysOnTop") {
    const core::Json* on = arg(0);
    if (on == nullptr || !on->is_boolean()) {
      outcome = Outcome::Failure("setAlwaysOnTop takes a boolean");
    } else {
      gtk_window_set_keep_above(win, on->get<bool>() ? TRUE : FALSE);
    }
  } else {
    outcome = Outcome::Failure(fmt::format("unknown operation {:?}", call.op));
  }
  Settle(call, outcome);
}

namespace {

// The length of a JavaScript string (UTF-16 code units) without copying it.
std::optional<double> StringLength(JSCValue* value) {
  JSCContext* context = jsc_value_get_context(value);
  if (context == nullptr) return std::nullopt;
  GRef<JSCValue> length_of(jsc_context_evaluate(context, "(s) => s.length", -1));
  if (!length_of || !jsc_value_is_function(length_of.get())) return std::nullopt;
  GRef<JSCValue> length(jsc_value_function_call(length_of.get(), JSC_TYPE_VALUE, value, G_TYPE_NONE));
  if (!length || !jsc_value_is_number(length.get())) return std::nullopt;
  return jsc_value_to_double(length.get());
}

}  // namespace

void GtkShell::OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // Only the embedded page may reach the bridge (and within it only the frame holding the bridge
  // script, which the document token shows).
  const char* uri = shell->view_ != nullptr ? webkit_web_view_get_uri(shell->view_) : nullptr;
  if (uri == nullptr || !IsAppURL(uri)) {
    launcherlog::Warnf("webview", "bridge message from outside the launcher origin dropped");
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    launcherlog::Warnf("webview", "bridge message dropped: not a string");
    return;
  }
  // The size is checked before the text is copied; parsing happens on the intake thread.
  const auto units = StringLength(value);
  if (!units || *units > static_cast<double>(kMaxMessageUnits)) {
    launcherlog::Warnf("webview", "bridge message dropped: {} characters, over the limit of {}",
                       units ? static_cast<uint64_t>(*units) : 0, kMaxMessageUnits);
    return;
  }
  GChars text(jsc_value_to_string(value));
  uint64_t generation = 0;
  {
    std::lock_guard lock(shell->doc_mu_);
    generation = shell->generation_;
  }
  shell->intake_.Submit(
      [shell, generation, t = text ? std::string(text.get()) : std::string()] { shell->Intake(generation, t); });
}

void GtkShell::OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const EmbeddedFile* file = nullptr;
  if (IsAppURL(uri)) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    file = FindFile(shell->options_.assets, path != nullptr ? path : "");
  }
  if (file == nullptr) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", std::string(uri).c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    launcherlog::Warnf("webview", "embedded file not found url={}", launcherlog::SafeURL(uri));
    return;
  }
  GRef<GInputStream> stream(g_memory_input_stream_new_from_data(file->data.data(),
                                                                static_cast<gssize>(file->data.size()), nullptr));
  GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(file->data.size())));
  const std::string mime(file->mime);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  // Headers of our own replace the length given with the stream: without this one the page
  // would read every file as one of unknown size.
  soup_message_headers_set_content_length(headers, static_cast<goffset>(file->data.size()));
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Security-Policy", shell->options_.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
  launcherlog::Debugf("webview", "served embedded file path={} mime={} bytes={}", file->path, file->mime, file->data.size());
}

gboolean GtkShell::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's default
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request) != nullptr ? webkit_uri_request_get_uri(request) : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && IsAppURL(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // A link or window.open to the outside goes to the system browser; anything else is refused.
  const bool user_asked = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                          webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (user_asked && IsExternalURL(uri)) {
    if (auto st = shell->OpenURL(uri); !st) {
      launcherlog::Warnf("webview", "open external link failed: {}", st.error().Message());
    }
  } else {
    launcherlog::Warnf("webview", "navigation refused url={}", LoggableURL(uri));
  }
  return TRUE;
}

GtkWidget* GtkShell::OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void GtkShell::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document: whatever was addressed to the one before no longer reaches the page.
    std::lock_guard lock(shell->doc_mu_);
    ++shell->generation_;
    shell->doc_.clear();
    shell->early_events_.clear();
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || !IsAppURL(uri)) return;
  if (shell->options_.on_dom_ready) {
    shell->pool_.Submit([shell] { shell->options_.on_dom_ready(*shell); });
  }
}

void GtkShell::OnViewClose(WebKitWebView*, gpointer self) {
  // window.close() from the page, or the end of an automation session.
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->options_.automation) {
    shell->QuitLoop();
  } else {
    shell->RequestQuit();
  }
}

gboolean GtkShell::OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  const bool abnormal = reason == WEBKIT_WEB_PROCESS_CRASHED || reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT;
  if (!abnormal || shell->quitting_) {
    launcherlog::Infof("webview", "web process terminated reason={}", static_cast<int>(reason));
    return TRUE;
  }
  if (!shell->reloads_.Allow(ReloadBudget::Clock::now())) {
    // A page that keeps taking its process down would do so forever: give up and quit.
    launcherlog::Errorf("webview", "web process terminated reason={} again; not reloading, quitting",
                        static_cast<int>(reason));
    shell->RequestQuit();
    return TRUE;
  }
  launcherlog::Errorf("webview", "web process terminated reason={}; reloading", static_cast<int>(reason));
  const std::string entry = std::string(kOrigin) + "/";
  webkit_web_view_load_uri(view, entry.c_str());
  return TRUE;
}

gboolean GtkShell::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkShell*>(self)->RequestQuit();
  return TRUE;  // the window is destroyed by Teardown, never by GTK's default handler
}

void GtkShell::OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->options_.application_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(shell->options_.application_version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::OnAutomationCreateWebView), shell);
  launcherlog::Infof("webview", "automation session started");
}

WebKitWebView* GtkShell::OnAutomationCreateWebView(WebKitAutomationSession*, gpointer self) {
  return static_cast<GtkShell*>(self)->view_;
}

gboolean OnQuitSignal(gpointer) {
  launcherlog::Infof("webview", "termination signal received; quitting");
  quit_signalled.store(true);
  if (GtkShell* shell = running_shell.load()) shell->QuitLoop();
  return G_SOURCE_CONTINUE;
}

}  // namespace

void CatchQuitSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_unix_signal_add(SIGINT, &OnQuitSignal, nullptr);
    g_unix_signal_add(SIGTERM, &OnQuitSignal, nullptr);
  });
}

core::Status Run(const Options& options) {
  CatchQuitSignals();
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return core::Fail(core::ErrorKind::kUnavailable, "open display: GTK could not be initialised");
  }
  detail::OpenUIQueue();
  // SIGINT and SIGTERM may be blocked by the caller so that no other thread takes them; the UI
  // thread accepts them while the loop runs (GLib turns them into a quit on the loop).
  sigset_t quit_signals;
  sigset_t previous;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  core::Status status = core::Ok();
  {
    GtkShell shell(options);
    if (auto st = shell.Build(); !st) {
      status = core::FailWrap("build launcher window", st.error());
    } else {
      pthread_sigmask(SIG_UNBLOCK, &quit_signals, &previous);
      shell.RunLoop();
    }
  }
  if (status) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return status;
}

}  // namespace shell
