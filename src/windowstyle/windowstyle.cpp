/*
 * Turns a wanted size in device-independent pixels into a physical rectangle centred in a
 * monitor's work area, made smaller where the area has no room.
 */
#include "windowstyle/windowstyle.h"

#include <fmt/format.h>

#include <algorithm>

namespace windowstyle {
namespace {

// Adding half the divisor rounds to nearest: 650 at 120 dpi gives (78000 + 48) / 96 = 813.
int Scale(int value, int dpi) { return std::max(1, (value * dpi + kReferenceDPI / 2) / kReferenceDPI); }

}  // namespace

core::Result<Placement> FitWindow(int width, int height, int dpi, const WorkArea& area) {
  if (width <= 0 || height <= 0) {
    return core::Fail(core::ErrorKind::kInvalidArgument, fmt::format("invalid window size {}x{}", width, height));
  }
  if (dpi <= 0) dpi = kReferenceDPI;
  const int w = area.right - area.left;
  const int h = area.bottom - area.top;
  if (w <= 0 || h <= 0) return core::Fail("monitor work area is invalid");
  const int margin = Scale(kMargin, dpi);
  // An area too small for both margins is used whole, keeping the limit positive.
  const int max_w = w - 2 * margin > 0 ? w - 2 * margin : w;
  const int max_h = h - 2 * margin > 0 ? h - 2 * margin : h;
  Placement p;
  p.width = std::min(Scale(width, dpi), max_w);
  p.height = std::min(Scale(height, dpi), max_h);
  p.x = area.left + (w - p.width) / 2;
  p.y = area.top + (h - p.height) / 2;
  return p;
}

}  // namespace windowstyle
