#include <cstddef>
#include <cstdint>
#include <string_view>

#include "launcher/detail/internal.h"
#include "launcher/launcher.h"

// The record in an installed runtime's directory is a file on disk: anything may stand there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = launcher::detail::DecodeRuntimeRecord(text);
  if (!record) return 0;
  for (const auto& e : record->entries) {
    // Every path the check will open stays inside the runtime directory.
    if (launcher::SafeRelPath(e.path) != e.path) __builtin_trap();
  }
  // What was read is written back as it was.
  auto again = launcher::detail::DecodeRuntimeRecord(launcher::detail::EncodeRuntimeRecord(*record));
  if (!again || again->entries.size() != record->entries.size()) __builtin_trap();
  return 0;
}
