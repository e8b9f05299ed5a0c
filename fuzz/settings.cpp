/*
 * Fuzzes the decoding of launcher and client settings from one JSON document; whatever decodes
 * must also convert back to JSON and print.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Caps the document at 1 MiB (1u << 20 = 1048576 bytes).
  auto json = core::ParseJson(text, {.max_bytes = 1u << 20});
  if (!json) return 0;
  settings::LauncherSettings launcher;
  if (settings::DecodeInto(*json, launcher)) (void)core::DumpIndented(settings::ToJson(launcher));
  settings::ClientSettings client;
  if (settings::DecodeInto(*json, client)) (void)core::DumpIndented(settings::ToJson(client));
  return 0;
}
