// Small text and time helpers of the launcher module (text ones come from core).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/strings.h"

namespace launcher::detail {

using core::Lower;
using core::Trim;

inline int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace launcher::detail
