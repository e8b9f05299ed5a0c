/*
 * Fuzzes the location config decoder and traps when it accepts a root that is empty or relative.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "install/dataroot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto root = install::decodeLocationConfig(text);
  if (root && (root->empty() || !root->is_absolute())) __builtin_trap();
  return 0;
}
