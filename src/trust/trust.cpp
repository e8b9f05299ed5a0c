/*
 * Decodes PEM text to a raw 32-byte Ed25519 key and checks detached 64-byte signatures with it
 * through OpenSSL. VerifyReleaseSignature sends the built-in PEM through the decoder and passes
 * the result to VerifyWithKey, so a key that does not decode ends the check before the signature
 * is looked at. Nothing is kept between calls: the key is decoded again each time, and the OpenSSL
 * objects are freed on every return path.
 */
#include "trust/trust.h"

#include <openssl/evp.h>

#include <memory>

#include "buildconfig/settings.h"
#include "core/encoding.h"

namespace trust {
namespace {

// DER prefix of an Ed25519 SubjectPublicKeyInfo: SEQUENCE { SEQUENCE { OID 1.3.101.112 } BIT STRING }.
constexpr std::string_view kSPKIPrefix("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string_view TrimSpace(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

core::Result<std::string> DecodePublicKeyPEM(std::string_view pem) {
  // One block: "-----BEGIN <label>-----", base64 lines, "-----END <label>-----".
  const auto begin = pem.find("-----BEGIN ");
  if (begin == std::string_view::npos) return core::Fail(kInvalidPEM);
  // The 11 is the length of "-----BEGIN ", so the label starts right after it.
  const auto begin_end = pem.find("-----", begin + 11);
  if (begin_end == std::string_view::npos) return core::Fail(kInvalidPEM);
  const std::string_view label = pem.substr(begin + 11, begin_end - begin - 11);
  const size_t body_start = begin_end + 5;
  const std::string end_line = "-----END " + std::string(label) + "-----";
  const auto end = pem.find(end_line, body_start);
  // A line break in the label means the BEGIN line had no closing dashes and the search ran on
  // into a later line.
  if (end == std::string_view::npos || label.find('\n') != std::string_view::npos) return core::Fail(kInvalidPEM);
  std::string body;
  for (char c : pem.substr(body_start, end - body_start)) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') body.push_back(c);
  }
  auto der = core::Base64Decode(TrimSpace(body), core::Base64::kStd);
  if (!der) return core::Fail(kInvalidPEM);
  if (der->size() == kPublicKeySize) return std::move(*der);
  // The wrapped form is 12 + 32 = 44 bytes. Comparing the whole prefix also rejects 44-byte data
  // that names another algorithm.
  if (der->size() == kSPKIPrefix.size() + kPublicKeySize && std::string_view(*der).starts_with(kSPKIPrefix)) {
    return der->substr(kSPKIPrefix.size());
  }
  return core::Fail(kInvalidKeySize);
}

core::Result<std::string> ReleasePublicKey() { return DecodePublicKeyPEM(buildconfig::kReleasePublicKeyPEM); }

core::Status VerifyWithKey(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kPublicKeySize) return core::Fail(kInvalidKeySize);
  if (signature.size() != kSignatureSize) return core::Fail(kInvalidSignatureSize);
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()));
  if (!key) return core::Fail(kInvalidKeySize);
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing; OpenSSL expects null here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return core::Fail(kVerificationFailed);
  }
  const int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size());
  // A mismatch gives 0 and other errors may give a negative value, so only exactly 1 counts as
  // valid.
  if (rc != 1) return core::Fail(kVerificationFailed);
  return core::Ok();
}

core::Status VerifyReleaseSignature(std::string_view message, std::string_view signature) {
  auto key = TRY(ReleasePublicKey());
  return VerifyWithKey(key, message, signature);
}

}  // namespace trust
