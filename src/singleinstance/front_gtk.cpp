// Raising the launcher's window when a second start asks for it. GTK presents the window with the
// X server time of the request, which makes GDK send _NET_ACTIVE_WINDOW to the window manager on
// X11 (focus-stealing prevention would otherwise only mark the window as demanding attention).
#include <string>

#include "shell/ui_thread.h"
#include "singleinstance/singleinstance.h"

// Last: Xlib defines macros (Status, None, …) that clash with names in our headers.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace singleinstance {

void BringCurrentLauncherToFront(std::string_view title) {
  const std::string wanted(title);
  (void)shell::RunOnUISync([&wanted] {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* win = nullptr;
    for (GList* it = all; it != nullptr && win == nullptr; it = it->next) {
      const char* t = gtk_window_get_title(GTK_WINDOW(it->data));
      if (t != nullptr && wanted == t) win = GTK_WINDOW(it->data);
    }
    g_list_free(all);
    if (win == nullptr) return;
    gtk_window_deiconify(win);
    gtk_widget_show(GTK_WIDGET(win));
    guint32 timestamp = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
    if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) timestamp = gdk_x11_get_server_time(gdk);
#endif
    gtk_window_present_with_time(win, timestamp);
  });
}

}  // namespace singleinstance
