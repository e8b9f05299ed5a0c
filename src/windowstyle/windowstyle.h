// Fixed-size launcher windows that look the same at every display scale: the window is found by its
// title, loses manual resizing, gets the wanted size scaled to its monitor's DPI (fitted into the
// monitor's work area with a margin) and is centred there.
//
//   if (auto st = windowstyle::NormalizeFixedWindow("Tavrolin", 1010, 650); !st) { ... }
//
// FitWindow is the arithmetic alone, in physical pixels. The GTK functions may be called from any
// thread; they do their work on the UI thread of the running shell.
#pragma once

#include <string_view>

#include "core/result.h"

namespace windowstyle {

inline constexpr int kFindAttempts = 80;
inline constexpr int kFindPauseMs = 25;
inline constexpr int kReferenceDPI = 96;
inline constexpr int kMargin = 12;  // pixels at the reference DPI, on each side

struct WorkArea {
  int left = 0, top = 0, right = 0, bottom = 0;
};

struct Placement {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// Scales width × height (device-independent pixels) to dpi, fits it into the work area minus the
// margin and centres it. Fails with "invalid window size %dx%d" or "monitor work area is invalid".
core::Result<Placement> FitWindow(int width, int height, int dpi, const WorkArea& area);

// Finds the top-level window with this exact title (80 tries, 25 ms apart) and makes it
// non-resizable by the user.
core::Status DisableManualResize(std::string_view title);

// Un-minimises and un-maximises the window, disables manual resizing, applies FitWindow with
// the monitor's DPI (96 × scale factor) and work area, and raises it when it is shown.
core::Status NormalizeFixedWindow(std::string_view title, int width, int height);

}  // namespace windowstyle
