// The installation's device identity: a P-256 signing key kept in a private file under the data
// root, the device signals derived from the machine identifier and the root filesystem, and the
// signed proof that goes with every service request. The start-up sequence calls `Init` once; the
// transport stack calls `ApplyHeaders` for each request; sign-in calls `CompleteMigration` when the
// service confirms a change of key away from a legacy Ed25519 key.
//
//   deviceidentity::Service device;
//   auto id = device.Init(data_root, machine_id);   // logs id->KeyID, never the key
//   device.ApplyHeaders(request);                    // adds nothing when signing fails
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/result.h"
#include "http/http.h"

namespace deviceidentity {

inline constexpr std::string_view kFileKeyType = "software-p256-file";
inline constexpr std::string_view kLegacyKeyType = "dpapi-ed25519";

// An open signing key.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual core::Status Close() = 0;
  virtual std::string KeyType() const = 0;
  virtual std::string PublicKeyDER() const = 0;  // SubjectPublicKeyInfo
  // Signs a 32-byte SHA-256 digest.
  virtual core::Result<std::string> SignDigest(std::string_view digest) = 0;
};

// Unwraps the legacy key file's protected bytes into the 64-byte Ed25519 private key. Only the
// Windows data protection can do that; elsewhere the platform reader reports it as unavailable.
class LegacyKeyDecryptor {
 public:
  virtual ~LegacyKeyDecryptor() = default;
  virtual core::Result<std::string> Decrypt(std::string_view protected_bytes) = 0;
  // False where no legacy key can exist (no Windows data protection): the legacy path is then not
  // looked at, read or deleted.
  virtual bool Available() const { return true; }
};

// The identity as it is reported and sent (no key material).
struct Identity {
  std::string KeyID;  // hex SHA-256 of the public key DER
  std::string KeyType;
  std::string Trust;  // "hardware", "os_protected" or "software"
  std::string HWIDHash;
  std::string InstallHash;  // always empty
  std::string MachineHash;
  std::string VolumeHash;
  std::string PublicKeyDER;
};

struct Options {
  // Opens (creating on first use) the installation's key; default: the P-256 key file
  // launcherdata/misc/device-identity.p256 under the data root.
  std::function<core::Result<std::unique_ptr<Signer>>(const std::filesystem::path& data_root)> open_platform_key;
  // Reads device/identity.dpapi; default: the platform reader.
  std::shared_ptr<LegacyKeyDecryptor> legacy_decryptor;
  // The root filesystem's serial as eight hex digits; default: statvfs("/").
  std::function<std::string()> volume_serial;
  std::function<std::chrono::system_clock::time_point()> clock;
};

class Service {
 public:
  explicit Service(Options options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Opens the key and derives the signals; sets TAVROLIN_HWID first when the hash is not empty.
  core::Result<Identity> Init(std::string_view data_root, std::string_view machine_id);
  // Adds the device headers; on any problem the request goes out without them.
  void ApplyHeaders(http::Request& request) const;
  // Deletes the legacy files once the service accepted the key change.
  core::Status CompleteMigration();
  // The current identity, if Init succeeded.
  std::optional<Identity> Current() const;
  bool MigrationPending() const;

 private:
  struct State;
  Options options_;
  mutable std::shared_mutex mu_;
  std::unique_ptr<State> state_;
};

// Hash helpers (64 lower-case hex digits, "" for an empty trimmed input).
std::string HWIDHash(std::string_view machine_id);
std::string SignalHash(std::string_view kind, std::string_view value);
std::string TrustFor(std::string_view key_type);
// statvfs("/") filesystem id, low 32 bits, eight lower-case hex digits; "" when unreadable.
std::string VolumeSerial();

// The text that is signed for one request (every line ends with a line feed).
struct ProofInput {
  std::string method, path, nonce;
  int64_t timestamp = 0;
  std::string HWIDHash, InstallHash, MachineHash, VolumeHash;
};
std::string ProofText(const ProofInput& in);
std::string RotationText(std::string_view previous_key_id, std::string_view key_id, std::string_view key_type,
                         int64_t timestamp, std::string_view nonce);

// The decoded path of a URL, without query and fragment ("/" when it has none).
std::string URLPath(std::string_view url);

// The P-256 key file: opened when present, otherwise created once (mode 0600, exclusive create so
// that two processes end with the same key). Never asks for a pass phrase. A file that cannot be
// the key (unreadable, encrypted, not P-256, a link, not a regular file, another user's) is moved
// aside as "<name>.unusable-<time>" with a WARN record and a new key is created; a key readable by
// others is made 0600.
core::Result<std::unique_ptr<Signer>> OpenFileKey(const std::filesystem::path& path);
// The legacy signer from the 64-byte Ed25519 private key (seed followed by public key).
core::Result<std::unique_ptr<Signer>> NewLegacySigner(std::string private_key);
// The reader used when no other is given: on Linux there is no data protection to undo.
std::shared_ptr<LegacyKeyDecryptor> PlatformLegacyDecryptor();
// Deletes identity.dpapi, identity.ed25519 and installation_id, then the directory when empty.
core::Status RemoveLegacyDeviceFiles(const std::filesystem::path& dir);

}  // namespace deviceidentity
