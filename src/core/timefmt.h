// RFC 3339 time texts: whole seconds with "Z" (trust states, markers) and up to nine fraction
// digits with trailing zeros dropped (update transactions, console log lines).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

using SystemTime = std::chrono::system_clock::time_point;

std::string FormatRFC3339(SystemTime t);       // 2025-03-14T09:26:53Z (UTC)
std::string FormatRFC3339Nano(SystemTime t);   // 2025-03-14T09:26:53.1234Z (UTC)
std::string FormatRFC3339NanoLocal(SystemTime t);  // local time with offset, e.g. +03:00
// Accepts both forms, any offset ("Z", "+hh:mm", "-hh:mm"), lower-case "t"/"z" too.
Result<SystemTime> ParseRFC3339(std::string_view text);

}  // namespace core
