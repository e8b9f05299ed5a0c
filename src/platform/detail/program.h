// Inside the platform layer: the program lookup shared by the spawn paths.
#pragma once

#include <string>

#include "core/result.h"

namespace platform::detail {

// The absolute path of the program Spawn starts: a name with a slash as it is (made absolute), a
// bare name found in this process's PATH (the first regular, executable file). The failure reads
// "start <name>: no such file or directory" (or "permission denied").
core::Result<std::string> FindProgram(const std::string& name);

}  // namespace platform::detail
