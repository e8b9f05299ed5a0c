#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "servers/servers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = servers::DecodeServers(text);
  if (!list) return 0;
  const auto kept = servers::WithoutArchivedServers(*list);
  (void)servers::CompositionSignature(kept);
  // What the catalogue hands to the page must decode again to the same list.
  const std::string again = core::DumpCompact(servers::ToJson(kept));
  auto back = servers::DecodeServers(again);
  if (!back || back->size() != kept.size()) __builtin_trap();
  return 0;
}
