// The release signing key and the Ed25519 check that guards everything the launcher installs:
// client manifests and launcher releases are accepted only with a valid signature by the network's
// release key. Services receive the 32-byte key through their constructors (tests pass their own);
// ReleasePublicKey() decodes the key built into this launcher.
//
//   auto key = TRY(trust::ReleasePublicKey());
//   RETURN_IF_ERROR(trust::VerifyWithKey(key, manifest_bytes, signature_bytes));
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace trust {

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

inline constexpr core::Sentinel kInvalidPEM{"invalid release public key pem", core::ErrorKind::kInvalidArgument};
inline constexpr core::Sentinel kInvalidKeySize{"invalid ed25519 public key size", core::ErrorKind::kInvalidArgument};
inline constexpr core::Sentinel kInvalidSignatureSize{"invalid release signature size", core::ErrorKind::kIntegrity};
inline constexpr core::Sentinel kVerificationFailed{"release signature verification failed",
                                                    core::ErrorKind::kIntegrity};

// Decodes a PEM block holding an Ed25519 public key and returns the 32 raw key bytes. The body may be
// the raw key itself or its SubjectPublicKeyInfo form (what OpenSSL writes); the label is not looked at.
core::Result<std::string> DecodePublicKeyPEM(std::string_view pem);

// The release public key built into this launcher (buildconfig::kReleasePublicKeyPEM).
core::Result<std::string> ReleasePublicKey();

// Plain Ed25519 (RFC 8032: no pre-hashing, empty context) of message under the 32-byte key.
core::Status VerifyWithKey(std::string_view public_key, std::string_view message, std::string_view signature);

// VerifyWithKey with ReleasePublicKey().
core::Status VerifyReleaseSignature(std::string_view message, std::string_view signature);

}  // namespace trust
