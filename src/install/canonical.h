// The installed launcher: the one canonical executable "Tavrolin" directly inside the data root.
// A copy started from anywhere else acts as an installer (install.h).
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace install {

inline constexpr std::string_view kCanonicalExecutableName = "Tavrolin";

// The canonical executable of a data root: root/Tavrolin, absolute and cleaned.
core::Result<std::filesystem::path> targetExecutablePath(const std::filesystem::path& root);
// The running program (/proc/self/exe), absolute and cleaned.
core::Result<std::filesystem::path> currentExecutablePath();
// Whether the executable is the canonical one of the root (same file, or the same cleaned path).
core::Result<bool> IsCanonical(const std::filesystem::path& root, const std::filesystem::path& executable);

}  // namespace install
