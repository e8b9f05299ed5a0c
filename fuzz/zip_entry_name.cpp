/*
 * Fuzzes the mapping of archive entry names to paths: an accepted name must land on or under the
 * root.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/launcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path root = "/game/root";
  if (auto target = launcher::ZipEntryTarget(root, name)) {
    const std::string t = target->string();
    // The slash after the root keeps a sibling such as /game/root2 from passing as inside.
    if (t != "/game/root" && !t.starts_with("/game/root/")) __builtin_trap();
    if (t.find("/../") != std::string::npos || t.ends_with("/..")) __builtin_trap();
  }
  return 0;
}
