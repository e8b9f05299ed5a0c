#include "deviceidentity/deviceidentity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "api/api.h"
#include "core/encoding.h"
#include "core/fileio.h"
#include "core/sha256.h"
#include "launcherlog/launcherlog.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// --- An independent verifier: OpenSSL over the text rebuilt from what the server received. ---

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey ParsePublic(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return Pkey(d2i_PUBKEY(nullptr, &p, long(der.size())));
}

// ECDSA P-256 with SHA-256 over the whole text.
bool VerifyP256(const std::string& der, const std::string& text, const std::string& sig) {
  Pkey key = ParsePublic(der);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Plain Ed25519 over the 32 bytes of SHA-256 of the text.
bool VerifyEd25519(const std::string& der, const std::string& text, const std::string& sig) {
  Pkey key = ParsePublic(der);
  if (!key) return false;
  unsigned char digest[32];
  unsigned int dlen = 0;
  EVP_Digest(text.data(), text.size(), digest, &dlen, EVP_sha256(), nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), digest, dlen) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

std::string B64(const std::string& text) {
  auto r = core::Base64Decode(text, core::Base64::kStdRaw);
  return r ? *r : std::string("<bad base64>");
}

struct Received {
  std::string method, path;
  httplib::Headers headers;
  std::string Get(const char* name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool Has(const char* name) const { return headers.count(name) > 0; }
};

std::string RebuiltProof(const Received& r) {
  return "TAVROLIN-DEVICE-PROOF-V1\n" + r.method + "\n" + r.path + "\n" + r.Get("X-Tavrolin-Device-Timestamp") + "\n" +
         r.Get("X-Tavrolin-Device-Nonce") + "\n" + r.Get("X-Tavrolin-HWID") + "\n" + r.Get("X-Tavrolin-Device-Install") +
         "\n" + r.Get("X-Tavrolin-Device-Machine") + "\n" + r.Get("X-Tavrolin-Device-Volume") + "\n";
}

// A 64-byte Ed25519 private key (seed then public key) made by OpenSSL.
std::string NewEd25519Key() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  std::string out(64, '\0');
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(k, reinterpret_cast<unsigned char*>(out.data()), &n);
  n = 32;
  EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(out.data()) + 32, &n);
  EVP_PKEY_free(k);
  return out;
}

// Stands in for the Windows data protection: the "protected" bytes are the key with a prefix.
class FakeDecryptor final : public deviceidentity::LegacyKeyDecryptor {
 public:
  core::Result<std::string> Decrypt(std::string_view protected_bytes) override {
    if (!protected_bytes.starts_with("DPAPI:")) return core::Fail("CryptUnprotectData failed: bad data");
    return std::string(protected_bytes.substr(6));
  }
};

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TAVROLIN_HWID");
    auto& h = server_.http();
    h.Get("/api/v1/meta/capabilities", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(core::ReadFile(fs::path(TAVROLIN_TEST_DATA) / "api/capabilities.json").value(), "application/json");
    });
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      received_.push_back({req.method, req.path, req.headers});
      res.set_content("{}", "application/json");
    };
    h.Get("/api/v1/servers/public", record);
    h.Get("/api/v1/users/me", record);
    h.Post("/api/v1/auth/token", record);
    server_.Start();
  }
  void TearDown() override { ::unsetenv("TAVROLIN_HWID"); }

  deviceidentity::Options Opts() {
    deviceidentity::Options o;
    o.legacy_decryptor = std::make_shared<FakeDecryptor>();
    o.volume_serial = [] { return std::string("0a0b0c0d"); };
    return o;
  }

  Received Send(deviceidentity::Service& device, const std::string& method, const std::string& path_and_query,
                std::string body = "") {
    api::Stack stack({.base_url = server_.URL("/api/v1"), .version = "1.0.31", .device = &device, .transport = nullptr, .clock = nullptr});
    http::Request req;
    req.method = method;
    req.url = stack.BaseURL() + path_and_query;
    req.body = std::move(body);
    auto resp = stack.NewClient(15s).Do(std::move(req));
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().Message());
    std::lock_guard lock(mu_);
    EXPECT_FALSE(received_.empty());
    return received_.empty() ? Received{} : received_.back();
  }

  testsupport::FakeServer server_;
  testsupport::TempDir root_;
  std::mutex mu_;
  std::vector<Received> received_;
};

TEST_F(DeviceTest, ProofVerifiesForAGetWithQueryAndAPost) {
  deviceidentity::Service device(Opts());
  auto id = device.Init(root_.path().string(), "abc-123");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_STREQ(std::getenv("TAVROLIN_HWID"), id->HWIDHash.c_str());

  const auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const Received get = Send(device, "GET", "/servers/public?game=minecraft&x=%2F");
  const Received post = Send(device, "POST", "/auth/token", R"({"password":"x"})");
  for (const Received* r : {&get, &post}) {
    SCOPED_TRACE(r->method + " " + r->path);
    const std::string der = B64(r->Get("X-Tavrolin-Device-Public-Key"));
    EXPECT_TRUE(VerifyP256(der, RebuiltProof(*r), B64(r->Get("X-Tavrolin-Device-Signature"))));
    EXPECT_EQ(r->Get("X-Tavrolin-Device-Key-ID"), core::Sha256Hex(der));
    EXPECT_EQ(r->Get("X-Tavrolin-Device-Key-ID"), id->KeyID);
    EXPECT_EQ(r->Get("X-Tavrolin-Device-Key-Type"), "software-p256-file");
    EXPECT_EQ(r->Get("X-Tavrolin-Device-Trust"), "software");
    EXPECT_EQ(r->Get("X-Tavrolin-Device-Proof-Version"), "1");
    EXPECT_EQ(r->Get("X-Tavrolin-HWID"), "7f6a6c2b6028322a0e9d7d57499d7ff6c5377be41462a913233a924647d6a857");
    EXPECT_EQ(r->Get("X-Tavrolin-Device-Machine"), "60e02d839c91766f4958a4fae0f8bc7242b451cc4ea8f5baf60be2f6d5985b02");
    EXPECT_EQ(r->Get("X-Tavrolin-Device-Volume"), "c350fd7c2d92ce152cc94f402b0e640c1103d6ce352afa05a86ca92934daca77");
    EXPECT_FALSE(r->Has("X-Tavrolin-Device-Install"));
    EXPECT_FALSE(r->Has("X-Tavrolin-Device-Rotation-Signature"));
    EXPECT_EQ(r->Get("X-Tavrolin-Device-Nonce").size(), 24u);
    EXPECT_GE(std::stoll(r->Get("X-Tavrolin-Device-Timestamp")), before);
  }
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.path, "/api/v1/servers/public");
  EXPECT_NE(get.Get("X-Tavrolin-Device-Nonce"), post.Get("X-Tavrolin-Device-Nonce"));
  // The signature binds the method and path: the GET's signature does not verify as a POST.
  Received forged = get;
  forged.method = "POST";
  EXPECT_FALSE(VerifyP256(B64(get.Get("X-Tavrolin-Device-Public-Key")), RebuiltProof(forged),
                          B64(get.Get("X-Tavrolin-Device-Signature"))));
}

TEST_F(DeviceTest, KeyFileIsPrivateAndReusedAcrossRuns) {
  std::string first_id;
  {
    deviceidentity::Service device(Opts());
    auto id = device.Init(root_.path().string(), "abc-123");
    ASSERT_TRUE(id);
    first_id = id->KeyID;
  }
  const fs::path key = root_ / "launcherdata/misc/device-identity.p256";
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(core::ReadFile(key)->starts_with("-----BEGIN PRIVATE KEY-----"));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(key.parent_path())) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left behind

  deviceidentity::Service again(Opts());
  auto id = again.Init(root_.path().string(), "abc-123");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->KeyID, first_id);

}

std::string PemOf(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr) {
  BIO* bio = BIO_new(BIO_s_mem());
  char pass[] = "secret";
  PEM_write_bio_PKCS8PrivateKey(bio, key, cipher, cipher ? pass : nullptr, cipher ? 6 : 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, size_t(n));
  BIO_free(bio);
  return out;
}

// A key file that cannot be the key never stops start-up and never prompts: it is kept under
// another name, a WARN record says so, and a new key takes its place.
TEST_F(DeviceTest, AnUnusableKeyFileIsMovedAsideAndANewKeyCreated) {
  EVP_PKEY* p256 = EVP_EC_gen("P-256");
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_TRUE(p256 && ed);
  const std::string encrypted = PemOf(p256, EVP_aes_256_cbc());
  const std::string foreign = PemOf(ed);
  const std::string valid = PemOf(p256);
  EVP_PKEY_free(p256);
  EVP_PKEY_free(ed);
  const fs::path key = root_ / "launcherdata/misc/device-identity.p256";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string kept;  // what the moved-aside file holds ("" for a link or directory)
  };
  testsupport::TempDir elsewhere;
  const Case cases[] = {
      {"garbage", [&] { ASSERT_TRUE(core::WriteFileAtomic(key, "garbage")); }, "garbage"},
      {"encrypted", [&] { ASSERT_TRUE(core::WriteFileAtomic(key, encrypted)); }, encrypted},
      {"not P-256", [&] { ASSERT_TRUE(core::WriteFileAtomic(key, foreign)); }, foreign},
      {"link to a key", [&] {
         ASSERT_TRUE(core::WriteFileAtomic(elsewhere / "k", valid));
         fs::create_symlink(elsewhere / "k", key);
       }, ""},
      {"directory", [&] { fs::create_directories(key / "x"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_.path());
    fs::create_directories(key.parent_path());
    c.make();
    ASSERT_TRUE(launcherlog::Init(root_.path()));
    deviceidentity::Service device(Opts());
    auto id = device.Init(root_.path().string(), "abc-123");
    launcherlog::Close();
    ASSERT_TRUE(id) << id.error().Message();
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(key)));
    EXPECT_TRUE(core::ReadFile(key)->starts_with("-----BEGIN PRIVATE KEY-----"));
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(key.parent_path())) {
      if (e.path().filename().string().starts_with("device-identity.p256.unusable-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    if (!c.kept.empty()) {
      EXPECT_EQ(core::ReadFile(aside[0]).value(), c.kept);
    }
    EXPECT_EQ(core::ReadFile(elsewhere / "k").value_or(valid), valid);  // a link's target is left alone
    const std::string log = core::ReadFile(root_ / "launcherdata/logs/launcher.log").value_or("");
    EXPECT_NE(log.find("[WARN] [session=" + launcherlog::SessionID() + "] [device] device key file cannot be used; kept as " +
                       aside[0].filename().string()),
              std::string::npos)
        << log;
    deviceidentity::Service again(Opts());  // the next start uses the new key without a word
    EXPECT_EQ(again.Init(root_.path().string(), "abc-123")->KeyID, id->KeyID);
  }
}

TEST_F(DeviceTest, AKeyReadableByOthersIsKeptAndMadePrivate) {
  std::string first;
  {
    deviceidentity::Service device(Opts());
    first = device.Init(root_.path().string(), "abc-123")->KeyID;
  }
  const fs::path key = root_ / "launcherdata/misc/device-identity.p256";
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  deviceidentity::Service device(Opts());
  auto id = device.Init(root_.path().string(), "abc-123");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->KeyID, first);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Without the Windows data protection no legacy key can exist: a file at the legacy path neither
// blocks the key nor is deleted.
TEST_F(DeviceTest, TheLegacyPathIsIgnoredWhereNoLegacyKeyCanExist) {
  ASSERT_TRUE(core::WriteFileAtomic(root_ / "device/identity.dpapi", "DPAPI:" + NewEd25519Key()));
  auto opts = Opts();
  opts.legacy_decryptor = nullptr;  // the platform's reader
  deviceidentity::Service device(opts);
  auto id = device.Init(root_.path().string(), "abc-123");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->KeyType, "software-p256-file");
  EXPECT_FALSE(device.MigrationPending());
  EXPECT_TRUE(fs::exists(root_ / "device/identity.dpapi"));
}

TEST_F(DeviceTest, EmptyMachineIdLeavesItsSignalsOut) {
  deviceidentity::Service device(Opts());
  auto id = device.Init(root_.path().string(), "   ");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->HWIDHash, "");
  EXPECT_EQ(id->MachineHash, "");
  EXPECT_EQ(std::getenv("TAVROLIN_HWID"), nullptr);
  const Received r = Send(device, "GET", "/users/me?expand=1");
  EXPECT_FALSE(r.Has("X-Tavrolin-HWID"));
  EXPECT_FALSE(r.Has("X-Tavrolin-Device-Machine"));
  EXPECT_TRUE(r.Has("X-Tavrolin-Device-Volume"));
  EXPECT_TRUE(VerifyP256(B64(r.Get("X-Tavrolin-Device-Public-Key")), RebuiltProof(r),
                         B64(r.Get("X-Tavrolin-Device-Signature"))));
  EXPECT_NE(RebuiltProof(r).find("\n" + r.Get("X-Tavrolin-Device-Nonce") + "\n\n\n\n"), std::string::npos);
}

TEST_F(DeviceTest, LegacyKeyAddsARotationProofUntilTheMigrationCompletes) {
  const std::string legacy = NewEd25519Key();
  const fs::path dir = root_ / "device";
  ASSERT_TRUE(core::WriteFileAtomic(dir / "identity.dpapi", "DPAPI:" + legacy));
  ASSERT_TRUE(core::WriteFileAtomic(dir / "identity.ed25519", "old"));
  ASSERT_TRUE(core::WriteFileAtomic(dir / "installation_id", "old"));

  deviceidentity::Service device(Opts());
  auto id = device.Init(root_.path().string(), "abc-123");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_TRUE(device.MigrationPending());

  const Received r = Send(device, "GET", "/users/me");
  const std::string previous_der = B64(r.Get("X-Tavrolin-Device-Rotation-Previous-Public-Key"));
  EXPECT_EQ(r.Get("X-Tavrolin-Device-Rotation-Previous-Key-ID"), core::Sha256Hex(previous_der));
  EXPECT_EQ(r.Get("X-Tavrolin-Device-Rotation-Previous-Key-Type"), "dpapi-ed25519");
  // The advertised previous key is the legacy file's public half.
  EXPECT_EQ(previous_der.substr(previous_der.size() - 32), legacy.substr(32));
  const std::string rotation = "TAVROLIN-DEVICE-ROTATION-V1\n" + r.Get("X-Tavrolin-Device-Rotation-Previous-Key-ID") +
                               "\n" + r.Get("X-Tavrolin-Device-Key-ID") + "\nsoftware-p256-file\n" +
                               r.Get("X-Tavrolin-Device-Timestamp") + "\n" + r.Get("X-Tavrolin-Device-Nonce") + "\n";
  EXPECT_TRUE(VerifyEd25519(previous_der, rotation, B64(r.Get("X-Tavrolin-Device-Rotation-Signature"))));
  EXPECT_TRUE(VerifyP256(B64(r.Get("X-Tavrolin-Device-Public-Key")), RebuiltProof(r),
                         B64(r.Get("X-Tavrolin-Device-Signature"))));

  ASSERT_TRUE(device.CompleteMigration());
  EXPECT_FALSE(device.MigrationPending());
  EXPECT_FALSE(fs::exists(dir));
  const Received after = Send(device, "GET", "/users/me");
  EXPECT_FALSE(after.Has("X-Tavrolin-Device-Rotation-Signature"));
  EXPECT_TRUE(after.Has("X-Tavrolin-Device-Signature"));
  EXPECT_TRUE(device.CompleteMigration());  // nothing pending: no-op
}

TEST_F(DeviceTest, LegacyFilesWithoutAKeyAreCleanedAtStart) {
  const fs::path dir = root_ / "device";
  ASSERT_TRUE(core::WriteFileAtomic(dir / "identity.ed25519", "old"));
  ASSERT_TRUE(core::WriteFileAtomic(dir / "installation_id", "old"));
  deviceidentity::Service device(Opts());
  ASSERT_TRUE(device.Init(root_.path().string(), "abc-123"));
  EXPECT_FALSE(device.MigrationPending());
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(DeviceTest, UnusableLegacyKeyFailsInitAndNoHeadersGoOut) {
  struct Case {
    const char* name;
    std::string content;
    std::shared_ptr<deviceidentity::LegacyKeyDecryptor> decryptor;
    std::string error;
  };
  const Case cases[] = {
      {"63 bytes", "DPAPI:" + std::string(63, 'k'), std::make_shared<FakeDecryptor>(),
       "open device signer: legacy DPAPI identity has invalid private key size 63"},
      {"empty", "", std::make_shared<FakeDecryptor>(), "open device signer: legacy DPAPI identity is empty"},
      {"undecryptable", "junk", std::make_shared<FakeDecryptor>(),
       "open device signer: decrypt legacy DPAPI identity: CryptUnprotectData failed: bad data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(core::WriteFileAtomic(root_ / "device/identity.dpapi", c.content));
    auto opts = Opts();
    opts.legacy_decryptor = c.decryptor;
    deviceidentity::Service device(opts);
    auto id = device.Init(root_.path().string(), "abc-123");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Message(), c.error);
    EXPECT_STREQ(std::getenv("TAVROLIN_HWID"), deviceidentity::HWIDHash("abc-123").c_str());  // set before the key
    http::Request req;
    req.url = "http://127.0.0.1/api/v1/users/me";
    device.ApplyHeaders(req);
    EXPECT_TRUE(req.headers.All().empty());
    EXPECT_TRUE(fs::exists(root_ / "device/identity.dpapi"));  // kept for the next run
  }
}

// A key that opens but cannot sign.
class BrokenSigner final : public deviceidentity::Signer {
 public:
  explicit BrokenSigner(std::unique_ptr<deviceidentity::Signer> real) : real_(std::move(real)) {}
  core::Status Close() override { return real_->Close(); }
  std::string KeyType() const override { return real_->KeyType(); }
  std::string PublicKeyDER() const override { return real_->PublicKeyDER(); }
  core::Result<std::string> SignDigest(std::string_view) override { return core::Fail("key storage refused to sign"); }

 private:
  std::unique_ptr<deviceidentity::Signer> real_;
};

TEST_F(DeviceTest, SigningFailureSendsNoDeviceHeaders) {
  auto opts = Opts();
  opts.open_platform_key = [](const fs::path& root) -> core::Result<std::unique_ptr<deviceidentity::Signer>> {
    auto real = TRY(deviceidentity::OpenFileKey(root / "k.p256"));
    return std::unique_ptr<deviceidentity::Signer>(std::make_unique<BrokenSigner>(std::move(real)));
  };
  deviceidentity::Service device(opts);
  ASSERT_TRUE(device.Init(root_.path().string(), "abc-123"));
  const Received r = Send(device, "GET", "/users/me");
  for (const auto& [name, value] : r.headers) {
    EXPECT_FALSE(name.starts_with("X-Tavrolin-Device")) << name;
  }
  // The hardware id still goes out: the transport reads it from the environment.
  EXPECT_EQ(r.Get("X-Tavrolin-HWID"), deviceidentity::HWIDHash("abc-123"));
  EXPECT_EQ(r.Get("X-Tavrolin-Client"), "launcher");
}

TEST(DeviceHelpersTest, PathsHashesAndTrust) {
  const std::pair<const char*, const char*> paths[] = {
      {"http://h:1/api/v1/users/me?x=1#f", "/api/v1/users/me"},
      {"https://h/a%20b/c%2Fd", "/a b/c/d"},
      {"https://h", "/"},
      {"https://h?x=1", "/"},
      {"/relative/path?q", "/relative/path"},
  };
  for (const auto& [url, path] : paths) EXPECT_EQ(deviceidentity::URLPath(url), path) << url;
  EXPECT_EQ(deviceidentity::HWIDHash("  abc-123\n"), "7f6a6c2b6028322a0e9d7d57499d7ff6c5377be41462a913233a924647d6a857");
  EXPECT_EQ(deviceidentity::SignalHash("volume", " 0a0b0c0d "),
            "c350fd7c2d92ce152cc94f402b0e640c1103d6ce352afa05a86ca92934daca77");
  EXPECT_EQ(deviceidentity::SignalHash("volume", "  "), "");
  EXPECT_EQ(deviceidentity::TrustFor("tpm-p256"), "hardware");
  EXPECT_EQ(deviceidentity::TrustFor("cng-software-p256-user"), "os_protected");
  EXPECT_EQ(deviceidentity::TrustFor("dpapi-ed25519"), "os_protected");
  EXPECT_EQ(deviceidentity::TrustFor("software-p256-file"), "software");
  EXPECT_EQ(deviceidentity::VolumeSerial().size(), 8u);
  EXPECT_EQ(deviceidentity::ProofText({.method = " get ", .path = "/p", .nonce = "n", .timestamp = 7,
                                       .HWIDHash = "", .InstallHash = "", .MachineHash = "m", .VolumeHash = ""}),
            "TAVROLIN-DEVICE-PROOF-V1\nGET\n/p\n7\nn\n\n\nm\n\n");
  EXPECT_EQ(deviceidentity::RotationText(" AB ", "CD", "Software-P256-File", 7, "n"),
            "TAVROLIN-DEVICE-ROTATION-V1\nab\ncd\nsoftware-p256-file\n7\nn\n");
}

TEST(DeviceKeyFileTest, ConcurrentFirstStartsEndWithOneKey) {
  testsupport::TempDir dir;
  const fs::path key = dir / "misc/device-identity.p256";
  std::vector<std::string> ders(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < ders.size(); ++i) {
      threads.emplace_back([&, i] {
        auto signer = deviceidentity::OpenFileKey(key);
        if (signer) ders[i] = (*signer)->PublicKeyDER();
      });
    }
  }
  for (const auto& der : ders) {
    EXPECT_FALSE(der.empty());
    EXPECT_EQ(der, ders[0]);
  }
}

TEST(DeviceHelpersTest, InitNeedsARoot) {
  deviceidentity::Service device;
  auto r = device.Init("  ", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "device identity root is empty");
}

}  // namespace
