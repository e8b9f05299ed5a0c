// Tells a development or tooling run from a player's run, from the command line, the environment
// and the executable's name. The web-view shell is called "webshell" in these flags and variables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace runmode {

inline constexpr std::string_view kShellName = "webshell";

bool IsShellToolingRun(const std::vector<std::string>& args, const std::vector<std::string>& env);
bool IsShellBindingsExecutablePath(std::string_view path);

// "--version" anywhere on the command line: the launcher prints its version and exits, before it
// touches the data directory or the display (handy for scripts and bug reports).
bool VersionRequested(const std::vector<std::string>& args);

}  // namespace runmode
