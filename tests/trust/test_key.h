// An Ed25519 key pair made for one test: signs fixtures and hands out the public half in the
// forms the launcher accepts (32 raw bytes, SubjectPublicKeyInfo PEM).
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testsupport {

// Each object makes its own random key pair, so a second one serves as a wrong signer. The
// unique_ptr member makes it movable but not copyable.
class Ed25519TestKey {
 public:
  Ed25519TestKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* key = nullptr;
    // `ctx` may be null in this branch, which EVP_PKEY_CTX_free accepts.
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
      EVP_PKEY_CTX_free(ctx);
      throw std::runtime_error("ed25519 keygen failed");
    }
    EVP_PKEY_CTX_free(ctx);
    key_.reset(key);
  }

  std::string PublicRaw() const {
    std::string out(32, '\0');
    // In and out: the buffer's size going in, the number of bytes written coming out.
    size_t len = out.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()), &len);
    return out;
  }

  std::string PublicPEM() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key_.get());
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the text is copied into the result before `bio`
    // is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size_t(n));
  }

  std::string Sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing. That also means one EVP_DigestSign
    // call over the whole message, which yields 64 bytes.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return sig;
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace testsupport
