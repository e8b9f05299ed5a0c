// The GTK side: the window is one of this process's top-level GtkWindows; all GTK calls run on the
// UI thread, while the search waits between attempts on the calling thread.
#include <gtk/gtk.h>

#include <chrono>
#include <string>
#include <thread>

#include "launcherlog/launcherlog.h"
#include "shell/ui_thread.h"
#include "windowstyle/windowstyle.h"

namespace windowstyle {
namespace {

// UI thread only.
GtkWindow* FindOnUI(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = all; it != nullptr && found == nullptr; it = it->next) {
    GtkWindow* win = GTK_WINDOW(it->data);
    const char* t = gtk_window_get_title(win);
    if (t != nullptr && title == t) found = win;
  }
  g_list_free(all);
  return found;
}

// Runs fn(window) on the UI thread once the window exists.
template <typename F>
core::Status WithWindow(std::string_view title, F&& fn) {
  const std::string t(title);
  for (int attempt = 0; attempt < kFindAttempts; ++attempt) {
    auto result = shell::RunOnUISync([&]() -> std::optional<core::Status> {
      GtkWindow* win = FindOnUI(t);
      if (win == nullptr) return std::nullopt;
      return fn(win);
    });
    if (result && *result) return **result;
    if (attempt + 1 < kFindAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(kFindPauseMs));
  }
  return core::Fail(core::ErrorKind::kNotFound, fmt::format("window {:?} not found", t));
}

// The window keeps the size it is given: minimum and maximum size hints both at that size, so the
// window manager offers no resizing. (gtk_window_set_resizable(FALSE) would do the same, but a
// non-resizable window holding a web view no longer shrinks when the program sets a smaller size.)
constexpr const char* kFixedSizeKey = "tavrolin-fixed-size";

void FixSize(GtkWindow* win, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  g_object_set_data(G_OBJECT(win), kFixedSizeKey, GINT_TO_POINTER(1));
  gtk_window_resize(win, width, height);
}

core::Status DisableOnUI(GtkWindow* win) {
  // A window already given its fixed size keeps it; otherwise its present size is fixed.
  if (g_object_get_data(G_OBJECT(win), kFixedSizeKey) != nullptr) return core::Ok();
  int width = 0;
  int height = 0;
  gtk_window_get_size(win, &width, &height);
  FixSize(win, width, height);
  return core::Ok();
}

}  // namespace

core::Status DisableManualResize(std::string_view title) { return WithWindow(title, DisableOnUI); }

core::Status NormalizeFixedWindow(std::string_view title, int width, int height) {
  if (width <= 0 || height <= 0) {
    return core::Fail(core::ErrorKind::kInvalidArgument, fmt::format("invalid window size {}x{}", width, height));
  }
  return WithWindow(title, [&](GtkWindow* win) -> core::Status {
    gtk_window_deiconify(win);
    gtk_window_unmaximize(win);
    GtkWidget* widget = GTK_WIDGET(win);
    gtk_widget_realize(widget);
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* gdk = gtk_widget_get_window(widget); gdk != nullptr) {
      monitor = gdk_display_get_monitor_at_window(display, gdk);
    }
    if (monitor == nullptr) return core::Fail("find the window's monitor: none");
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // GDK reports application pixels; the arithmetic works in physical ones.
    const WorkArea physical{area.x * scale, area.y * scale, (area.x + area.width) * scale,
                            (area.y + area.height) * scale};
    auto placed = FitWindow(width, height, kReferenceDPI * scale, physical);
    if (!placed) return core::Fail(placed.error());
    const int w = placed->width / scale;
    const int h = placed->height / scale;
    FixSize(win, w, h);
    gtk_window_move(win, placed->x / scale, placed->y / scale);
    if (gtk_widget_get_visible(widget)) gtk_window_present(win);
    return core::Ok();
  });
}

}  // namespace windowstyle
