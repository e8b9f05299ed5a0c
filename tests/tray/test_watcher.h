// A small StatusNotifierWatcher for tests that need a tray host on a private session bus
// (dbus-run-session), and the bus helpers it is built on.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A connection to the session bus, or to the bus at `bus` when given.
inline GDBusConnection* Connect(const std::string& bus = "") {
  // The address is looked up and a new connection opened on it, so the caller gets one of its own,
  // not the process-wide shared one. TestWatcher depends on that, because it closes its connection
  // on the way out. The caller owns the returned reference.
  GError* err = nullptr;
  gchar* address = bus.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err) : g_strdup(bus.c_str());
  EXPECT_NE(address, nullptr);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  EXPECT_NE(c, nullptr) << (err ? err->message : "");
  if (err) g_error_free(err);
  return c;
}

// Blocks for at most 5000 ms and returns the reply, which the caller must unref, or nullptr on
// failure. The failure text goes to `error` when one is given, and a floating `args` is consumed
// by the call.
inline GVariant* BusCall(GDBusConnection* c, const char* dest, const char* path, const char* iface, const char* method,
                  GVariant* args, std::string* error = nullptr) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, dest, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                            nullptr, &err);
  if (err) {
    if (error) *error = err->message;
    g_error_free(err);
  }
  return r;
}

// Puts the question to the bus daemon and not to the name's owner, so the answer needs nothing
// from the process that holds the name.
inline bool HasOwner(GDBusConnection* c, const std::string& name) {
  GVariant* r = BusCall(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                        g_variant_new("(s)", name.c_str()));
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has;
}

// A StatusNotifierWatcher that records the items registered with it.
class TestWatcher {
 public:
  // Returns only after Run has signalled `ready`. By then the loop exists and the watcher name has
  // been requested, so a test can create a tray service on the next line.
  explicit TestWatcher(std::string bus = "") : bus_(std::move(bus)) {
    std::promise<void> ready;
    thread_ = std::jthread([this, &ready] { Run(ready); });
    ready.get_future().wait();
  }
  ~TestWatcher() {
    // The quit is queued on the loop's own context instead of being called from here. A direct
    // quit that came before g_main_loop_run had started would be lost, and the join below would
    // then never end.
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }
  std::vector<std::string> Registered() {
    std::lock_guard lock(mu_);
    return registered_;
  }

 private:
  void Run(std::promise<void>& ready) {
    context_ = g_main_context_new();
    // GDBus delivers method calls in the context that is the thread default when the object is
    // registered, so this push has to come before the registration below.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    conn_ = Connect(bus_);
    static const char* xml = R"XML(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    </interface></node>)XML";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* inv, gpointer self) {
          const gchar* service = nullptr;
          // The & form borrows the string from `params`; emplace_back makes the copy that outlives
          // the call.
          g_variant_get(params, "(&s)", &service);
          auto* w = static_cast<TestWatcher*>(self);
          std::lock_guard lock(w->mu_);
          w->registered_.emplace_back(service);
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        nullptr, nullptr, {}};
    guint id = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                                 nullptr, nullptr);
    // The object is registered before the name is requested, so whoever sees the name appear can
    // already call it.
    g_variant_unref(BusCall(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u)));
    ready.set_value();
    g_main_loop_run(loop_);
    // Closing the connection makes the bus drop the watcher name, which is how tests play a tray
    // host that goes away.
    g_dbus_connection_unregister_object(conn_, id);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::string bus_;
  // Guards registered_, which the loop thread appends to while the test thread copies it.
  std::mutex mu_;
  std::vector<std::string> registered_;
  // Run sets context_ and loop_ before it signals `ready`, and the destructor reads them from the
  // test's thread.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::jthread thread_;
};

}  // namespace testsupport
