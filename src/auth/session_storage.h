// The remembered session: the long-lived refresh token with a few descriptive fields, encrypted
// with a key bound to this machine ("TAVR1" blob, AES-256-GCM) and kept in the desktop's Secret
// Service under a target name derived from the API endpoint, or in a private file when no Secret
// Service answers. Files of earlier launchers (auth.dat) are read once, moved into the store and
// deleted. Sign-in calls SaveTokenStore / LoadTokenStore / DeleteTokenStore.
//
//   auth::SessionStorage storage(auth::DefaultSessionStorageOptions(data_root));
//   auto loaded = TRY(storage.LoadTokenStore());   // std::nullopt when nothing is remembered
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/timefmt.h"

namespace auth {

inline constexpr std::string_view kBlobMagic = "TAVR1";
inline constexpr size_t kMaxCredentialSize = 5120;
inline constexpr std::string_view kTargetPrefix = "Tavrolin/Launcher/Session/v1/";

// The plain record inside the protected blob.
struct TokenStore {
  bool OAuth = false;
  int Version = 1;
  std::string RefreshToken;
  core::SystemTime CreatedAt{};
  std::string Client = "launcher";
  std::string Device;
  std::string Env = "prod";
};
std::string EncodeTokenStore(const TokenStore& store);  // compact JSON
core::Result<TokenStore> DecodeTokenStore(std::string_view json);

// The blob: magic, 12-byte nonce, ciphertext with tag. The key is SHA-256 of
// "<machine id>:<label>"; label is the build's session key label.
core::Result<std::string> Encrypt(std::string_view plain, std::string_view machine_id, std::string_view label);
core::Result<std::string> Decrypt(std::string_view blob, std::string_view machine_id, std::string_view label);

// "Tavrolin/Launcher/Session/v1/" and 32 hex digits of the endpoint (and test namespace).
std::string TargetName(std::string_view api_url_env, std::string_view production_url, std::string_view test_namespace);
// The same from TAVROLIN_API_URL, the build's API host and TAVROLIN_AUTH_TEST_NAMESPACE.
std::string TargetName();

// The machine identifier: /etc/machine-id, else /var/lib/dbus/machine-id, trimmed.
core::Result<std::string> MachineID();
core::Result<std::string> MachineIDFrom(const std::vector<std::filesystem::path>& candidates);

// Where one protected blob per target is kept.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // std::nullopt when the target has no credential.
  virtual core::Result<std::optional<std::string>> Read(const std::string& target) = 0;
  virtual core::Status Write(const std::string& target, std::string_view blob) = 0;
  // A missing credential is no error.
  virtual core::Status Remove(const std::string& target) = 0;

  // Tombstones: the time a record was deleted while the primary store could not be reached, so
  // that the primary's copy is removed, not brought back, once it answers again. A store that
  // keeps none reports none.
  virtual core::Result<std::optional<core::SystemTime>> ReadTombstone(const std::string& target);
  virtual core::Status WriteTombstone(const std::string& target, core::SystemTime deleted_at);
  virtual core::Status RemoveTombstone(const std::string& target);
};

// The time a blob's record was written (its sign-in or refresh), or nullopt when it cannot be read.
using BlobTime = std::function<std::optional<core::SystemTime>(std::string_view blob)>;
// Dates blobs by decrypting them with the machine identifier and label.
BlobTime BlobTimeFrom(std::function<core::Result<std::string>()> machine_id, std::string label);

// launcherdata/misc/session-<32 hex digits>.cred, mode 0600, replaced atomically.
class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  core::Result<std::optional<std::string>> Read(const std::string& target) override;
  core::Status Write(const std::string& target, std::string_view blob) override;
  core::Status Remove(const std::string& target) override;
  // launcherdata/misc/session-<32 hex digits>.deleted holds the deletion time.
  core::Result<std::optional<core::SystemTime>> ReadTombstone(const std::string& target) override;
  core::Status WriteTombstone(const std::string& target, core::SystemTime deleted_at) override;
  core::Status RemoveTombstone(const std::string& target) override;
  core::Result<std::filesystem::path> PathFor(const std::string& target) const;
  core::Result<std::filesystem::path> TombstonePathFor(const std::string& target) const;

 private:
  std::filesystem::path dir_;
};

// Codes of the keyring's refusals (core::Error::Code()): the page offers to sign in without
// "remember me" when it sees one.
inline constexpr std::string_view kKeyringLockedCode = "keyring_locked";
inline constexpr std::string_view kKeyringTimeoutCode = "keyring_timeout";

// The Secret Service through libsecret, loaded when first needed. When libsecret is missing or
// no Secret Service answers, every call fails with kind kUnavailable; a locked keyring, or an
// unlock prompt the player dismissed, fails with kind kPermission and code kKeyringLockedCode (it
// answers, so nothing may bypass it). A call still waiting after `time_limit` (a keyring prompt
// nobody answers) is cancelled and fails with kind kTimeout and code kKeyringTimeoutCode.
class SecretServiceStore final : public CredentialStore {
 public:
  static constexpr std::chrono::seconds kDefaultTimeLimit{60};
  explicit SecretServiceStore(std::chrono::milliseconds time_limit = kDefaultTimeLimit) : time_limit_(time_limit) {}

  core::Result<std::optional<std::string>> Read(const std::string& target) override;
  core::Status Write(const std::string& target, std::string_view blob) override;
  core::Status Remove(const std::string& target) override;

 private:
  std::chrono::milliseconds time_limit_;
};

// Tells when a call of the store it wraps is waiting for the player: a keyring call that has not
// answered within `after` is most likely showing an unlock prompt. `waiting(true)` is called then,
// `waiting(false)` when the call has ended; calls that answer in time report nothing.
class WaitNoticeStore final : public CredentialStore {
 public:
  using Notice = std::function<void(bool waiting)>;
  WaitNoticeStore(std::shared_ptr<CredentialStore> inner, Notice waiting,
                  std::chrono::milliseconds after = std::chrono::seconds(1))
      : inner_(std::move(inner)), waiting_(std::move(waiting)), after_(after) {}
  core::Result<std::optional<std::string>> Read(const std::string& target) override;
  core::Status Write(const std::string& target, std::string_view blob) override;
  core::Status Remove(const std::string& target) override;

 private:
  template <typename F>
  auto Watched(F&& call) -> decltype(call());
  std::shared_ptr<CredentialStore> inner_;
  Notice waiting_;
  std::chrono::milliseconds after_;
};

// One source of truth over two stores: the primary (the Secret Service) whenever it answers, the
// fallback (a file) only while no primary answers; a primary that answers with an error (a locked
// keyring) is reported, never bypassed.
//  - A record written to the primary removes the fallback's copy and tombstone.
//  - A removal that cannot reach the primary leaves a tombstone in the fallback, so the primary's
//    copy is removed when it answers again instead of coming back.
//  - When both hold something, the newest wins (records dated by `blob_time`; a record that cannot
//    be dated is older than anything that can) and the loser is removed; a newer fallback record
//    moves into the primary.
class FallbackCredentialStore final : public CredentialStore {
 public:
  FallbackCredentialStore(std::shared_ptr<CredentialStore> primary, std::shared_ptr<CredentialStore> fallback,
                          BlobTime blob_time = {})
      : primary_(std::move(primary)), fallback_(std::move(fallback)), blob_time_(std::move(blob_time)) {}
  core::Result<std::optional<std::string>> Read(const std::string& target) override;
  core::Status Write(const std::string& target, std::string_view blob) override;
  core::Status Remove(const std::string& target) override;

 private:
  std::optional<core::SystemTime> TimeOf(std::string_view blob) const;
  void DropFallback(const std::string& target) const;
  std::shared_ptr<CredentialStore> primary_;
  std::shared_ptr<CredentialStore> fallback_;
  BlobTime blob_time_;
};

struct SessionStorageOptions {
  std::string target;
  std::shared_ptr<CredentialStore> credentials;
  // Files of earlier launchers, read and deleted in this order.
  std::vector<std::filesystem::path> legacy_files;
  std::function<core::Result<std::string>()> machine_id;
  std::string label;
};

// The process's settings: TargetName(), Secret Service with the file fallback under the data
// root, the legacy files of LegacySessionFiles(), MachineID and the build's label. `keyring_wait`
// (may be empty) hears when a keyring call waits for the player (WaitNoticeStore).
SessionStorageOptions DefaultSessionStorageOptions(const std::filesystem::path& data_root,
                                                   WaitNoticeStore::Notice keyring_wait = {});
// auth.dat in $TAVROLIN_DATA_ROOT, then in .tavrolin under $APPDATA (the home directory when
// APPDATA is not set).
std::vector<std::filesystem::path> LegacySessionFiles();

class SessionStorage {
 public:
  explicit SessionStorage(SessionStorageOptions options);

  core::Status SaveTokenStore(const TokenStore& store);
  // The record, or std::nullopt when nothing (or a record without a refresh token) is stored.
  core::Result<std::optional<TokenStore>> LoadTokenStore();
  core::Status DeleteTokenStore();
  const std::string& Target() const { return options_.target; }

 private:
  core::Status RemoveLegacyFiles();
  SessionStorageOptions options_;
};

}  // namespace auth
