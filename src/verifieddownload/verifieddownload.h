// The one way content reaches the disk: an HTTP GET streamed into a temporary file next to the
// destination while its SHA-256 is computed, moved into place only when the size and digest are
// exactly the expected ones. Nothing here knows about game clients; the launcher wraps it with
// progress metering and logging.
//
//   auto r = verifieddownload::Download(stop, nullptr, url, dest, sha256_hex, size);
//   if (!r.status) ...  // r.bytes_written tells how far the transfer got
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "http/http.h"

namespace verifieddownload {

// Receives every block of the body before it is written.
using ProgressSink = std::function<void(std::string_view block)>;

struct DownloadResult {
  // Bytes written to the temporary file; 0 when the failure came before the body was read.
  int64_t bytes_written = 0;
  core::Status status;
};

inline constexpr std::string_view kTempPattern = ".tavrolin-download-*.tmp";

// Whether a committed file is on the disk when Download returns.
enum class Durability {
  kSynced,    // fsync before the rename
  kDeferred,  // written but maybe only cached: the caller flushes a whole batch at once
              // (core::SyncFileSystem) before anything relies on the files surviving a power loss
};

// client may be null (a default client). expected_sha256 is 64 hex digits in either case.
// Reads at most expected_size + 1 bytes of the body, so an endless or oversized body ends early.
// Redirects are followed on the same host only (never from https to http), and a transfer that
// receives nothing for stall_time is abandoned.
DownloadResult Download(std::stop_token stop, const http::Client* client, std::string_view url,
                        const std::filesystem::path& destination, std::string_view expected_sha256,
                        int64_t expected_size, const ProgressSink& progress = {},
                        std::chrono::seconds stall_time = std::chrono::seconds(30),
                        Durability durability = Durability::kSynced);

// One verified download whose transfer the caller runs: alone (Download) or as one job of a batch
// (http::Client::StreamMany). It names the request, streams the body into the temporary file while
// hashing it, and at Finish commits the file only when size and digest agree; a file not committed
// is removed at the latest when the Receiver goes.
class Receiver {
 public:
  Receiver(std::filesystem::path destination, std::string_view expected_sha256, int64_t expected_size,
           ProgressSink progress = {}, Durability durability = Durability::kSynced);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Why the expected size or digest are unusable (nothing may then be requested); Ok otherwise.
  const core::Status& Ready() const;
  // The GET to make: at most expected size + 1 bytes of body, redirects on the same host only, a
  // stall after stall_time ends it.
  http::Request MakeRequest(std::string_view url, std::chrono::seconds stall_time) const;
  // Valid while the Receiver lives; for one transfer.
  http::StreamHandlers Handlers();
  // The verdict on the transfer that ended with `response`.
  DownloadResult Finish(core::Result<http::Response> response, std::stop_token stop);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace verifieddownload
