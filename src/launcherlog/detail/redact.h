#pragma once

#include <string>
#include <string_view>

namespace launcherlog::detail {

// The redaction rules, applied in order; patterns are compiled once.
std::string Redact(std::string_view text);
// A field key whose value is always shown as "<redacted>".
bool IsSensitiveKey(std::string_view key);

}  // namespace launcherlog::detail
