// The notification-area icon shown while the game runs: a StatusNotifierItem on the session D-Bus
// (the freedesktop/KDE protocol every Linux tray host speaks). It has no menu, only the icon, the
// tooltip "Tavrolin — Minecraft запущен" and one action: a left click (Activate) calls the
// activation callback on a task of its own. All D-Bus work happens on the tray's own thread. The
// icon is the launcher's own picture (sent as pixels) when one is given, else a theme icon. When
// the tray host restarts (a new StatusNotifierWatcher), a shown item registers with it again.
//
//   auto tray = tray::Service::New([&] { app.RestoreFromTray(); });   // fails without a tray host
//   tray.value()->Show();  ...  Hide();  ...  Close();
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/result.h"

namespace tray {

inline constexpr std::string_view kTooltip = "Tavrolin — Minecraft запущен";
inline constexpr std::string_view kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr std::string_view kItemPath = "/StatusNotifierItem";
inline constexpr core::Sentinel kClosed{"system tray service is closed", core::ErrorKind::kClosed};

struct Options {
  // D-Bus address to connect to; empty: the session bus.
  std::string bus_address;
  // The icon as a PNG file's bytes; empty or undecodable: the theme icon below.
  std::string icon_png;
  // Icon name from the desktop's icon theme (the standard application icon by default).
  std::string icon_name = "application-x-executable";
  // How long one bus call may take.
  int call_timeout_ms = 5000;
};

class Service {
 public:
  // Connects to the bus on the tray thread and checks that a StatusNotifierWatcher is there.
  static core::Result<std::unique_ptr<Service>> New(std::function<void()> on_activate, Options options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Publishes the item (once; a second Show does nothing unless a Hide failed). Fails after Close.
  core::Status Show();
  // Withdraws the item; does nothing when it is not shown. On failure the item counts as still
  // visible, and the next Show publishes it again (it may be half gone from the bus).
  core::Status Hide();
  bool Visible() const;
  // Withdraws the item, ends the tray thread and waits for running activation callbacks. Never fails.
  core::Status Close();

  // The bus name the item is published under: org.kde.StatusNotifierItem-<pid>-1.
  const std::string& BusName() const;

  struct Impl;

 private:
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Same as Service::New, under the name the application object uses.
inline core::Result<std::unique_ptr<Service>> NewService(std::function<void()> on_activate, Options options = {}) {
  return Service::New(std::move(on_activate), std::move(options));
}

}  // namespace tray
