// Finding and checking programs: the PATH search behind Spawn and the ELF header check of a file
// that is about to become the launcher.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fd.h"
#include "core/strings.h"
#include "platform/detail/program.h"
#include "platform/platform.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr uint16_t kMachine = EM_386;
#else
#error "CheckNativeExecutable: no ELF machine for this architecture"
#endif
// The pointer size of this build picks the class: 8 bytes gives ELFCLASS64. Header below uses the
// same test, so the two agree.
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kData = ELFDATA2LSB;
#else
constexpr unsigned char kData = ELFDATA2MSB;
#endif
using Header = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;

// stat follows symbolic links, so a link to a program passes, while a directory fails S_ISREG even
// with its execute bits set.
bool RegularExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

namespace detail {

core::Result<std::string> FindProgram(const std::string& name) {
  // A slash skips the PATH search. The file itself is not looked at here, so this branch does not
  // report a missing one.
  if (name.find('/') != std::string::npos) {
    if (!name.empty() && name.front() == '/') return name;
    std::error_code ec;
    const fs::path abs = fs::absolute(name, ec);
    if (ec) return core::Fail(core::Error::FromErrno("start " + name, ec.value()));
    return abs.string();
  }
  std::string path = core::Env("PATH");
  if (core::IsBlank(path)) path = "/usr/local/bin:/usr/bin:/bin";
  int err = ENOENT;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // One past the end stops the loop: with "/a:/b" (size 5) start goes 0, 3, 6.
    start = colon == std::string::npos ? path.size() + 1 : colon + 1;
    if (dir.empty() || dir.front() != '/') continue;  // "" or a relative entry would depend on the working directory
    const std::string candidate = dir + "/" + name;
    if (RegularExecutable(candidate)) return candidate;
    // Once set, EACCES outlasts misses in later directories, so the final failure says "permission
    // denied".
    if (errno == EACCES) err = EACCES;
  }
  return core::Fail(core::Error::FromErrno("start " + name, err));
}

}  // namespace detail

core::Status CheckNativeExecutable(const fs::path& path) {
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core::Fail(core::Error::FromErrno("open " + path.string(), errno));
  Header h{};
  size_t got = 0;
  // read may return fewer bytes than asked, so the header is gathered in pieces. A file that ends
  // early leaves got short and is refused below.
  while (got < sizeof h) {
    const ssize_t n = ::read(fd.get(), reinterpret_cast<char*>(&h) + got, sizeof h - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::Error::FromErrno("read " + path.string(), errno));
    if (n == 0) break;
    got += size_t(n);
  }
  if (got < sizeof h || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) {
    return core::Fail(core::ErrorKind::kIntegrity, path.string() + ": not an ELF executable");
  }
  // The identification bytes read the same in either byte order but e_machine does not, so it is
  // compared only once EI_DATA has matched.
  if (h.e_ident[EI_CLASS] != kClass || h.e_ident[EI_DATA] != kData || h.e_machine != kMachine) {
    return core::Fail(core::ErrorKind::kIntegrity, path.string() + ": an ELF file for another machine");
  }
  // Position-independent executables carry ET_DYN, so both types pass; object files and core dumps
  // do not.
  if (h.e_type != ET_EXEC && h.e_type != ET_DYN) {
    return core::Fail(core::ErrorKind::kIntegrity, path.string() + ": not an executable ELF file");
  }
  return core::Ok();
}

}  // namespace platform
