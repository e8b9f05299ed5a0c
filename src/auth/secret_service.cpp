// The Secret Service store. libsecret is loaded at run time, so the launcher also starts on a
// desktop without it (the file store takes over); the headers only supply the types.
#include <dlfcn.h>
#include <fmt/format.h>
#include <libsecret/secret.h>

#include <atomic>
#include <mutex>
#include <stop_token>
#include <thread>

#include "auth/session_storage.h"
#include "core/cancel.h"

namespace auth {
namespace {

// Part of the attributes that Read, Write and Remove match on; with another value, items stored
// earlier would no longer be found. The label below is only display text for the keyring.
constexpr const char* kApplication = "tavrolin-launcher";
constexpr const char* kLabel = "Tavrolin Launcher";
constexpr const char* kContentType = "application/octet-stream";

// With SECRET_SCHEMA_NONE the schema name takes part in the match too, so renaming it has the same
// effect as changing an attribute. The entry with a null name ends the attribute list.
const SecretSchema kSchema = {
    "org.tavrolin.Launcher.Session",
    SECRET_SCHEMA_NONE,
    {
        {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The entry points resolved at run time. decltype takes each signature from the headers without
// evaluating the function's name, so no link-time dependency on libsecret or GLib arises here.
struct Lib {
  // Non-null after loading means that every pointer below is bound; Load tests nothing else.
  void* handle = nullptr;
  std::string load_error;
  decltype(&secret_password_storev_binary_sync) store = nullptr;
  decltype(&secret_password_lookupv_binary_sync) lookup = nullptr;
  decltype(&secret_password_clearv_sync) clear = nullptr;
  decltype(&secret_value_new) value_new = nullptr;
  decltype(&secret_value_get) value_get = nullptr;
  decltype(&secret_value_unref) value_unref = nullptr;
  decltype(&secret_error_get_quark) secret_quark = nullptr;
  decltype(&g_hash_table_new) table_new = nullptr;
  decltype(&g_hash_table_insert) table_insert = nullptr;
  decltype(&g_hash_table_unref) table_unref = nullptr;
  decltype(&g_str_hash) str_hash = nullptr;
  decltype(&g_str_equal) str_equal = nullptr;
  decltype(&g_error_free) error_free = nullptr;
  decltype(&g_dbus_error_quark) dbus_quark = nullptr;
  decltype(&g_io_error_quark) io_quark = nullptr;
  decltype(&g_cancellable_new) cancellable_new = nullptr;
  decltype(&g_cancellable_cancel) cancellable_cancel = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
};

template <typename F>
bool Bind(Lib& lib, F& fn, const char* name) {
  // dlsym on a handle also searches the libraries it depends on, which is how the g_ functions are
  // found through the libsecret handle.
  fn = reinterpret_cast<F>(::dlsym(lib.handle, name));
  if (!fn) lib.load_error = std::string("missing symbol ") + name;
  return fn != nullptr;
}

// Loaded once per process and never unloaded (GLib does not support unloading).
const Lib& Library() {
  // Initialisation of a function-local static runs once even when several threads arrive together.
  // A failed load is kept as well, so it is not tried again in this process.
  static const Lib* lib = [] {
    auto* l = new Lib();
    // RTLD_NOW makes unresolved symbols fail here, where they can be reported, rather than in the
    // middle of a later keyring call.
    l->handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!l->handle) {
      const char* e = ::dlerror();
      l->load_error = e ? e : "libsecret-1.so.0 not found";
      return l;
    }
    // The chain stops at the first symbol that cannot be bound, so load_error names that one.
    const bool ok = Bind(*l, l->store, "secret_password_storev_binary_sync") &&
                    Bind(*l, l->lookup, "secret_password_lookupv_binary_sync") &&
                    Bind(*l, l->clear, "secret_password_clearv_sync") && Bind(*l, l->value_new, "secret_value_new") &&
                    Bind(*l, l->value_get, "secret_value_get") && Bind(*l, l->value_unref, "secret_value_unref") &&
                    Bind(*l, l->secret_quark, "secret_error_get_quark") &&
                    Bind(*l, l->table_new, "g_hash_table_new") && Bind(*l, l->table_insert, "g_hash_table_insert") &&
                    Bind(*l, l->table_unref, "g_hash_table_unref") && Bind(*l, l->str_hash, "g_str_hash") &&
                    Bind(*l, l->str_equal, "g_str_equal") && Bind(*l, l->error_free, "g_error_free") &&
                    Bind(*l, l->dbus_quark, "g_dbus_error_quark") && Bind(*l, l->io_quark, "g_io_error_quark") &&
                    Bind(*l, l->cancellable_new, "g_cancellable_new") &&
                    Bind(*l, l->cancellable_cancel, "g_cancellable_cancel") &&
                    Bind(*l, l->object_unref, "g_object_unref");
    // A partly bound library counts as not loaded; otherwise a caller could reach a null function
    // pointer.
    if (!ok) l->handle = nullptr;
    return l;
  }();
  return *lib;
}

// Reports kUnavailable, the same kind FromGError gives when no service answers, so callers can
// treat a desktop without the library and one without the service alike.
core::Result<const Lib*> Load() {
  const Lib& lib = Library();
  if (!lib.handle) return core::Fail(core::ErrorKind::kUnavailable, "load libsecret: " + lib.load_error);
  return &lib;
}

// The attributes of one target; the strings must outlive the table.
class Attributes {
 public:
  Attributes(const Lib& lib, const std::string& target) : lib_(lib), target_(target) {
    // A table from g_hash_table_new has no destroy functions: it neither copies nor frees its
    // strings. That is why target_ is a copy owned by this object and why copying the object is
    // disabled.
    table_ = lib.table_new(lib.str_hash, lib.str_equal);
    lib.table_insert(table_, const_cast<char*>("application"), const_cast<char*>(kApplication));
    lib.table_insert(table_, const_cast<char*>("target"), const_cast<char*>(target_.c_str()));
  }
  ~Attributes() { lib_.table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  const Lib& lib_;
  std::string target_;
  GHashTable* table_ = nullptr;
};

// Cancels the call it guards once the time limit has passed: a keyring prompt that nobody answers
// must not hold a sign-in (or the launcher's exit) for ever.
class TimeLimit {
 public:
  TimeLimit(const Lib& lib, std::chrono::milliseconds limit) : lib_(lib), cancellable_(lib.cancellable_new()) {
    watcher_ = std::jthread([this, limit](std::stop_token stop) {
      if (!core::SleepFor(stop, limit)) return;  // the call ended first
      // Set before the cancel, so that when the cancelled call returns, FromGError already sees
      // the limit as expired and reports a timeout.
      expired_ = true;
      lib_.cancellable_cancel(cancellable_);
    });
  }
  // The watcher is stopped and joined before the cancellable is released; in the other order it
  // could still cancel a freed object.
  ~TimeLimit() {
    watcher_.request_stop();
    watcher_.join();
    lib_.object_unref(cancellable_);
  }
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;
  GCancellable* get() const { return cancellable_; }
  bool Expired() const { return expired_; }

 private:
  const Lib& lib_;
  GCancellable* cancellable_;
  std::atomic<bool> expired_{false};
  // Started in the constructor body, when the members it uses are already initialised.
  std::jthread watcher_;
};

// No bus, or nothing on it that speaks the Secret Service: only then may the file store take over.
// A call cancelled by its time limit is not one of these: the service is there but did not finish.
bool NoServiceAnswers(const Lib& lib, const GError* error) {
  // An error code means something only within its domain, so the domain is compared first. Errors
  // from any other domain, including libsecret's own, count as an answer from the service.
  if (error->domain == lib.io_quark()) return error->code != G_IO_ERROR_CANCELLED;  // no bus, refused or closed
  if (error->domain != lib.dbus_quark()) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_FILE_NOT_FOUND:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

// A service that answers with a refusal (a locked keyring, a dismissed prompt) is reported as it
// is: falling back to the file would split the session between two stores.
core::Error FromGError(const Lib& lib, GError* error, const std::string& step, TimeLimit& limit,
                       std::chrono::milliseconds time_limit) {
  // Checked first because a call cut off by the limit comes back as a plain cancellation, which
  // would otherwise end up as kOther. A limit of 1500 ms is reported as "within 1.5 s".
  if (limit.Expired()) {
    lib.error_free(error);
    core::Error timeout(core::ErrorKind::kTimeout, fmt::format("{}: no answer from the keyring within {:g} s", step,
                                                              std::chrono::duration<double>(time_limit).count()));
    timeout.WithCode(std::string(kKeyringTimeoutCode));
    return timeout;
  }
  // Copies the message into a string of its own, since the error is freed before the result is
  // built.
  const std::string text = step + ": " + (error->message ? error->message : "unknown error");
  core::ErrorKind kind = core::ErrorKind::kOther;
  if (NoServiceAnswers(lib, error)) {
    kind = core::ErrorKind::kUnavailable;
  } else if (error->domain == lib.secret_quark() && error->code == SECRET_ERROR_IS_LOCKED) {
    kind = core::ErrorKind::kPermission;
  }
  lib.error_free(error);
  core::Error out(kind, text);
  if (kind == core::ErrorKind::kPermission) out.WithCode(std::string(kKeyringLockedCode));
  return out;
}

}  // namespace

core::Result<std::optional<std::string>> SecretServiceStore::Read(const std::string& target) {
  const Lib* lib = TRY(Load());
  Attributes attrs(*lib, target);
  GError* error = nullptr;
  TimeLimit limit(*lib, time_limit_);
  SecretValue* value = lib->lookup(&kSchema, attrs.get(), limit.get(), &error);
  if (error) return core::Fail(FromGError(*lib, error, "secret service lookup", limit, time_limit_));
  // No value and no error means that nothing is stored for this target, which is an empty optional
  // rather than a failure.
  if (!value) return std::optional<std::string>();
  gsize len = 0;
  const gchar* data = lib->value_get(value, &len);
  // Copied by length, so zero bytes in the blob survive, and before the unref that may free the
  // data.
  std::string out(data, len);
  lib->value_unref(value);
  return std::optional<std::string>(std::move(out));
}

// Storing under attributes that already exist replaces that item, so each target holds one
// session.
core::Status SecretServiceStore::Write(const std::string& target, std::string_view blob) {
  const Lib* lib = TRY(Load());
  Attributes attrs(*lib, target);
  // libsecret copies the blob here. The explicit length matters, as a negative one would make it
  // read up to a zero byte.
  SecretValue* value = lib->value_new(blob.data(), gssize(blob.size()), kContentType);
  GError* error = nullptr;
  TimeLimit limit(*lib, time_limit_);
  const gboolean ok = lib->store(&kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT, kLabel, value, limit.get(), &error);
  // Our reference is dropped before the result is looked at, so the error returns do not leak the
  // secret.
  lib->value_unref(value);
  if (error) return core::Fail(FromGError(*lib, error, "secret service store", limit, time_limit_));
  if (!ok) return core::Fail("secret service store failed");
  return core::Ok();
}

// Removing a target that has no item succeeds, so a sign-out can be repeated.
core::Status SecretServiceStore::Remove(const std::string& target) {
  const Lib* lib = TRY(Load());
  Attributes attrs(*lib, target);
  GError* error = nullptr;
  TimeLimit limit(*lib, time_limit_);
  lib->clear(&kSchema, attrs.get(), limit.get(), &error);  // false without error: nothing to remove
  if (error) return core::Fail(FromGError(*lib, error, "secret service clear", limit, time_limit_));
  return core::Ok();
}

}  // namespace auth
