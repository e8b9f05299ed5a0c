/*
 * Hashes bytes or whole files with SHA-256 through OpenSSL's EVP interface. A hasher starts its
 * digest when constructed, takes input in pieces through Update and is finished by Digest; the
 * free functions wrap that sequence for one string or one file. Since the context sits behind a
 * unique_ptr, a moved-from hasher holds none and must be assigned a new one before use.
 */
#include "core/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/cancel.h"
#include "core/encoding.h"
#include "core/fd.h"

namespace core {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view bytes) { EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()); }

std::string Sha256::Digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Sha256::HexDigest() { return HexEncode(Digest()); }

std::string Sha256Raw(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.Digest();
}

std::string Sha256Hex(std::string_view bytes) { return HexEncode(Sha256Raw(bytes)); }

Result<FileDigest> Sha256File(const std::filesystem::path& path, std::stop_token token) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno("open " + path.string(), errno));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 h;
  // One buffer of 1 MiB is reused for each read, so memory use does not grow with the file.
  std::vector<char> buf(1 << 20);
  FileDigest result;
  for (;;) {
    if (token.stop_requested()) return Fail(Cancelled());
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; going round again also rechecks the
      // stop token.
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + path.string(), errno));
    }
    // Zero bytes means end of file, so an empty file gives size 0 and the digest of no input.
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), size_t(n)));
    result.size += uint64_t(n);
  }
  result.hex = h.HexDigest();
  return result;
}

}  // namespace core
