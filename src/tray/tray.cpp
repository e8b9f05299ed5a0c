/*
 * Shows an icon in the desktop's tray by exporting a StatusNotifierItem object over D-Bus and runs
 * a callback when it is activated. New starts a tray thread that connects and then runs a GLib
 * main loop, and it returns once the connection has succeeded or failed. Show and Hide make their
 * bus calls on the caller's thread but pass the export and its removal to the tray thread through
 * OnTray. Activations run on threads of their own, so the loop keeps answering. Separate locks
 * cover the item's state, the task queue and the activations; Close ends the loop and joins the
 * threads.
 */
#include "tray/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "launcherlog/launcherlog.h"

namespace tray {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// Export registers the first interface of this description, and GDBus checks incoming calls and
// property reads against it. A property added here also needs a branch in OnGetProperty that
// returns a value of the declared type.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

struct GErrorGuard {
  GError* e = nullptr;
  ~GErrorGuard() {
    if (e != nullptr) g_error_free(e);
  }
  std::string Text() const { return e != nullptr && e->message != nullptr ? e->message : "unknown error"; }
};

GVariant* EmptyPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The icon in the sizes tray hosts draw, as the item's IconPixmap value (ARGB32 in network byte
// order); nullptr when the bytes are no picture.
GVariant* IconPixmaps(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GErrorGuard err;
  const bool loaded =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &err.e) != FALSE &&
      gdk_pixbuf_loader_close(loader, &err.e) != FALSE;
  if (!loaded) {
    // A loader must be closed before its last reference goes, which a failed write may not have
    // done; the error is already held in err.
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    launcherlog::Warnf("tray", "launcher icon unreadable, using the theme icon: {}", err.Text());
    return nullptr;
  }
  GdkPixbuf* source = gdk_pixbuf_loader_get_pixbuf(loader);  // owned by the loader
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (int size : {16, 24, 32, 48, 64}) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_BILINEAR);
    if (scaled == nullptr) continue;
    // Keeps an existing alpha channel or adds an opaque one, so each pixel is four bytes, as the x
    // * 4 step below relies on.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
    g_object_unref(scaled);
    if (rgba == nullptr) continue;
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    std::vector<guchar> argb;
    argb.reserve(static_cast<std::size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
      // Rows are found through the stride because a pixbuf may pad them beyond size * 4 bytes.
      const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
      for (int x = 0; x < size; ++x) {
        const guchar* px = row + x * 4;
        // Moves alpha from last to first: the RGBA bytes 10 20 30 ff become ff 10 20 30.
        argb.insert(argb.end(), {px[3], px[0], px[1], px[2]});
      }
    }
    g_object_unref(rgba);
    // The array value holds a copy of the bytes, so argb may go at the end of this round.
    g_variant_builder_add(&builder, "(ii@ay)", size, size,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  }
  g_object_unref(loader);
  // Turns the floating reference into one that Impl owns and its destructor releases, so the same
  // value can serve many property reads.
  return g_variant_ref_sink(g_variant_builder_end(&builder));
}

}  // namespace

struct Service::Impl {
  std::function<void()> on_activate;
  Options options;
  std::string bus_name;

  // Guards visible and closed (the item's state as callers see it).
  mutable std::mutex mu;
  bool visible = false;
  bool closed = false;
  // A Hide failed half-way: the item still counts as visible, but the next Show publishes it anew.
  bool broken = false;
  // The same as visible, for the tray thread (which must never wait for mu: Show holds it while
  // waiting for the tray thread).
  std::atomic<bool> published{false};

  GVariant* pixmaps = nullptr;  // the launcher's icon; nullptr: the theme icon
  guint watcher_watch = 0;      // tray thread: the watch on the StatusNotifierWatcher's name
  std::string watcher_owner;    // tray thread: its unique name when last seen

  // The tray thread's loop and the work handed to it.
  std::mutex queue_mu;
  std::deque<std::function<void()>> queue;
  // Guarded by queue_mu. While it is true, context and loop are valid and a queued task is certain
  // to be drained, either by the loop or by the last Drain in ThreadMain.
  bool loop_running = false;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  std::jthread thread;

  std::mutex activation_mu;
  bool accepting_activations = true;
  // The flag is shared with the thread, so it stays reachable while the vector moves its elements,
  // and it tells StartActivation which threads can be joined without a wait.
  struct Activation {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Activation> activations;

  ~Impl() {
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (pixmaps != nullptr) g_variant_unref(pixmaps);
  }

  // Runs fn on the tray thread and waits; std::nullopt when the loop no longer runs.
  template <typename F>
  auto OnTray(F&& fn) -> std::optional<decltype(fn())> {
    using R = decltype(fn());
    // Never call OnTray from the tray thread: it would wait for a task that only that thread can
    // run.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    {
      // The check, the push and the attach share one lock with the change of loop_running in
      // ThreadMain. A task is therefore either refused or queued before the final Drain, and
      // context cannot be released in between.
      std::lock_guard lock(queue_mu);
      if (!loop_running) return std::nullopt;
      queue.push_back([promise = std::move(promise), f = std::forward<F>(fn)]() mutable { promise->set_value(f()); });
      GSource* source = g_idle_source_new();
      g_source_set_callback(source, &Impl::Drain, this, nullptr);
      g_source_attach(source, context);
      g_source_unref(source);
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::nullopt;
    }
  }

  static gboolean Drain(gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    std::deque<std::function<void()>> batch;
    {
      // The batch is taken out under the lock but run without it, so a caller can queue more
      // meanwhile. One call may run several tasks; the idle sources of the others then find an
      // empty queue.
      std::lock_guard lock(impl->queue_mu);
      batch.swap(impl->queue);
    }
    for (auto& task : batch) task();
    return G_SOURCE_REMOVE;
  }

  core::Status Connect() {
    std::string address = options.bus_address;
    if (address.empty()) {
      // Never start a bus of our own (autolaunch): use the session's, or report that there is none.
      const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      std::error_code ec;
      const bool user_bus = runtime != nullptr && *runtime != '\0' &&
                            std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
      if ((env == nullptr || *env == '\0') && !user_bus) {
        return core::Fail(core::ErrorKind::kUnavailable, "connect to the session bus: no session bus address");
      }
      GErrorGuard err;
      gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err.e);
      if (found == nullptr) {
        return core::Fail(core::ErrorKind::kUnavailable, fmt::format("connect to the session bus: {}", err.Text()));
      }
      address = found;
      g_free(found);
    }
    GErrorGuard err;
    // A connection of its own, not the one GLib shares within the process, so that the bus name
    // and its release belong to this item alone.
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err.e);
    if (connection == nullptr) {
      return core::Fail(core::ErrorKind::kUnavailable, fmt::format("connect to the session bus: {}", err.Text()));
    }
    // Losing the bus must not end the process, which GLib would do if this were set.
    g_dbus_connection_set_exit_on_close(connection, FALSE);

    GErrorGuard call_err;
    // Without a watcher there is nobody to register the icon with, so this fails the connection,
    // and New with it, instead of a later Show.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", std::string(kWatcherName).c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &call_err.e);
    if (reply == nullptr) {
      return core::Fail(core::ErrorKind::kUnavailable, fmt::format("look up the status notifier watcher: {}", call_err.Text()));
    }
    // A gboolean is the size of an int, and "(b)" writes that many bytes; a C++ bool would be too
    // small.
    gboolean has_owner = FALSE;
    g_variant_get(reply, "(b)", &has_owner);
    g_variant_unref(reply);
    if (!has_owner) return core::Fail(core::ErrorKind::kUnavailable, "no status notifier watcher on the session bus");
    return core::Ok();
  }

  void ThreadMain(std::promise<core::Status>& started) {
    context = g_main_context_new();
    // Has to come before the connection, the name watch and the exports: GDBus delivers their
    // callbacks to the context that is the thread's default when they are set up.
    g_main_context_push_thread_default(context);
    loop = g_main_loop_new(context, FALSE);
    auto status = Connect();
    if (status) {
      std::lock_guard lock(queue_mu);
      // Set before New is released, so that a Show right after New is accepted. A task that
      // arrives before the loop runs waits in the context.
      loop_running = true;
    }
    if (status) {
      watcher_watch = g_bus_watch_name_on_connection(connection, std::string(kWatcherName).c_str(),
                                                     G_BUS_NAME_WATCHER_FLAGS_NONE, &Impl::OnWatcherAppeared, nullptr,
                                                     this, nullptr);
    }
    // The promise lives on New's stack and New may return once it has the value, so nothing after
    // this line may use started.
    started.set_value(status);
    if (status) g_main_loop_run(loop);
    if (watcher_watch != 0) {
      g_bus_unwatch_name(watcher_watch);
      watcher_watch = 0;
    }
    {
      std::lock_guard lock(queue_mu);
      loop_running = false;
    }
    Drain(this);  // tasks queued while the loop ended run here rather than being lost
    if (registration != 0) {
      g_dbus_connection_unregister_object(connection, registration);
      registration = 0;
    }
    if (connection != nullptr) {
      // Sends what is still in the outgoing buffer before the reference is dropped.
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
      connection = nullptr;
    }
    g_main_loop_unref(loop);
    loop = nullptr;
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    context = nullptr;
  }

  // --- the exported item (tray thread) ---

  // A tray host that starts (again) knows nothing of items registered with the one before.
  static void OnWatcherAppeared(GDBusConnection* connection, const gchar*, const gchar* owner, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // The first call only records the owner that was already there. If the owner later changes
    // from :1.5 to :1.42, the new watcher does not know the item and gets it registered again, but
    // only while it is published; otherwise the next Show registers it.
    const bool restarted = !impl->watcher_owner.empty() && impl->watcher_owner != owner;
    impl->watcher_owner = owner;
    if (!restarted || !impl->published.load()) return;
    const std::string watcher(kWatcherName);
    launcherlog::Infof("tray", "status notifier watcher restarted; registering the tray icon again");
    // Asynchronous because this runs on the tray thread, where a blocking call would hold up
    // property reads from the very host being asked. The reply handler gets no Impl, as it only
    // logs.
    g_dbus_connection_call(connection, watcher.c_str(), "/StatusNotifierWatcher", watcher.c_str(),
                           "RegisterStatusNotifierItem", g_variant_new("(s)", impl->bus_name.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, impl->options.call_timeout_ms, nullptr,
                           &Impl::OnReRegistered, nullptr);
  }

  static void OnReRegistered(GObject* source, GAsyncResult* result, gpointer) {
    GErrorGuard err;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err.e);
    if (reply == nullptr) {
      launcherlog::Warnf("tray", "register the tray icon with the new watcher failed: {}", err.Text());
      return;
    }
    g_variant_unref(reply);
  }

  static void OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                           GDBusMethodInvocation* invocation, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Only Activate has an effect; the other declared methods get the same empty reply, so the
    // host sees no error.
    if (g_strcmp0(method, "Activate") == 0) impl->StartActivation();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError** error, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const std::string_view p(name);
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("tavrolin-launcher");
    if (p == "Title") return g_variant_new_string("Tavrolin");
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    // The icon travels in one of two ways: with a decoded picture the name is empty and IconPixmap
    // holds the sizes, without one the theme name is given and the pixmap list is empty. pixmaps
    // is set before the tray thread starts and does not change while it runs, so it needs no lock.
    if (p == "IconName") return g_variant_new_string(impl->pixmaps != nullptr ? "" : impl->options.icon_name.c_str());
    // GDBus consumes one reference of the value returned. The stored pixmaps value is not
    // floating, so it needs an extra reference here, or the first read would take the one Impl
    // owns.
    if (p == "IconPixmap") return impl->pixmaps != nullptr ? g_variant_ref(impl->pixmaps) : EmptyPixmaps();
    if (p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
    if (p == "ToolTip") {
      const std::string tip(kTooltip);
      GVariant* parts[] = {g_variant_new_string(""), EmptyPixmaps(), g_variant_new_string(tip.c_str()),
                           g_variant_new_string("")};
      return g_variant_new_tuple(parts, 4);
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // The property has the object path type, for which an empty string is not valid, so a
    // placeholder path says there is no menu.
    if (p == "Menu") return g_variant_new_object_path("/NO_DBUSMENU");
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", name);
    return nullptr;
  }

  // Runs on the tray thread and returns without waiting for the callback. Two quick activations
  // can therefore run on_activate at the same time, and the callback has to allow for that.
  void StartActivation() {
    std::lock_guard lock(activation_mu);
    if (!accepting_activations || !on_activate) return;
    std::erase_if(activations, [](const Activation& a) { return a.done->load(); });  // joins finished ones
    auto done = std::make_shared<std::atomic<bool>>(false);
    activations.push_back({done, std::jthread([cb = on_activate, done] {
                             launcherlog::Recover("tray-restore", cb);
                             done->store(true);
                           })});
  }

  core::Status Export() {
    static const GDBusInterfaceVTable vtable = {&Impl::OnMethodCall, &Impl::OnGetProperty, nullptr, {}};
    // Removes a registration left from before, because GDBus refuses to export the same interface
    // twice at one path.
    Unexport();
    GErrorGuard err;
    // Must run on the tray thread, whose context then receives the calls. GDBus keeps this as a
    // plain pointer, so the object has to be unregistered before Impl goes.
    registration = g_dbus_connection_register_object(connection, std::string(kItemPath).c_str(), node->interfaces[0],
                                                     &vtable, this, nullptr, &err.e);
    if (registration == 0) return core::Fail(fmt::format("export item: {}", err.Text()));
    return core::Ok();
  }

  void Unexport() {
    if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
    registration = 0;
  }

  // --- bus calls (any thread but the tray thread) ---

  core::Status Call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
                    const GVariantType* reply_type, GVariant** reply) {
    // Blocks up to the configured timeout, which is why the tray thread must not use it. A
    // floating args value is consumed by the call; on success a reply asked for belongs to the
    // caller, who has to release it.
    GErrorGuard err;
    GVariant* r = g_dbus_connection_call_sync(connection, dest, path, iface, method, args, reply_type,
                                              G_DBUS_CALL_FLAGS_NONE, options.call_timeout_ms, nullptr, &err.e);
    if (r == nullptr) return core::Fail(fmt::format("{}: {}", method, err.Text()));
    if (reply != nullptr) {
      *reply = r;
    } else {
      g_variant_unref(r);
    }
    return core::Ok();
  }

  // Caller holds mu.
  core::Status Publish() {
    // The order matters: the object is exported first, then the name is requested, and the watcher
    // is told last, because a host may read the properties as soon as it learns of the item. No
    // result here means that the loop has ended.
    auto exported = OnTray([this] { return Export(); });
    if (!exported) return core::Fail(kClosed);
    RETURN_IF_ERROR(*exported);
    GVariant* reply = nullptr;
    auto st = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                   g_variant_new("(su)", bus_name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), &reply);
    if (st) {
      guint32 code = 0;
      g_variant_get(reply, "(u)", &code);
      g_variant_unref(reply);
      // By the D-Bus specification, 1 means the name is now ours and 4 that this connection
      // already had it, as can happen after a Hide whose release failed. Any other answer means
      // that another connection holds the name.
      if (code != 1 && code != 4) st = core::Fail(fmt::format("bus name {} is taken", bus_name));
    }
    if (st) {
      const std::string watcher(kWatcherName);
      st = Call(watcher.c_str(), "/StatusNotifierWatcher", watcher.c_str(), "RegisterStatusNotifierItem",
                g_variant_new("(s)", bus_name.c_str()), nullptr, nullptr);
    }
    // Undoes whichever steps were done; the caller gets the error that stopped Publish, not one
    // from the clean-up.
    if (!st) Withdraw();
    return st;
  }

  // Caller holds mu (or the item is already closed). Errors are reported but the item is gone
  // from our side in any case.
  core::Status Withdraw() {
    auto released = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                         g_variant_new("(s)", bus_name.c_str()), G_VARIANT_TYPE("(u)"), nullptr);
    // Runs even when the name could not be released. A missing result is ignored, since ThreadMain
    // unregisters the object itself when the loop ends. The lambda returns a value because OnTray
    // stores one in its promise.
    OnTray([this] {
      Unexport();
      return true;
    });
    return released;
  }
};

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Service::~Service() { Close(); }

core::Result<std::unique_ptr<Service>> Service::New(std::function<void()> on_activate, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->on_activate = std::move(on_activate);
  impl->options = std::move(options);
  // Process 1234 gets org.kde.StatusNotifierItem-1234-1. The last part is fixed, so a second
  // Service shown in the same process would find the name taken by the first one's connection.
  impl->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  impl->pixmaps = IconPixmaps(impl->options.icon_png);
  GError* err = nullptr;
  impl->node = g_dbus_node_info_new_for_xml(kIntrospection, &err);
  if (impl->node == nullptr) {
    std::string text = err != nullptr ? err->message : "unknown error";
    if (err != nullptr) g_error_free(err);
    return core::Fail(fmt::format("parse tray item interface: {}", text));
  }
  std::promise<core::Status> started;
  auto result = started.get_future();
  Impl* raw = impl.get();
  impl->thread = std::jthread([raw, &started] { raw->ThreadMain(started); });
  auto status = result.get();
  if (!status) {
    // ThreadMain still cleans up after it has reported the failure, and it uses impl while doing
    // so.
    impl->thread.join();
    return core::Fail(status.error());
  }
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

core::Status Service::Show() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return core::Fail(kClosed);
  // Showing a visible item again does nothing, unless an earlier Hide failed; then the whole
  // publication is repeated. mu stays locked throughout, so Visible and Hide wait for the bus
  // calls to end.
  if (impl_->visible && !impl_->broken) return core::Ok();
  if (auto st = impl_->Publish(); !st) return core::FailWrap("add system tray icon", st.error());
  impl_->visible = true;
  impl_->broken = false;
  impl_->published = true;
  return core::Ok();
}

core::Status Service::Hide() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->visible || impl_->closed) return core::Ok();
  if (auto st = impl_->Withdraw(); !st) {
    // visible stays true, so the caller may try Hide again or call Show to publish afresh.
    impl_->broken = true;
    return core::FailWrap("remove system tray icon", st.error());
  }
  impl_->visible = false;
  impl_->broken = false;
  impl_->published = false;
  return core::Ok();
}

bool Service::Visible() const {
  std::lock_guard lock(impl_->mu);
  return impl_->visible;
}

// Must not be called from on_activate or on the tray thread, because it joins those threads. It
// waits for a running callback however long that takes. A second call returns at once.
core::Status Service::Close() {
  bool was_visible = false;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return core::Ok();
    // Set before anything is taken down: from here on Show is refused and Hide does nothing, so
    // the Withdraw below can run without mu.
    impl_->closed = true;
    was_visible = impl_->visible;
    impl_->visible = false;
    impl_->published = false;
  }
  if (was_visible) (void)impl_->Withdraw();
  {
    std::lock_guard lock(impl_->activation_mu);
    // From here on no callback is started, although the loop may still receive an Activate.
    impl_->accepting_activations = false;
  }
  {
    // Quit from inside the loop, so that a loop that has not started running yet still ends.
    std::lock_guard lock(impl_->queue_mu);
    // While this holds under queue_mu, ThreadMain cannot have released loop or context yet.
    if (impl_->loop_running) {
      GSource* source = g_idle_source_new();
      g_source_set_callback(
          source,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          impl_->loop, nullptr);
      g_source_attach(source, impl_->context);
      g_source_unref(source);
    }
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  std::vector<Impl::Activation> activations;
  {
    std::lock_guard lock(impl_->activation_mu);
    // Taken out under the lock and joined outside it. mu is free as well, so a callback that is
    // still running can call Show, Hide or Visible and finish.
    activations.swap(impl_->activations);
  }
  activations.clear();  // joins running callbacks
  return core::Ok();
}

// Needs no lock: the name is set in New and does not change afterwards.
const std::string& Service::BusName() const { return impl_->bus_name; }

}  // namespace tray
