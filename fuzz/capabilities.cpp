/*
 * Feeds arbitrary bytes to the capabilities check and, when it reports problems, also builds the
 * error text from them.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto problems = api::ValidateCapabilities(text);
  if (problems && !problems->empty()) (void)api::CompatibilityError{*problems}.Error();
  return 0;
}
