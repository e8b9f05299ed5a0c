// Linked into the portable executable only (see src/CMakeLists.txt). The static C++ runtime and
// libzip of a glibc 2.36 builder call arc4random and arc4random_buf, which older systems' glibc
// does not have; the link redirects those calls here (--wrap), to the getrandom system call that
// every supported glibc offers. The names stay hidden: no other library in the process sees them.
#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void FillRandom(void* buffer, size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // as glibc's own arc4random does: there is no way to report a failure
    }
    p += n;
    size -= size_t(n);
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("hidden"))) void __wrap_arc4random_buf(void* buffer, size_t size) { FillRandom(buffer, size); }

__attribute__((visibility("hidden"))) uint32_t __wrap_arc4random(void) {
  uint32_t v = 0;
  FillRandom(&v, sizeof v);
  return v;
}

}  // extern "C"
