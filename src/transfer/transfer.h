// How content reaches the disk, for every download of the launcher: the client files, the bootstrap
// archive's ranges, the Java runtime and the launcher's own update.
//
// Verified files: an HTTP GET streamed into a temporary file next to the destination while its
// SHA-256 is computed, moved into place only when the size and digest are exactly the expected ones.
//
//   auto r = transfer::Download(stop, nullptr, url, dest, sha256_hex, size);
//   if (!r.status) ...  // r.bytes_written tells how far the transfer got
//
// Attempts: one rule for when a failed transfer is tried again, decided by the error's kind
// (core::NextRetry): a busy server's Retry-After is waited for up to a cap, 5xx answers and network
// failures back off, other refusals and size or digest mismatches are final.
//
//   auto done = transfer::RunAttempts([&](int attempt) { return transfer::AttemptEnd{FetchOnce()}; },
//                                     {.policy = {.max_attempts = 3}}, stop);
//   if (!done) ... done.error().error, done.error().why
//
// Nothing here knows about game clients or releases; each caller keeps its own events and rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/retry.h"
#include "http/http.h"

namespace transfer {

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

// --- attempts ---

// What an attempt knows about its own failure, beyond the error's kind.
enum class Next {
  kByKind,    // the kind decides (core::ClassifyForRetry), with the policy's pause or the peer's wait
  kAgain,     // worth another attempt whatever the kind (a body cut short), after the same pause
  kAgainNow,  // another attempt at once: the caller has reset what made this one fail
  kFinal,     // another attempt would find the same
};

struct AttemptEnd {
  core::Status status;
  Next next = Next::kByKind;
};

// Told to the caller before the pause that precedes attempt `attempt` + 1.
struct RetryNotice {
  int attempt = 0;
  const core::Error& error;
  Next next = Next::kByKind;  // as the attempt said
  std::chrono::milliseconds wait{0};
};

struct AttemptsOptions {
  core::RetryPolicy policy;
  // Every attempt and pause ends by then (the default, epoch, means no bound): a pause that would
  // reach it ends the attempts instead.
  std::chrono::steady_clock::time_point deadline{};
  std::function<void(const RetryNotice&)> on_retry;
};

enum class GaveUp {
  kFinal,          // the attempt's failure is final
  kOutOfAttempts,  // policy.max_attempts were made
  kOutOfTime,      // the next attempt would start past the deadline
  kWaitTooLong,    // the peer asked for a wait longer than the policy's cap or the time left
  kCancelled,      // the stop token fired
};

struct Failure {
  core::Error error;  // the last attempt's error (a cancellation for kCancelled)
  GaveUp why = GaveUp::kFinal;
  int attempts = 0;
};

// The HTTP status of an answer a transfer cannot use, as an error whose kind says whether to try
// again (http::StatusError, and 425 Too Early as a passing refusal).
core::Error StatusFailure(int status, const http::Headers& headers, std::string message);

// Runs attempt(1), attempt(2), … until one succeeds (the number of attempts made) or another cannot
// help. Every pause is cut short by the stop token.
std::expected<int, Failure> RunAttempts(const std::function<AttemptEnd(int attempt)>& attempt,
                                        const AttemptsOptions& options, std::stop_token stop = {});

}  // namespace transfer
