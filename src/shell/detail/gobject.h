// Owning handles for GLib objects, strings and errors.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>

namespace shell::detail {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFree>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e != nullptr) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// "message" of a GError, or the fallback when there is none.
inline std::string ErrorText(const GError* e, const char* fallback = "unknown error") {
  return e != nullptr && e->message != nullptr ? std::string(e->message) : std::string(fallback);
}

}  // namespace shell::detail
