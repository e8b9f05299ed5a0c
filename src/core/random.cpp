/*
 * Draws random data from OpenSSL's RAND_bytes as raw bytes, hexadecimal text or a number.
 */
#include "core/random.h"

#include <openssl/rand.h>

#include <chrono>
#include <random>

#include "core/encoding.h"

namespace core {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) {
    return Fail(ErrorKind::kUnavailable, "read random bytes failed");
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  auto bytes = TRY(RandomBytes(n));
  return HexEncode(bytes);
}

// Has no error result, unlike RandomBytes: when RAND_bytes fails, a clock-seeded generator takes
// over, one per thread so that it needs no lock.
uint32_t RandomUint32() {
  uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) == 1) return v;
  static thread_local std::mt19937 gen(uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
  return gen();
}

}  // namespace core
