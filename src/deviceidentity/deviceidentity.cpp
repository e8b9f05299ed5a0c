/*
 * Gives an installation a signing identity and puts proof of it on outgoing HTTP requests.
 * Service::Init hashes the machine data, opens or creates the P-256 key file, looks for an older
 * Ed25519 key where a decryptor is available, and publishes the result as one State. ApplyHeaders
 * then signs a fresh text for each request, adding a second signature by the older key while a
 * migration is pending. CompleteMigration deletes the older key's files and drops that key. mu_
 * guards state_; before a successful Init, ApplyHeaders adds nothing.
 */
#include "deviceidentity/deviceidentity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/strings.h"
#include "core/encoding.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "core/random.h"
#include "core/sha256.h"
#include "deviceidentity/detail/openssl.h"
#include "launcherlog/launcherlog.h"

namespace deviceidentity {
namespace {

using core::Trim;
using core::Lower;
using core::Upper;

namespace fs = std::filesystem;
using detail::BioPtr;
using detail::PkeyPtr;
using detail::OpenSSLError;

// Encodes the public half as a SubjectPublicKeyInfo. Key IDs are the SHA-256 of these bytes, so
// the encoding has to stay the same for a key to keep its ID.
core::Result<std::string> PublicDER(EVP_PKEY* pkey) {
  unsigned char* buf = nullptr;
  // With a null buffer pointer OpenSSL allocates the output itself; it must be released with
  // OPENSSL_free after the copy.
  const int n = i2d_PUBKEY(pkey, &buf);
  if (n <= 0) return core::Fail(OpenSSLError("encode public key"));
  std::string out(reinterpret_cast<char*>(buf), size_t(n));
  OPENSSL_free(buf);
  return out;
}

// The installation's P-256 key read from its PKCS#8 file.
class FileSigner final : public Signer {
 public:
  FileSigner(PkeyPtr key, std::string der) : key_(std::move(key)), der_(std::move(der)) {}
  // Waits for a signature in progress, then frees the key. Later SignDigest calls fail with
  // kClosed, and closing twice does no harm.
  core::Status Close() override {
    std::lock_guard lock(mu_);
    key_.reset();
    return core::Ok();
  }
  std::string KeyType() const override { return std::string(kFileKeyType); }
  // Needs no lock: der_ is set in the constructor and not changed afterwards, so it can still be
  // read after Close.
  std::string PublicKeyDER() const override { return der_; }
  core::Result<std::string> SignDigest(std::string_view digest) override {
    // EVP_PKEY_sign takes its input as a finished digest and does not hash it, so text must be
    // reduced to 32 bytes by the caller.
    if (digest.size() != 32) {
      return core::Fail(core::ErrorKind::kInvalidArgument,
                        fmt::format("P-256 signer requires SHA-256 digest, got {} bytes", digest.size()));
    }
    std::lock_guard lock(mu_);
    if (!key_) return core::Fail(core::ErrorKind::kClosed, "device key is closed");
    detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) return core::Fail(OpenSSLError("init device signature"));
    const auto* in = reinterpret_cast<const unsigned char*>(digest.data());
    size_t len = 0;
    // The first call, with no output buffer, asks for the largest possible signature size; the
    // second one signs and sets len to the size really used.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, in, digest.size()) <= 0 || len == 0) {
      return core::Fail(OpenSSLError("size device signature"));
    }
    std::string sig(len, '\0');
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, digest.size()) <= 0) {
      return core::Fail(OpenSSLError("sign with device key"));
    }
    // A DER-encoded P-256 signature varies in length, at most 72 bytes, so the unused tail has to
    // be cut off.
    sig.resize(len);  // DER SEQUENCE of r and s
    return sig;
  }

 private:
  std::mutex mu_;
  PkeyPtr key_;
  std::string der_;
};

// Signs with the older Ed25519 key during a migration. It also keeps the decrypted private bytes
// it was built from, so that Close can overwrite them.
class LegacySigner final : public Signer {
 public:
  LegacySigner(std::string private_key, PkeyPtr key, std::string der)
      : private_key_(std::move(private_key)), key_(std::move(key)), der_(std::move(der)) {}
  // Closing here wipes the private bytes even when the owner never called Close.
  ~LegacySigner() override { (void)Close(); }
  core::Status Close() override {
    std::lock_guard lock(mu_);
    // OPENSSL_cleanse is used because a plain memset before the buffer is released may be
    // optimized away. The wipe must come before clear(), which sets the size to 0.
    OPENSSL_cleanse(private_key_.data(), private_key_.size());
    private_key_.clear();
    key_.reset();
    return core::Ok();
  }
  std::string KeyType() const override { return std::string(kLegacyKeyType); }
  std::string PublicKeyDER() const override { return der_; }
  core::Result<std::string> SignDigest(std::string_view digest) override {
    std::lock_guard lock(mu_);
    if (!key_) return core::Fail(core::ErrorKind::kClosed, "legacy key is closed");
    detail::MdCtxPtr ctx(EVP_MD_CTX_new());
    // Ed25519 hashes internally and accepts no separate digest, so the digest type is null and the
    // given digest bytes are signed as the message.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) <= 0) {
      return core::Fail(OpenSSLError("init legacy signature"));
    }
    // An Ed25519 signature is 64 bytes long, so no sizing call is needed as in FileSigner.
    std::string sig(64, '\0');
    size_t len = sig.size();
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) <= 0) {
      return core::Fail(OpenSSLError("sign with legacy key"));
    }
    sig.resize(len);
    return sig;
  }

 private:
  std::mutex mu_;
  std::string private_key_;
  PkeyPtr key_;
  std::string der_;
};

// The decryptor for platforms without user data protection. Available() returning false makes Init
// skip the legacy key entirely, so Decrypt is not reached from there.
class UnavailableDecryptor final : public LegacyKeyDecryptor {
 public:
  core::Result<std::string> Decrypt(std::string_view) override {
    return core::Fail(core::ErrorKind::kUnavailable, "user data protection is not available on this platform");
  }
  bool Available() const override { return false; }
};

// An encrypted key would otherwise make OpenSSL ask for a pass phrase on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

// Accepts nothing but an unencrypted P-256 private key. OpenFileKey treats a failure here as an
// unusable file and replaces it, not as a reason to stop.
core::Result<PkeyPtr> ParseKeyFile(const std::string& pem, const fs::path& path) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  if (!bio) return core::Fail(OpenSSLError("buffer device key"));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!key) return core::Fail(core::Error::Wrap("parse device key " + path.string(), OpenSSLError("PKCS#8")));
  char group[64] = {0};
  size_t glen = 0;
  // The key type is tested first because the group parameter has meaning only for EC keys;
  // "prime256v1" is OpenSSL's name for P-256.
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, &glen) <= 0 ||
      std::string_view(group, glen) != "prime256v1") {
    return core::Fail(core::ErrorKind::kIntegrity, "device key " + path.string() + " is not a P-256 key");
  }
  return key;
}

core::Result<std::string> NewKeyPEM() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return core::Fail(OpenSSLError("generate device key"));
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return core::Fail(OpenSSLError("encode device key"));
  }
  char* data = nullptr;
  // The pointer refers to memory owned by the BIO, so the text is copied out before the BIO is
  // freed on return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, size_t(n));
  return pem;
}

// Writes the new key under a temporary name and links it into place; EEXIST means another
// process was first, and its key is used.
core::Status CreateKeyFile(const fs::path& path) {
  const fs::path dir = path.parent_path();
  TRY_STATUS(core::MakeDirs(dir, 0700), "create device key directory");
  std::string pem = TRY(NewKeyPEM());
  auto temp = TRY_WRAP(core::CreateTempFile(dir, ".device-identity-*.tmp", 0600), "create device key file");
  core::Fd fd(temp.fd);
  // Shared failure path: removes the temporary file and wipes the key text. The error is built
  // before the call, so the unlink here cannot disturb the errno it reports.
  auto cleanup = [&](core::Error e) {
    ::unlink(temp.path.c_str());
    OPENSSL_cleanse(pem.data(), pem.size());
    return core::Fail(std::move(e));
  };
  if (auto w = core::WriteAll(fd.get(), pem); !w) return cleanup(core::Error::Wrap("write device key", w.error()));
  // The data must be on disk before the final name exists; otherwise a crash could leave that name
  // pointing at an incomplete key.
  if (::fsync(fd.get()) != 0) return cleanup(core::Error::FromErrno("sync device key", errno));
  // Closed explicitly so that a late write error is still reported before the file is installed.
  if (auto c = fd.Close("close device key"); !c) return cleanup(c.error());
  // link() refuses to replace an existing name, where rename() would overwrite a key another
  // process may already be using.
  if (::link(temp.path.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    return cleanup(core::Error::FromErrno("install device key", errno));
  }
  ::unlink(temp.path.c_str());
  OPENSSL_cleanse(pem.data(), pem.size());
  (void)core::SyncDir(dir);
  return core::Ok();
}

fs::path KeyPath(const fs::path& root) { return root / "launcherdata" / "misc" / "device-identity.p256"; }
fs::path LegacyDir(const fs::path& root) { return root / "device"; }

// What is needed to show that the new key succeeds an older one: the older signer, the details
// sent with its signature, and the directory to clear once the change is complete.
struct Migration {
  std::unique_ptr<Signer> previous;
  std::string previous_key_id;
  std::string previous_key_type;
  std::string previous_der;
  fs::path legacy_dir;
};

struct Opened {
  std::unique_ptr<Signer> signer;
  std::optional<Migration> migration;
};

// Has three outcomes: a signer, a null pointer when no legacy file exists, or an error when the
// file is there but cannot be used. Callers must test the pointer as well as the result.
core::Result<std::unique_ptr<Signer>> OpenLegacy(const fs::path& dir, LegacyKeyDecryptor& decryptor) {
  auto data = core::ReadFile(dir / "identity.dpapi");
  if (!data) {
    if (data.error().IsErrno(ENOENT)) return std::unique_ptr<Signer>();
    return core::FailWrap("read legacy DPAPI identity", data.error());
  }
  if (data->empty()) return core::Fail(core::ErrorKind::kIntegrity, "legacy DPAPI identity is empty");
  auto plain = decryptor.Decrypt(*data);
  if (!plain) return core::FailWrap("decrypt legacy DPAPI identity", plain.error());
  if (plain->size() != 64) {
    const size_t n = plain->size();
    // The size is saved first for the message, and the rejected plaintext is wiped because it may
    // still contain key material.
    OPENSSL_cleanse(plain->data(), plain->size());
    return core::Fail(core::ErrorKind::kIntegrity, fmt::format("legacy DPAPI identity has invalid private key size {}", n));
  }
  return NewLegacySigner(std::move(*plain));
}

// Closes and releases a signer; a null one is accepted, so cleanup paths need no test of their
// own.
void CloseSigner(std::unique_ptr<Signer>& s) {
  if (s) (void)s->Close();
  s.reset();
}

}  // namespace

// Everything one Init produces, held behind a single pointer so that an identity is always
// replaced together with its signer and migration.
struct Service::State {
  Identity identity;
  std::unique_ptr<Signer> signer;
  std::optional<Migration> migration;
};

// Blank input gives an empty string, not the hash of nothing, so the matching header is left out.
// The label in front separates this hash from other uses of the same machine ID; changing it
// changes every result.
std::string HWIDHash(std::string_view machine_id) {
  const std::string id = Trim(machine_id);
  if (id.empty()) return "";
  return core::Sha256Hex("tavrolin-launcher-hwid-v1\n" + id);
}

// The kind is part of the hashed text, so the same value used as "machine" and as "volume" gives
// two unrelated hashes.
std::string SignalHash(std::string_view kind, std::string_view value) {
  const std::string v = Trim(value);
  if (v.empty()) return "";
  return core::Sha256Hex(fmt::format("tavrolin-device-signal-v2\n{}\n{}", kind, v));
}

// Maps a key type to the trust level sent with it; a type not listed falls to the lowest level,
// "software".
std::string TrustFor(std::string_view key_type) {
  if (key_type == "tpm-p256") return "hardware";
  if (key_type == "cng-software-p256-machine" || key_type == "cng-software-p256-user" || key_type == kLegacyKeyType) {
    return "os_protected";
  }
  return "software";
}

std::string VolumeSerial() {
  struct statvfs st {};
  if (::statvfs("/", &st) != 0) return "";
  // Keeps the low 32 bits of the root file system's ID as eight hex digits: 0x1234567890abcdef
  // gives "90abcdef". When statvfs fails, the empty string makes SignalHash empty too.
  return fmt::format("{:08x}", uint32_t(st.f_fsid & 0xffffffffu));
}

// Builds the exact text that is hashed and signed. Each field has its own line and an empty one
// leaves a blank line, so later fields never shift position. Any change of order, case or line
// ends makes a different signature.
std::string ProofText(const ProofInput& in) {
  return fmt::format("TAVROLIN-DEVICE-PROOF-V1\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n", Upper(Trim(in.method)), in.path,
                     in.timestamp, in.nonce, in.HWIDHash, in.InstallHash, in.MachineHash, in.VolumeHash);
}

// The text the previous key signs to vouch for the new one. IDs and type are trimmed and lowered
// so that their spelling does not affect the signature; the nonce goes in as given.
std::string RotationText(std::string_view previous_key_id, std::string_view key_id, std::string_view key_type,
                         int64_t timestamp, std::string_view nonce) {
  return fmt::format("TAVROLIN-DEVICE-ROTATION-V1\n{}\n{}\n{}\n{}\n{}\n", Lower(Trim(previous_key_id)),
                     Lower(Trim(key_id)), Lower(Trim(key_type)), timestamp, nonce);
}

std::string URLPath(std::string_view url) {
  std::string_view rest = url;
  // The query is cut before decoding and before the search for "://", so an escaped "?" stays in
  // the path and a URL inside a query is not taken for the scheme.
  if (const auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
    const auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    // An escape without two hex digits is copied as it stands, so "%zz" and a trailing "%2" come
    // through unchanged.
    if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
      out.push_back(char(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(rest[i]);
    }
  }
  return out.empty() ? "/" : out;
}

namespace {

// Keeps a file that cannot be the key under another name, so that a new key can take its place
// and nothing the player may need is lost.
core::Status MoveKeyAside(const fs::path& path, const std::string& reason) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The time and three random bytes keep names apart even within one second, as in
  // ".unusable-20250314T092653Z-a1b2c3". The file stays in its directory, so the rename does not
  // cross file systems.
  const std::string suffix = fmt::format(".unusable-{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z-{}", tm.tm_year + 1900,
                                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                         core::RandomHex(3).value_or("0"));
  const fs::path aside = path.string() + suffix;
  // A missing file counts as success, since another process may have moved it already.
  if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(core::Error::FromErrno("move unusable device key aside", errno));
  }
  launcherlog::Warnf("device", "device key file cannot be used; kept as {} and a new key is created: {}",
                     aside.filename().string(), reason);
  return core::Ok();
}

// Opens the key file itself, never through a link; a FIFO or device does not block the open.
core::Result<std::string> ReadKeyFile(const fs::path& path, std::string& unusable) {
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // With O_NOFOLLOW, a link as the last path component fails with ELOOP; links in parent
    // directories are still followed.
    if (errno == ELOOP) {
      unusable = "the key path is a symbolic link";
      return std::string();
    }
    return core::Fail(core::Error::FromErrno("open " + path.string(), errno));
  }
  struct stat st {};
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return core::Fail(core::Error::FromErrno("stat " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) {
    unusable = "not a regular file";
    return std::string();
  }
  if (st.st_uid != ::geteuid()) {
    unusable = fmt::format("owned by user {}, not {}", st.st_uid, ::geteuid());
    return std::string();
  }
  // Tests the group and other bits: mode 0644 leaves 044 and is tightened, 0600 leaves 0 and
  // passes.
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd.get(), 0600) != 0) return core::Fail(core::Error::FromErrno("chmod " + path.string(), errno));
    launcherlog::Warnf("device", "device key file was readable by others; permissions set to 0600 mode={:04o}",
                       st.st_mode & 07777);
  }
  std::string pem;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::Error::FromErrno("read " + path.string(), errno));
    if (n == 0) break;
    pem.append(buf, size_t(n));
    // Caps the text at 65536 bytes, so a wrong file at this path cannot fill memory.
    if (pem.size() > (64 << 10)) {
      OPENSSL_cleanse(pem.data(), pem.size());
      unusable = "larger than any key file";
      return std::string();
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return pem;
}

}  // namespace

// Opens the key at path, creating it when it is missing. On a first run, attempt 0 finds no file
// and creates one, and attempt 1 reads it. A created key is always read back from disk, so
// processes starting together settle on the one that was linked first.
core::Result<std::unique_ptr<Signer>> OpenFileKey(const fs::path& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string unusable;
    auto pem = ReadKeyFile(path, unusable);
    if (pem && unusable.empty()) {
      auto key = ParseKeyFile(*pem, path);
      // The PEM text is wiped whether or not it parsed; from here on the key lives only in the
      // OpenSSL object.
      OPENSSL_cleanse(pem->data(), pem->size());
      if (key) {
        std::string der = TRY(PublicDER(key->get()));
        return std::unique_ptr<Signer>(std::make_unique<FileSigner>(std::move(*key), std::move(der)));
      }
      unusable = key.error().Message();
    }
    if (!unusable.empty()) {
      TRY_STATUS(MoveKeyAside(path, unusable), "open device key");
    } else if (!pem.error().IsErrno(ENOENT)) {
      // Other read errors, such as a refused permission, end the attempt without replacing the
      // key, because a new key would change the device's identity.
      return core::FailWrap("read device key", pem.error());
    }
    TRY_STATUS(CreateKeyFile(path), "create device key");
  }
  return core::Fail(core::ErrorKind::kNotFound, "device key file vanished after creation");
}

// Takes 64 bytes, the 32-byte private seed followed by the 32-byte public key. The signer signs
// with the first half and reports the second as its public key. The failure paths after the size
// check wipe the bytes; on success LegacySigner takes them over.
core::Result<std::unique_ptr<Signer>> NewLegacySigner(std::string private_key) {
  if (private_key.size() != 64) {
    return core::Fail(core::ErrorKind::kInvalidArgument,
                      fmt::format("legacy DPAPI identity has invalid private key size {}", private_key.size()));
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(private_key.data());
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes, 32));
  PkeyPtr pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes + 32, 32));
  if (!key || !pub) {
    OPENSSL_cleanse(private_key.data(), private_key.size());
    return core::Fail(core::Error::Wrap("marshal legacy DPAPI public key", OpenSSLError("Ed25519 key")));
  }
  auto der = PublicDER(pub.get());
  if (!der) {
    OPENSSL_cleanse(private_key.data(), private_key.size());
    return core::FailWrap("marshal legacy DPAPI public key", der.error());
  }
  return std::unique_ptr<Signer>(std::make_unique<LegacySigner>(std::move(private_key), std::move(key), std::move(*der)));
}

std::shared_ptr<LegacyKeyDecryptor> PlatformLegacyDecryptor() { return std::make_shared<UnavailableDecryptor>(); }

// Files already gone are not an error, so the call can be repeated after a partial failure. The
// directory itself is removed only if nothing else is in it.
core::Status RemoveLegacyDeviceFiles(const fs::path& dir) {
  // An empty directory would turn the names below into paths relative to the working directory and
  // delete unrelated files there.
  if (Trim(dir.string()).empty()) return core::Ok();
  for (const char* name : {"identity.dpapi", "identity.ed25519", "installation_id"}) {
    const fs::path p = dir / name;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return core::Fail(core::Error::Wrap(fmt::format("remove legacy device file {}", p.string()),
                                          core::Error::FromErrno("unlink", errno)));
    }
  }
  ::rmdir(dir.c_str());  // only when empty; errors ignored
  return core::Ok();
}

// Fills in the platform defaults for whatever the caller left unset, so the other methods can call
// these options without testing them.
Service::Service(Options options) : options_(std::move(options)) {
  if (!options_.open_platform_key) {
    options_.open_platform_key = [](const fs::path& root) { return OpenFileKey(KeyPath(root)); };
  }
  if (!options_.legacy_decryptor) options_.legacy_decryptor = PlatformLegacyDecryptor();
  if (!options_.volume_serial) options_.volume_serial = VolumeSerial;
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
}

// Takes no lock, so no other thread may still be using the service.
Service::~Service() {
  if (!state_) return;
  CloseSigner(state_->signer);
  if (state_->migration) CloseSigner(state_->migration->previous);
}

// Builds a complete new State and publishes it at the end, so a failure on the way leaves the
// earlier identity and signers in use. May be called again; the replaced signers are then closed.
core::Result<Identity> Service::Init(std::string_view data_root, std::string_view machine_id) {
  const std::string root_text = Trim(data_root);
  if (root_text.empty()) return core::Fail(core::ErrorKind::kInvalidArgument, "device identity root is empty");
  const fs::path root(root_text);

  auto next = std::make_unique<State>();
  Identity& id = next->identity;
  id.HWIDHash = HWIDHash(machine_id);
  // Happens before any key is opened, so the variable is set even when Init fails later. With a
  // blank machine ID it keeps its former value.
  if (!id.HWIDHash.empty()) ::setenv("TAVROLIN_HWID", id.HWIDHash.c_str(), 1);

  // The platform signer: the key file, with a pending migration when a legacy key is present.
  Opened opened;
  if (!options_.legacy_decryptor->Available()) {
    // No legacy key can exist here: whatever lies at that path is not ours to read or delete.
    auto platform = options_.open_platform_key(root);
    if (!platform) return core::FailWrap("open device signer", platform.error());
    opened.signer = std::move(*platform);
  } else {
    // The legacy key is opened first, so if it exists but cannot be read, Init fails before a new
    // platform key is created.
    auto legacy = OpenLegacy(LegacyDir(root), *options_.legacy_decryptor);
    if (!legacy) return core::FailWrap("open device signer", legacy.error());
    auto platform = options_.open_platform_key(root);
    if (!platform) {
      CloseSigner(*legacy);
      return core::FailWrap("open device signer", platform.error());
    }
    opened.signer = std::move(*platform);
    if (*legacy) {
      const std::string previous_der = (*legacy)->PublicKeyDER();
      const std::string previous_id = core::Sha256Hex(previous_der);
      // Key IDs are hashes of the public key, so equal IDs mean the same key and there is nothing
      // to migrate.
      if (previous_id != core::Sha256Hex(opened.signer->PublicKeyDER())) {
        opened.migration = Migration{.previous = std::move(*legacy),
                                     .previous_key_id = previous_id,
                                     .previous_key_type = std::string(kLegacyKeyType),
                                     .previous_der = previous_der,
                                     .legacy_dir = LegacyDir(root)};
      } else {
        CloseSigner(*legacy);
      }
    }
    // Also runs when no legacy key was found, clearing leftovers of the other known names. A
    // failure is ignored because the new identity does not depend on it.
    if (!opened.migration) (void)RemoveLegacyDeviceFiles(LegacyDir(root));
  }

  id.PublicKeyDER = opened.signer->PublicKeyDER();
  if (id.PublicKeyDER.empty()) {
    CloseSigner(opened.signer);
    if (opened.migration) CloseSigner(opened.migration->previous);
    return core::Fail(core::ErrorKind::kIntegrity, "device signer returned an empty public key");
  }
  id.KeyID = core::Sha256Hex(id.PublicKeyDER);
  id.KeyType = opened.signer->KeyType();
  id.Trust = TrustFor(id.KeyType);
  id.MachineHash = SignalHash("machine", machine_id);
  id.VolumeHash = SignalHash("volume", options_.volume_serial());
  if (opened.migration && opened.migration->previous_key_id == id.KeyID) {
    CloseSigner(opened.migration->previous);
    opened.migration.reset();
  }
  next->signer = std::move(opened.signer);
  next->migration = std::move(opened.migration);
  // Copied before publishing: after the swap another Init could replace and free the State that id
  // refers to.
  Identity copy = id;

  std::unique_ptr<State> old;
  {
    std::unique_lock lock(mu_);
    // The old State is only taken out under the lock and closed after it. The exclusive lock has
    // already waited for requests that were signing with it, and new ones see the new State.
    old = std::exchange(state_, std::move(next));
  }
  if (old) {
    CloseSigner(old->signer);
    if (old->migration) CloseSigner(old->migration->previous);
  }
  return copy;
}

// Adds the proof headers, or leaves the request as it was if the nonce or signature cannot be
// made; the caller is not told. The shared lock is held through signing, so Init and
// CompleteMigration cannot take a signer away midway.
void Service::ApplyHeaders(http::Request& request) const {
  std::shared_lock lock(mu_);
  if (!state_ || !state_->signer) return;
  const Identity& id = state_->identity;
  const int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(options_.clock().time_since_epoch()).count();
  // 18 bytes make exactly 24 Base64 characters with no padding.
  auto random = core::RandomBytes(18);
  if (!random) return;
  const std::string nonce = core::Base64Encode(*random, core::Base64::kURLRaw);
  const std::string proof = ProofText({.method = request.method.empty() ? "GET" : request.method,
                                       .path = URLPath(request.url),
                                       .nonce = nonce,
                                       .timestamp = ts,
                                       .HWIDHash = id.HWIDHash,
                                       .InstallHash = id.InstallHash,
                                       .MachineHash = id.MachineHash,
                                       .VolumeHash = id.VolumeHash});
  // Signing comes before the first header is set, so a failure cannot leave a partial proof on the
  // request.
  auto sig = state_->signer->SignDigest(core::Sha256Raw(proof));
  if (!sig) return;
  auto& h = request.headers;
  if (!id.HWIDHash.empty()) h.Set("X-Tavrolin-HWID", id.HWIDHash);
  h.Set("X-Tavrolin-Device-Proof-Version", "1");
  h.Set("X-Tavrolin-Device-Key-ID", id.KeyID);
  h.Set("X-Tavrolin-Device-Key-Type", id.KeyType);
  h.Set("X-Tavrolin-Device-Trust", id.Trust);
  h.Set("X-Tavrolin-Device-Public-Key", core::Base64Encode(id.PublicKeyDER, core::Base64::kStdRaw));
  h.Set("X-Tavrolin-Device-Timestamp", std::to_string(ts));
  h.Set("X-Tavrolin-Device-Nonce", nonce);
  h.Set("X-Tavrolin-Device-Signature", core::Base64Encode(*sig, core::Base64::kStdRaw));
  if (!id.InstallHash.empty()) h.Set("X-Tavrolin-Device-Install", id.InstallHash);
  if (!id.MachineHash.empty()) h.Set("X-Tavrolin-Device-Machine", id.MachineHash);
  if (!id.VolumeHash.empty()) h.Set("X-Tavrolin-Device-Volume", id.VolumeHash);

  const auto& m = state_->migration;
  if (!m || !m->previous) return;
  // Uses the same timestamp and nonce as the proof, which ties the rotation to this request.
  const std::string rotation = RotationText(m->previous_key_id, id.KeyID, id.KeyType, ts, nonce);
  auto rsig = m->previous->SignDigest(core::Sha256Raw(rotation));
  // The main proof is already in place, so a failed rotation signature just leaves the rotation
  // headers out and the migration pending.
  if (!rsig) return;
  h.Set("X-Tavrolin-Device-Rotation-Previous-Key-ID", m->previous_key_id);
  h.Set("X-Tavrolin-Device-Rotation-Previous-Key-Type", m->previous_key_type);
  h.Set("X-Tavrolin-Device-Rotation-Previous-Public-Key", core::Base64Encode(m->previous_der, core::Base64::kStdRaw));
  h.Set("X-Tavrolin-Device-Rotation-Signature", core::Base64Encode(*rsig, core::Base64::kStdRaw));
}

// Ends the rotation by deleting the old key for good, so call it once the new key has been
// accepted. Without a pending migration it does nothing and succeeds.
core::Status Service::CompleteMigration() {
  std::unique_ptr<Signer> previous;
  {
    std::unique_lock lock(mu_);
    if (!state_ || !state_->migration) return core::Ok();
    // Files go first: if deletion fails, the migration stays pending, ApplyHeaders keeps sending
    // the rotation and the call can be repeated.
    RETURN_IF_ERROR(RemoveLegacyDeviceFiles(state_->migration->legacy_dir));
    previous = std::move(state_->migration->previous);
    state_->migration.reset();
  }
  // The signer was moved out under the exclusive lock, so no request can still be using it and it
  // can be closed without holding others up.
  CloseSigner(previous);
  return core::Ok();
}

// Returns a copy, which stays valid after a later Init; there is no value until an Init has
// succeeded.
std::optional<Identity> Service::Current() const {
  std::shared_lock lock(mu_);
  if (!state_) return std::nullopt;
  return state_->identity;
}

bool Service::MigrationPending() const {
  std::shared_lock lock(mu_);
  return state_ && state_->migration.has_value();
}

}  // namespace deviceidentity
