// The data root: the one directory holding everything the launcher writes. It is found from the
// TAVROLIN_DATA_ROOT override, the development default, the location config that records where
// the player installed the launcher (~/.config/Tavrolin/launcher-location.json), or the default
// ~/.tavrolin. Also validates candidate roots and turns a picked folder into a root.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace install {

inline constexpr std::string_view kRootDirName = ".tavrolin";
inline constexpr std::string_view kDevRootDirName = ".tavrolin-dev";

core::Result<std::filesystem::path> ResolveLauncherRoot(bool development);
core::Result<std::filesystem::path> SaveLauncherRoot(const std::filesystem::path& root);
core::Result<std::filesystem::path> SuggestedRootForSelectedDirectory(const std::filesystem::path& directory);
core::Result<std::filesystem::path> ValidateLauncherRoot(const std::filesystem::path& root);

// Exposed for tests and for the installation flow.
core::Result<std::filesystem::path> defaultLauncherRoot(bool development);
// Fails with an error that Is(kNoConfiguredRoot) when the file holds no root.
core::Result<std::filesystem::path> loadConfiguredRoot();
// The root recorded in the text of a location config (same errors as loadConfiguredRoot).
core::Result<std::filesystem::path> decodeLocationConfig(std::string_view text);
core::Result<std::filesystem::path> locationConfigPath();
core::Result<std::filesystem::path> normalizeRoot(const std::filesystem::path& path);
core::Status ensureWritableRoot(const std::filesystem::path& path);
// Fails with kPercentInRootError when the root's path holds a "%".
core::Status refusePercentInRoot(const std::filesystem::path& root);

// Desktop entries cannot start a program below a directory whose name holds "%" (GLib looks the
// program up before it turns "%%" back into "%"): a root chosen for an installation may not have one.
inline constexpr std::string_view kPercentInRootError =
    "the launcher data directory must not contain \"%\": desktop entries could not start the launcher there";

inline constexpr core::Sentinel kNoConfiguredRoot{"launcher location config holds no root", core::ErrorKind::kNotFound};

}  // namespace install
