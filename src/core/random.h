// Cryptographic randomness (OpenSSL RAND_bytes).
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace core {

Result<std::string> RandomBytes(size_t n);
// n random bytes as 2n lower-case hex digits.
Result<std::string> RandomHex(size_t n);
// Never fails: falls back to a clock-seeded generator when the random source fails.
uint32_t RandomUint32();

}  // namespace core
