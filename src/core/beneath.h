// Paths that must stay beneath a root directory: nothing is created or deleted through a symbolic
// link (or a "..") that leads out of the tree it belongs to.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace core {

// Succeeds when every directory between root and path (path's own last component excluded, so a
// link in that place can be replaced or removed as a link) is a real directory beneath root.
// Missing directories are fine: they will be created as real ones. A symbolic link among them, or
// a path that is not below root at all, fails with kind kPermission. Uses openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, or an lstat walk where the kernel lacks it.
Status CheckBeneath(const std::filesystem::path& root, const std::filesystem::path& path);

// Whether a relative link target, followed from the directory `link_dir` (relative to the root of
// its tree), stays inside that tree at every step: no absolute target, no ".." above the root.
bool LinkTargetStaysInside(const std::filesystem::path& link_dir, const std::filesystem::path& target);

}  // namespace core
