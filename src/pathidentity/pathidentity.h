// Deciding whether two paths name the same file: by device and inode when both exist, otherwise
// by their cleaned absolute forms (Linux paths are case-sensitive).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pathidentity {

// The absolute form of the path (against the current directory), cleaned of ".", ".." and
// duplicate or trailing separators.
core::Result<std::filesystem::path> Absolute(const std::filesystem::path& path);
bool Same(const std::filesystem::path& a, const std::filesystem::path& b);

// Windows path forms, kept as pure functions for the Windows build: removes an extended-length
// prefix ("\\?\", "\??\", and "\\?\UNC\" which becomes "\\"), without regard to case.
std::string StripExtendedLengthPrefix(std::string_view path);

}  // namespace pathidentity
