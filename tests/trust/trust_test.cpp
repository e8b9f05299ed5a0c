/*
 * Checks how release public keys are decoded and how signatures are verified against a given key
 * or the built-in one. Most cases use key pairs made on the spot, so good and bad input differ in
 * one known respect and the exact error text shows which check refused it. A published test vector
 * ties the scheme to something outside this code. The last test reads the development key files
 * from the source tree and applies only to the dev channel.
 */
#include "trust/trust.h"

#include <gtest/gtest.h>

#include "buildconfig/settings.h"
#include "core/encoding.h"
#include "core/fileio.h"
#include "trust/test_key.h"

namespace {

TEST(TrustTest, DecodesRawAndSubjectPublicKeyInfoBodies) {
  testsupport::Ed25519TestKey key;
  auto spki = trust::DecodePublicKeyPEM(key.PublicPEM());
  ASSERT_TRUE(spki.has_value()) << spki.error().Message();
  EXPECT_EQ(*spki, key.PublicRaw());

  // A 112-character block whose body is the raw 32-byte key.
  const std::string raw_pem = "-----BEGIN ED25519 PUBLIC KEY-----\n" + core::Base64Encode(key.PublicRaw()) +
                              "\n-----END ED25519 PUBLIC KEY-----";
  // 34 for the BEGIN line, 44 for the base64 of 32 bytes, 32 for the END line and two newlines
  // make 112.
  EXPECT_EQ(raw_pem.size(), 112u);
  auto raw = trust::DecodePublicKeyPEM(raw_pem);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, key.PublicRaw());
}

TEST(TrustTest, RejectsMalformedKeys) {
  // The first three fail before a body is available. The last two decode well but have the wrong
  // content: 31 bytes is one short of a raw key, and 44 bytes is the length of a real
  // SubjectPublicKeyInfo without its fixed prefix, so length alone must not be enough.
  struct Case {
    std::string pem;
    std::string want;
  } cases[] = {
      {"", "invalid release public key pem"},
      {"not a pem at all", "invalid release public key pem"},
      {"-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----", "invalid release public key pem"},
      {"-----BEGIN PUBLIC KEY-----\n" + core::Base64Encode(std::string(31, 'k')) + "\n-----END PUBLIC KEY-----",
       "invalid ed25519 public key size"},
      {"-----BEGIN PUBLIC KEY-----\n" + core::Base64Encode(std::string(44, 'k')) + "\n-----END PUBLIC KEY-----",
       "invalid ed25519 public key size"},
  };
  for (const auto& c : cases) {
    auto r = trust::DecodePublicKeyPEM(c.pem);
    ASSERT_FALSE(r.has_value()) << c.pem;
    EXPECT_EQ(r.error().Message(), c.want) << c.pem;
  }
}

TEST(TrustTest, VerifiesPlainEd25519AndChecksSizesInOrder) {
  testsupport::Ed25519TestKey key, other;
  const std::string msg = R"({"schemaVersion":3})";
  const std::string sig = key.Sign(msg);
  EXPECT_TRUE(trust::VerifyWithKey(key.PublicRaw(), msg, sig).has_value());

  // The first case has both a short key and a short signature and expects the key error, which
  // pins the order of the checks. The last two have correct sizes throughout, so they reach the
  // verification itself: one with a changed message, one with another signer's key.
  struct Case {
    std::string key, msg, sig, want;
  } cases[] = {
      {key.PublicRaw().substr(1), msg, sig.substr(1), "invalid ed25519 public key size"},
      {key.PublicRaw(), msg, sig.substr(1), "invalid release signature size"},
      {key.PublicRaw(), msg, sig + "x", "invalid release signature size"},
      {key.PublicRaw(), msg + " ", sig, "release signature verification failed"},
      {other.PublicRaw(), msg, sig, "release signature verification failed"},
  };
  for (const auto& c : cases) {
    auto st = trust::VerifyWithKey(c.key, c.msg, c.sig);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // RFC 8032 test vector 1 (empty message): pins plain Ed25519, not Ed25519ph or ctx.
  auto pub = core::HexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto vsig = core::HexDecode(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  // The empty message has to be accepted as input like any other.
  EXPECT_TRUE(trust::VerifyWithKey(*pub, "", *vsig).has_value());
}

TEST(TrustTest, BuiltInKeyIsTheDevelopmentKeyInTheDevPreset) {
  if (buildconfig::kChannel != "dev") GTEST_SKIP();
  auto built_in = trust::ReleasePublicKey();
  ASSERT_TRUE(built_in.has_value()) << built_in.error().Message();
  auto dev_pem = core::ReadFile(std::string(TAVROLIN_SOURCE_DIR) + "/devnet/keys/release-dev.pub.pem");
  ASSERT_TRUE(dev_pem.has_value());
  EXPECT_EQ(*built_in, *trust::DecodePublicKeyPEM(*dev_pem));
  // The made-up signature has the right length of 64, so it is not turned away for its size.
  EXPECT_FALSE(trust::VerifyReleaseSignature("m", std::string(64, 's')).has_value());

  // A manifest signed with the committed development private key passes the built-in check.
  auto dev_key_pem = core::ReadFile(std::string(TAVROLIN_SOURCE_DIR) + "/devnet/keys/release-dev.key.pem");
  ASSERT_TRUE(dev_key_pem.has_value());
  // This BIO reads the string's memory in place, so dev_key_pem has to stay alive and unchanged
  // until the key is parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(dev_key_pem->data(), int(dev_key_pem->size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> priv(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                           EVP_PKEY_free);
  ASSERT_TRUE(priv);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  const std::string msg = "signed by the development network";
  // Both signing calls are checked, so a failure to sign is not mistaken for a refusal by the
  // verifier below.
  ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, priv.get()), 1);
  ASSERT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
            1);
  EXPECT_TRUE(trust::VerifyReleaseSignature(msg, sig).has_value());
}

}  // namespace
