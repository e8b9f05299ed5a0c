// The running shell as the application object sees it: window operations, events to the page,
// the system browser and the folder picker. Every method may be called from any thread; window
// operations are carried out on the UI thread and return once done (a no-op after the shell has
// stopped). The GTK shell implements it (shell::Run); HeadlessShell (headless.h) records the
// calls for unit tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace shell {

class Context {
 public:
  virtual ~Context() = default;

  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Minimise() = 0;
  virtual void Unminimise() = 0;
  virtual void Maximise() = 0;
  virtual void Unmaximise() = 0;
  virtual bool IsMaximised() = 0;
  virtual void SetSize(int width, int height) = 0;
  virtual void Centre() = 0;
  virtual void SetAlwaysOnTop(bool on) = 0;

  // Asks the application to quit: the before-close hook may still keep the window open.
  virtual void Quit() = 0;

  // Delivers a named event to the page's listeners, with exactly one JSON payload or none.
  virtual void Emit(std::string_view event, std::optional<core::Json> payload = std::nullopt) = 0;

  // Opens an http, https or mailto URL in the system browser.
  virtual core::Status OpenURL(std::string_view url) = 0;

  // A folder picker starting in `start`; the chosen folder, or "" when the user cancelled.
  virtual core::Result<std::string> ChooseDirectory(std::string_view title, const std::filesystem::path& start) = 0;
};

}  // namespace shell
