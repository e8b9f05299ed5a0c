// Shared pieces of the session-storage tests.
#pragma once

#include <filesystem>
#include <string>

#include "auth/session_storage.h"
#include "core/fileio.h"

namespace authtest {

// Tests open a stored blob with this machine id and label, so changing either makes that blob
// unreadable.
inline constexpr std::string_view kMachineID = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kLabel = "marigold-tesserae::pavilions::k7q";

// A Secret Service that never answers.
class UnavailableStore final : public auth::CredentialStore {
 public:
  core::Result<std::optional<std::string>> Read(const std::string&) override { return Down(); }
  core::Status Write(const std::string&, std::string_view) override { return Down(); }
  core::Status Remove(const std::string&) override { return Down(); }

 private:
  // The std::unexpected converts to Result and to Status alike, so one helper serves all three
  // operations.
  static std::unexpected<core::Error> Down() {
    return core::Fail(core::ErrorKind::kUnavailable, "secret service lookup: The name is not activatable");
  }
};

// True when any regular file under dir contains needle.
inline bool AnyFileContains(const std::filesystem::path& dir, const std::string& needle) {
  // With ec given, a dir that cannot be opened yields false and no exception; a file that cannot
  // be read is passed over.
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    if (auto data = core::ReadFile(e.path()); data && data->find(needle) != std::string::npos) return true;
  }
  return false;
}

// The time is taken at the call, so of two records the one made later is the newer. Client and Env
// are not set here.
inline auth::TokenStore Record(std::string refresh, bool oauth = false) {
  auth::TokenStore s;
  s.OAuth = oauth;
  s.RefreshToken = std::move(refresh);
  s.CreatedAt = std::chrono::system_clock::now();
  s.Device = oauth ? "Tavrolin Launcher" : "QuillStone Launcher";
  return s;
}

}  // namespace authtest
