/*
 * Fuzzes the frontend log entry decoder with any input that parses as JSON; its result is ignored.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/app.h"
#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = core::ParseJson(text);
  if (!json) return 0;
  (void)app::DecodeFrontendLogEntry(*json);
  return 0;
}
