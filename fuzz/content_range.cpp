#include <cstddef>
#include <cstdint>
#include <string_view>

#include "launcher/detail/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = launcher::detail::ParseBootstrapContentRange(text)) {
    if (r->first < 0 || r->last < r->first) __builtin_trap();
  }
  return 0;
}
