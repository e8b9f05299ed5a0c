#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/http.h"

// Content-Range answers come from any content host: whatever they hold, a range that is read is a
// real one (first ≤ last, below a known total) and the size of an unsatisfied range is positive.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = http::ParseContentRange(text)) {
    if (r->first < 0 || r->last < r->first || (r->total != -1 && r->total <= r->last)) __builtin_trap();
  }
  if (auto s = http::ParseUnsatisfiedRange(text)) {
    if (*s <= 0) __builtin_trap();
  }
  return 0;
}
