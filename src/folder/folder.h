// Opening a folder in the desktop's file manager (xdg-open, detached), creating it first.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace folder {

core::Status Open(const std::filesystem::path& path);

}  // namespace folder
