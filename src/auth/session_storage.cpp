/*
 * Keeps the sign-in record encrypted at rest and reconciles the places it can live. Saving turns
 * the record into JSON, seals it with AES-256-GCM and hands the blob to a credential store;
 * loading runs the same path backwards and looks at legacy files only when the store holds
 * nothing. The default setup makes the keyring the primary, optionally wrapped to report slow
 * calls, and a file store the fallback, which also keeps deletion times. The pair is reconciled by
 * the creation time inside each encrypted record, so a read can also write to or delete from
 * either store.
 */
#include "auth/session_storage.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/strings.h"
#include "buildconfig/settings.h"
#include "core/cancel.h"
#include "core/encoding.h"
#include "core/fileio.h"
#include "core/json.h"
#include "core/random.h"
#include "core/sha256.h"
#include "launcherlog/launcherlog.h"

namespace auth {
namespace {

using core::Env;
using core::Trim;

namespace fs = std::filesystem;

// Lets unique_ptr release the context on each return path of Encrypt and Decrypt, the early
// failures included.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// SHA-256 yields 32 bytes, exactly the key length AES-256 takes. The same id and label must be
// given for sealing and opening; if either changes, existing blobs no longer authenticate. The
// joined text is wiped here, while wiping the returned key is left to the caller.
std::string SessionKey(std::string_view machine_id, std::string_view label) {
  std::string material = fmt::format("{}:{}", machine_id, label);
  std::string key = core::Sha256Raw(material);
  OPENSSL_cleanse(material.data(), material.size());
  return key;
}

const auto* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
auto* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Both sizes are part of the stored layout: 5 magic bytes, 12 of nonce, the ciphertext, 16 of tag.
// A blob is therefore 33 bytes longer than its plaintext, and changing either size makes existing
// blobs unreadable.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

bool IsNotFound(const core::Error& e) { return e.IsErrno(ENOENT); }

}  // namespace

std::string EncodeTokenStore(const TokenStore& s) {
  core::Json j = core::Json::object();
  // Written only when true; DecodeTokenStore reads a missing member as false.
  if (s.OAuth) j["oauth"] = true;
  j["version"] = s.Version;
  j["refresh_token"] = s.RefreshToken;
  j["created_at"] = core::FormatRFC3339NanoLocal(s.CreatedAt);
  j["client"] = s.Client;
  j["device"] = s.Device;
  j["env"] = s.Env;
  return core::DumpCompact(j);
}

// Missing and null members are accepted and leave their field empty or zero; unknown members are
// ignored. A member of the wrong type makes the JSON library throw, which is turned into a
// kProtocol error so that no exception reaches the caller.
core::Result<TokenStore> DecodeTokenStore(std::string_view json) {
  const core::Json j = TRY(core::ParseJson(json));
  if (!j.is_object()) return core::Fail(core::ErrorKind::kProtocol, "session record is not a JSON object");
  TokenStore s;
  // A fresh TokenStore carries "launcher", "prod" and version 1. Clearing them keeps a record that
  // lacks these members from looking as if it had stated them.
  s.Client.clear();
  s.Env.clear();
  s.Version = 0;
  try {
    auto str = [&](const char* key, std::string& out) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    if (auto it = j.find("oauth"); it != j.end() && !it->is_null()) s.OAuth = it->get<bool>();
    if (auto it = j.find("version"); it != j.end() && !it->is_null()) {
      const auto version = core::IntegerAs<int>(*it);
      if (!version) return core::Fail(core::ErrorKind::kProtocol, "session record version is not a small integer");
      s.Version = *version;
    }
    str("refresh_token", s.RefreshToken);
    str("client", s.Client);
    str("device", s.Device);
    str("env", s.Env);
    if (auto it = j.find("created_at"); it != j.end() && !it->is_null()) {
      // An unparsable time fails the whole decode, while a missing one leaves the zero time, which
      // BlobTimeFrom treats as undated.
      s.CreatedAt = TRY(core::ParseRFC3339(it->get<std::string>()));
    }
  } catch (const core::Json::exception& e) {
    return core::Fail(core::ErrorKind::kProtocol, fmt::format("session record has a member of the wrong type: {}", e.what()));
  }
  return s;
}

// Each call draws a new random nonce, because the key stays the same for a machine and label and
// GCM must not reuse a nonce under one key. Sealing the same text twice thus gives different
// blobs. A 100-byte plaintext gives 5 + 12 + 100 + 16 = 133 bytes.
core::Result<std::string> Encrypt(std::string_view plain, std::string_view machine_id, std::string_view label) {
  const std::string nonce = TRY_WRAP(core::RandomBytes(kNonceSize), "nonce");
  std::string key = SessionKey(machine_id, label);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out;
  out.reserve(kBlobMagic.size() + kNonceSize + plain.size() + kTagSize);
  out.append(kBlobMagic);
  out.append(nonce);
  std::string ct(plain.size() + 16, '\0');
  int len = 0, fin = 0;
  // The order is fixed by OpenSSL: cipher, nonce length, key and nonce, additional data, then
  // text. The update with a null output passes the magic as additional data, so it is
  // authenticated though not encrypted. The chain stops at the first step that fails, including a
  // context that could not be allocated.
  const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
                  EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(kBlobMagic), int(kBlobMagic.size())) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), U(ct), &len, U(plain), int(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), U(ct) + len, &fin) == 1;
  // Wiped before the result is checked, so the failure path does not leave the key in memory
  // either.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return core::Fail(core::Error("cipher: AES-256-GCM encryption failed"));
  // len now holds the count from the text update, which overwrote the one from the magic. The
  // resize cuts off the spare 16 bytes the buffer was given.
  ct.resize(size_t(len + fin));
  std::string tag(kTagSize, '\0');
  // The tag exists only after EncryptFinal has succeeded, so it cannot be read any earlier.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), U(tag)) != 1) {
    return core::Fail(core::Error("cipher: read GCM tag failed"));
  }
  out += ct;
  out += tag;
  return out;
}

core::Result<std::string> Decrypt(std::string_view blob, std::string_view machine_id, std::string_view label) {
  // Guarantees that the slices below stay in range. The shortest blob let through is 5 + 12 + 1 =
  // 18 bytes; lengths 18 to 32 then fail the tag size check, and 33 bytes is a sealed empty text.
  if (blob.size() < kBlobMagic.size() + kNonceSize + 1) return core::Fail(core::ErrorKind::kIntegrity, "auth data too short");
  if (blob.substr(0, kBlobMagic.size()) != kBlobMagic) {
    return core::Fail(core::ErrorKind::kIntegrity, "bad magic: " + core::HexEncode(blob.substr(0, kBlobMagic.size())));
  }
  const std::string_view nonce = blob.substr(kBlobMagic.size(), kNonceSize);
  const std::string_view sealed = blob.substr(kBlobMagic.size() + kNonceSize);
  // Shared by a truncated tag, a failed cipher setup and a tag mismatch, so callers cannot tell
  // these cases apart.
  const core::Error auth_failed(core::ErrorKind::kIntegrity, "gcm.Open: cipher: message authentication failed");
  if (sealed.size() < kTagSize) return core::Fail(auth_failed);
  const std::string_view ct = sealed.substr(0, sealed.size() - kTagSize);
  // Copied out of the view because the OpenSSL control call takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string key = SessionKey(machine_id, label);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string plain(ct.size() + 16, '\0');
  int len = 0, fin = 0;
  const bool setup = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                     EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
                     EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) == 1 &&
                     EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(kBlobMagic), int(kBlobMagic.size())) == 1 &&
                     EVP_DecryptUpdate(ctx.get(), U(plain), &len, U(ct), int(ct.size())) == 1 &&
                     EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), U(tag)) == 1;
  // This step compares the tag. Until it succeeds, the bytes in plain are unauthenticated and must
  // not be used, which is why they are wiped on failure.
  const bool opened = setup && EVP_DecryptFinal_ex(ctx.get(), U(plain) + len, &fin) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!opened) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return core::Fail(auth_failed);
  }
  plain.resize(size_t(len + fin));
  return plain;
}

// Trimming, dropping trailing slashes and lowercasing make different spellings of one endpoint
// share a target: " HOST/Path// " and "host/path" hash alike. A blank override selects the
// production value. The test namespace is added after lowercasing, so its case counts. The first
// 16 hash bytes become the 32 hex digits that FileCredentialStore::PathFor insists on.
std::string TargetName(std::string_view api_url_env, std::string_view production_url, std::string_view test_namespace) {
  std::string base = Trim(api_url_env);
  if (base.empty()) base = std::string(production_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::transform(base.begin(), base.end(), base.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (!test_namespace.empty()) base += "/test/" + std::string(test_namespace);
  return std::string(kTargetPrefix) + core::HexEncode(core::Sha256Raw(base).substr(0, 16));
}

std::string TargetName() {
  return TargetName(Env("TAVROLIN_API_URL"), buildconfig::kApiURL, Env("TAVROLIN_AUTH_TEST_NAMESPACE"));
}

// Only a missing file moves the search on to the next candidate. The first file that exists
// decides: if it is blank or cannot be read, the call fails without trying the others. When all
// are missing, the last error is returned.
core::Result<std::string> MachineIDFrom(const std::vector<fs::path>& candidates) {
  std::optional<core::Error> last;
  for (const auto& path : candidates) {
    auto text = core::ReadFile(path);
    if (!text) {
      last = text.error();
      if (IsNotFound(text.error())) continue;
      return core::FailWrap("read machine id", text.error());
    }
    const std::string id = Trim(*text);
    if (id.empty()) return core::Fail(core::ErrorKind::kNotFound, "machine id is empty");
    return id;
  }
  if (last) return core::FailWrap("read machine id", *last);
  return core::Fail(core::ErrorKind::kNotFound, "machine id is empty");
}

core::Result<std::string> MachineID() { return MachineIDFrom({"/etc/machine-id", "/var/lib/dbus/machine-id"}); }

// --- File store ---

core::Result<fs::path> FileCredentialStore::PathFor(const std::string& target) const {
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole target is examined and
  // the prefix check then refuses it. Allowing just 32 lowercase hex digits keeps separators and
  // dots out of the file name.
  const std::string_view digits = std::string_view(target).substr(target.rfind('/') + 1);
  const bool hex = digits.size() == 32 && std::all_of(digits.begin(), digits.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!target.starts_with(kTargetPrefix) || !hex) {
    return core::Fail(core::ErrorKind::kInvalidArgument, fmt::format("unexpected credential target {:?}", target));
  }
  return dir_ / fmt::format("session-{}.cred", digits);
}

core::Result<std::optional<std::string>> FileCredentialStore::Read(const std::string& target) {
  const fs::path path = TRY(PathFor(target));
  auto data = core::ReadFile(path);
  if (!data) {
    // Only a missing file means "no credential"; other read errors are passed on, so an unreadable
    // file is not mistaken for being signed out.
    if (IsNotFound(data.error())) return std::optional<std::string>();
    return core::Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

core::Status FileCredentialStore::Write(const std::string& target, std::string_view blob) {
  const fs::path path = TRY(PathFor(target));
  // The directory is created here to give it mode 0700, so the atomic write below is told not to
  // create parents itself.
  TRY_STATUS(core::MakeDirs(dir_, 0700), "create credential directory");
  return core::WriteFileAtomic(path, blob, {.temp_pattern = ".session-*.tmp", .mode = 0600, .create_parents = false});
}

core::Status FileCredentialStore::Remove(const std::string& target) {
  const fs::path path = TRY(PathFor(target));
  // A file that is already gone counts as removed, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(core::Error::FromErrno("remove " + path.string(), errno));
  }
  return core::Ok();
}

core::Result<fs::path> FileCredentialStore::TombstonePathFor(const std::string& target) const {
  fs::path path = TRY(PathFor(target));
  path.replace_extension(".deleted");
  return path;
}

core::Result<std::optional<core::SystemTime>> FileCredentialStore::ReadTombstone(const std::string& target) {
  const fs::path path = TRY(TombstonePathFor(target));
  auto data = core::ReadFile(path);
  if (!data) {
    if (IsNotFound(data.error())) return std::optional<core::SystemTime>();
    return core::Fail(data.error());
  }
  // A damaged tombstone still records a removal: it wins over every record it meets once.
  auto when = core::ParseRFC3339(Trim(*data));
  // With max() no record time can be strictly greater, so Newer is false for each record compared
  // with it.
  return std::optional<core::SystemTime>(when ? *when : core::SystemTime::max());
}

core::Status FileCredentialStore::WriteTombstone(const std::string& target, core::SystemTime deleted_at) {
  const fs::path path = TRY(TombstonePathFor(target));
  TRY_STATUS(core::MakeDirs(dir_, 0700), "create credential directory");
  return core::WriteFileAtomic(path, core::FormatRFC3339Nano(deleted_at) + "\n",
                               {.temp_pattern = ".session-*.tmp", .mode = 0600, .create_parents = false});
}

core::Status FileCredentialStore::RemoveTombstone(const std::string& target) {
  const fs::path path = TRY(TombstonePathFor(target));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(core::Error::FromErrno("remove " + path.string(), errno));
  }
  return core::Ok();
}

// --- Stores without tombstones ---

core::Result<std::optional<core::SystemTime>> CredentialStore::ReadTombstone(const std::string&) {
  return std::optional<core::SystemTime>();
}

// Failing, rather than quietly succeeding, lets FallbackCredentialStore::Remove see that the
// removal was not recorded and report the primary's error.
core::Status CredentialStore::WriteTombstone(const std::string&, core::SystemTime) {
  return core::Fail(core::ErrorKind::kUnavailable, "this credential store keeps no tombstones");
}

core::Status CredentialStore::RemoveTombstone(const std::string&) { return core::Ok(); }

// The returned function asks for the machine id on each call and wipes it and the decrypted text
// before returning, so it holds no secret between calls. An id, decryption or decoding failure
// gives nullopt, which ranks the blob as older than any dated one.
BlobTime BlobTimeFrom(std::function<core::Result<std::string>()> machine_id, std::string label) {
  return [machine_id = std::move(machine_id), label = std::move(label)](std::string_view blob)
             -> std::optional<core::SystemTime> {
    auto id = machine_id();
    if (!id) return std::nullopt;
    auto plain = Decrypt(blob, *id, label);
    OPENSSL_cleanse(id->data(), id->size());
    if (!plain) return std::nullopt;
    auto record = DecodeTokenStore(*plain);
    OPENSSL_cleanse(plain->data(), plain->size());
    if (!record || record->CreatedAt == core::SystemTime{}) return std::nullopt;
    return record->CreatedAt;
  };
}

// --- Primary with fallback ---

namespace {

// a is strictly newer than b; an unknown time is older than any known one.
bool Newer(std::optional<core::SystemTime> a, std::optional<core::SystemTime> b) { return a && (!b || *a > *b); }

}  // namespace

// Without a dating function each record is undated: a tombstone then beats every record, and the
// primary's copy is kept over the file's.
std::optional<core::SystemTime> FallbackCredentialStore::TimeOf(std::string_view blob) const {
  return blob_time_ ? blob_time_(blob) : std::nullopt;
}

// Called once the primary's state is settled. Failures are only logged, so they do not spoil a
// read or write that has already succeeded.
void FallbackCredentialStore::DropFallback(const std::string& target) const {
  if (auto r = fallback_->Remove(target); !r) {
    launcherlog::Warnf("auth-storage", "remove fallback credential file failed: {}", r.error());
  }
  if (auto r = fallback_->RemoveTombstone(target); !r) {
    launcherlog::Warnf("auth-storage", "remove session tombstone failed: {}", r.error());
  }
}

// Applies the tombstone to both copies first, then lets the newer survivor win. With a tombstone
// of 12:00, a primary record of 11:00 and a file record of 12:30, the primary's record is removed,
// the file's is written in its place, the fallback is cleared and the 12:30 record is returned.
core::Result<std::optional<std::string>> FallbackCredentialStore::Read(const std::string& target) {
  auto answered = primary_->Read(target);
  if (!answered) {
    if (!answered.error().Is(core::ErrorKind::kUnavailable)) return answered;
    // The tombstone need not be consulted here: Remove deletes the file before recording the
    // removal, so a file present now was written after it.
    return fallback_->Read(target);
  }
  std::optional<std::string> kept = std::move(*answered);
  std::optional<std::string> file;
  if (auto f = fallback_->Read(target); f) {
    file = std::move(*f);
  } else {
    launcherlog::Warnf("auth-storage", "read fallback credential file failed: {}", f.error());
  }
  std::optional<core::SystemTime> tomb;
  if (auto t = fallback_->ReadTombstone(target); t) {
    tomb = *t;
  } else {
    launcherlog::Warnf("auth-storage", "read session tombstone failed: {}", t.error());
  }
  // The usual case ends here, without decrypting any blob to date it.
  if (!file && !tomb) return kept;

  // A removal recorded while the primary was unreachable takes every record not newer than it.
  if (tomb) {
    // Newer is strict, so a record with the same time as the removal is taken as deleted, and so
    // is one that cannot be dated.
    if (kept && !Newer(TimeOf(*kept), tomb)) {
      if (auto r = primary_->Remove(target); !r) {
        launcherlog::Warnf("auth-storage", "remove session deleted while the secret service was unreachable failed: {}",
                           r.error());
        return std::optional<std::string>();  // still deleted; the tombstone stays for the next attempt
      }
      launcherlog::Infof("auth-storage", "removed a session deleted while the secret service was unreachable");
      kept.reset();
    }
    if (file && !Newer(TimeOf(*file), tomb)) file.reset();
  }
  // On a tie, or when neither can be dated, the primary's copy stays.
  if (file && (!kept || Newer(TimeOf(*file), TimeOf(*kept)))) {
    // The file's record is the newest: it moves into the primary.
    if (auto w = primary_->Write(target, *file); !w) {
      launcherlog::Warnf("auth-storage", "move session file into the secret service failed: {}", w.error());
      // Returns without DropFallback, so the file and any tombstone survive and the next read
      // tries the move again.
      return file;
    }
    kept = std::move(file);
  }
  // Reached only when the primary reflects the outcome, so the tombstone is no longer needed, even
  // if both records were deleted and kept is empty.
  DropFallback(target);
  return kept;
}

core::Status FallbackCredentialStore::Write(const std::string& target, std::string_view blob) {
  auto w = primary_->Write(target, blob);
  if (w) {
    DropFallback(target);
    return w;
  }
  // Only an unreachable primary sends the record to the file. Other errors, such as a locked
  // keyring, go to the caller and nothing is saved.
  if (!w.error().Is(core::ErrorKind::kUnavailable)) return w;
  launcherlog::Infof("auth-storage", "secret service unavailable; using the protected file store: {}", w.error());
  // The record is written before the tombstone is dropped; if this write fails, the earlier
  // removal still holds. An older copy left in the primary loses by date at a later Read.
  RETURN_IF_ERROR(fallback_->Write(target, blob));
  // The new record is newer than any recorded removal; the tombstone has done its work.
  if (auto r = fallback_->RemoveTombstone(target); !r) {
    launcherlog::Warnf("auth-storage", "remove session tombstone failed: {}", r.error());
  }
  return core::Ok();
}

core::Status FallbackCredentialStore::Remove(const std::string& target) {
  auto p = primary_->Remove(target);
  // Done whatever the primary answered, so the file copy goes even while the keyring is away. A
  // failure here is returned even if the primary's removal succeeded.
  RETURN_IF_ERROR(fallback_->Remove(target));
  if (p) {
    if (auto r = fallback_->RemoveTombstone(target); !r) {
      launcherlog::Warnf("auth-storage", "remove session tombstone failed: {}", r.error());
    }
    return core::Ok();
  }
  // The primary's copy could not be removed now: a tombstone makes the removal hold until it answers.
  if (auto t = fallback_->WriteTombstone(target, std::chrono::system_clock::now()); !t) {
    launcherlog::Warnf("auth-storage", "write session tombstone failed: {}", t.error());
    // The copy is neither removed nor marked as deleted, so it could come back; the caller has to
    // be told.
    return p;
  }
  launcherlog::Warnf("auth-storage", "secret service did not remove the session; removal recorded until it answers: {}",
                     p.error());
  // Success is reported although the primary may still hold its copy, because Read applies the
  // tombstone before returning anything from it. This covers each kind of primary failure, not
  // only kUnavailable.
  return core::Ok();
}

// --- Session storage ---

std::vector<fs::path> LegacySessionFiles() {
  std::vector<fs::path> out;
  // The order matters: LoadTokenStore takes the first file that starts with the magic.
  if (const std::string root = Env("TAVROLIN_DATA_ROOT"); !root.empty()) out.push_back(fs::path(root) / "auth.dat");
  std::string roaming = Env("APPDATA");
  if (roaming.empty()) roaming = Env("HOME");
  if (!roaming.empty()) out.push_back(fs::path(roaming) / ".tavrolin" / "auth.dat");
  return out;
}

// The dating function must use the same machine id source and label as the options below. If they
// differed, it could not open the stored blobs, and reconciliation would treat them all as
// undated.
SessionStorageOptions DefaultSessionStorageOptions(const fs::path& data_root, WaitNoticeStore::Notice keyring_wait) {
  std::shared_ptr<CredentialStore> keyring = std::make_shared<SecretServiceStore>();
  if (keyring_wait) keyring = std::make_shared<WaitNoticeStore>(std::move(keyring), std::move(keyring_wait));
  return SessionStorageOptions{
      .target = TargetName(),
      .credentials = std::make_shared<FallbackCredentialStore>(
          std::move(keyring),
          std::make_shared<FileCredentialStore>(data_root / "launcherdata" / "misc"),
          BlobTimeFrom([] { return MachineID(); }, std::string(buildconfig::kSessionKeyLabel))),
      .legacy_files = LegacySessionFiles(),
      .machine_id = [] { return MachineID(); },
      .label = std::string(buildconfig::kSessionKeyLabel),
  };
}

// Runs the call on the caller's thread while a second thread sleeps for after_. With a limit of 1
// s, a call of 0.3 s reports nothing; one of 5 s reports true at 1 s, from the watcher thread, and
// false at 5 s, from the caller's. The notice function must therefore cope with being called from
// both threads.
template <typename F>
auto WaitNoticeStore::Watched(F&& call) -> decltype(call()) {
  std::atomic<bool> noticed{false};
  std::jthread watch([&](std::stop_token stop) {
    if (!core::SleepFor(stop, after_)) return;  // answered in time
    noticed = true;
    if (waiting_) waiting_(true);
  });
  auto result = call();
  // Cuts the sleep short; without it a quick call would be held up for the full delay by the join.
  watch.request_stop();
  // Joining before noticed is read settles whether the notice went out and lets waiting_(true)
  // finish, so false cannot overtake it.
  watch.join();
  if (noticed && waiting_) waiting_(false);
  return result;
}

// Tombstone calls are not forwarded and use the base class defaults. That fits a primary, since
// FallbackCredentialStore asks only its fallback for tombstones.
core::Result<std::optional<std::string>> WaitNoticeStore::Read(const std::string& target) {
  return Watched([&] { return inner_->Read(target); });
}

core::Status WaitNoticeStore::Write(const std::string& target, std::string_view blob) {
  return Watched([&] { return inner_->Write(target, blob); });
}

core::Status WaitNoticeStore::Remove(const std::string& target) {
  return Watched([&] { return inner_->Remove(target); });
}

SessionStorage::SessionStorage(SessionStorageOptions options) : options_(std::move(options)) {
  // Calling an empty std::function throws, so a default is put in place before any method can use
  // it.
  if (!options_.machine_id) options_.machine_id = [] { return MachineID(); };
}

// Missing files are skipped, so repeated calls succeed. The first file that cannot be removed ends
// the loop and leaves the later ones in place.
core::Status SessionStorage::RemoveLegacyFiles() {
  for (const auto& path : options_.legacy_files) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return core::Fail(core::Error::FromErrno("remove " + path.string(), errno));
    }
  }
  return core::Ok();
}

core::Status SessionStorage::SaveTokenStore(const TokenStore& store) {
  std::string machine_id = TRY_WRAP(options_.machine_id(), "MachineID");
  std::string plain = EncodeTokenStore(store);
  auto blob = Encrypt(plain, machine_id, options_.label);
  OPENSSL_cleanse(plain.data(), plain.size());
  OPENSSL_cleanse(machine_id.data(), machine_id.size());
  if (!blob) return core::FailWrap("encrypt", blob.error());
  // The limit covers the whole blob: of 5120 bytes, 33 are overhead, leaving 5087 for the JSON. It
  // is checked before the store is called, so it holds for the file fallback too.
  if (blob->empty() || blob->size() > kMaxCredentialSize) {
    return core::Fail(core::ErrorKind::kInvalidArgument, "credential size outside Windows limits");
  }
  TRY_STATUS(options_.credentials->Write(options_.target, *blob), "persist credential");
  // Legacy files go only after the new record is stored, since they may be the sole copy. A
  // failure is just logged: while the store has a record, LoadTokenStore does not look at them.
  if (auto r = RemoveLegacyFiles(); !r) {
    launcherlog::Warnf("auth-storage", "old credential file cleanup failed: {}", r.error());
  }
  return core::Ok();
}

core::Result<std::optional<TokenStore>> SessionStorage::LoadTokenStore() {
  auto stored = options_.credentials->Read(options_.target);
  if (!stored) return core::FailWrap("read credential", stored.error());
  std::optional<std::string> blob = std::move(*stored);
  // An empty credential is reported as an error and does not open the way to the legacy files.
  if (blob && blob->empty()) return core::FailWrap("read credential", core::Error("empty credential"));
  bool from_legacy = false;
  if (!blob) {
    for (const auto& path : options_.legacy_files) {
      auto data = core::ReadFile(path);
      if (!data) {
        if (IsNotFound(data.error())) continue;
        return core::FailWrap("read legacy credential", data.error());
      }
      // A file without the magic is passed over silently and the next one is tried.
      if (data->size() >= kBlobMagic.size() && data->starts_with(kBlobMagic)) {
        blob = std::move(*data);
        from_legacy = true;
        break;
      }
    }
  }
  if (!blob) return std::optional<TokenStore>();

  // Asked for only once there is a blob, so this method does not need a machine id to report that
  // nothing is stored.
  std::string machine_id = TRY(options_.machine_id());
  auto plain = Decrypt(*blob, machine_id, options_.label);
  OPENSSL_cleanse(machine_id.data(), machine_id.size());
  if (!plain) return core::FailWrap("decrypt credential", plain.error());
  auto record = DecodeTokenStore(*plain);
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!record) return core::FailWrap("decode credential", record.error());
  // Checked before the migration, so a legacy record without a token is not moved into the store.
  if (record->RefreshToken.empty()) return std::optional<TokenStore>();

  if (from_legacy) {
    // Saving seals the record again with a new nonce and then deletes the legacy files. If it
    // fails, the load fails too, but the files are still there for the next attempt when the store
    // refused the write.
    TRY_STATUS(SaveTokenStore(*record), "migrate credential");
    launcherlog::Infof("auth-storage", "migrated legacy session to protected storage");
  }
  return std::optional<TokenStore>(std::move(*record));
}

// A legacy file that cannot be removed is an error here, unlike in SaveTokenStore: with the store
// now empty, the next load would read it and bring the session back.
core::Status SessionStorage::DeleteTokenStore() {
  TRY_STATUS(options_.credentials->Remove(options_.target), "remove credential");
  TRY_STATUS(RemoveLegacyFiles(), "remove legacy credential");
  return core::Ok();
}

}  // namespace auth
