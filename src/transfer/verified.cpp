/*
 * Downloads a body into a temporary file and gives it its destination name only once length and
 * SHA-256 are the expected ones. Download builds a Receiver, hands its request and handlers to the
 * HTTP client and passes the client's answer to Finish, which decides. In between, the handlers
 * work on the shared State: the headers create the temporary file, then each body block is written
 * first and hashed second. Larger files are hashed on a second thread, which has to be joined
 * before the digest is read or the file closed. Ready must be Ok before anything is requested.
 */
#include "transfer/transfer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#include <limits>
#include <optional>

#include "core/cancel.h"
#include "core/encoding.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "core/sha256.h"
#include "launcherlog/launcherlog.h"

namespace transfer {
namespace {

// Returned by the body sink once expected size + 1 bytes are in: ends the transfer without error.
constexpr core::Sentinel kLimitReached{"download limit reached", core::ErrorKind::kOther};

// The temporary file: deleted on every way out unless it was committed.
struct TempFile {
  core::Fd fd;
  std::filesystem::path path;
  bool committed = false;
  // Closes the descriptor before removing the name. An empty path means no file was created, and a
  // committed one has already been renamed away.
  ~TempFile() {
    fd.Reset();
    if (!path.empty() && !committed) ::unlink(path.c_str());
  }
};

// SHA-256 of a stream. Large downloads hash on a thread of their own, so that receiving, writing and
// hashing overlap; the bytes travel in 1 MiB buffers through a short queue (at most 8 MiB in flight).
// That thread also starts the disk write-back of each buffer it has hashed (the bytes are in the file
// by then), so the final flush finds little left to write.
class StreamHasher {
 public:
  explicit StreamHasher(bool background) {
    if (background) {
      worker_ = std::jthread([this] {
        launcherlog::Recover("download", [this] { Run(); });
        // Whatever happened, never leave the producer waiting: a hasher that stopped early yields a
        // digest that cannot match, so the download fails instead of hanging.
        std::lock_guard lock(mu_);
        stopped_ = true;
        cv_.notify_all();
      });
    }
  }
  ~StreamHasher() { Stop(); }

  // The file the hashed bytes were written to, from offset 0 on; -1: none.
  void SetWriteback(int fd) {
    std::lock_guard lock(mu_);
    writeback_fd_ = fd;
  }

  // For one producer only, since filling_ has no lock. With the worker running, input is cut into
  // full buffers: with 1,000,000 bytes in filling_, a block of 100,000 first adds 48,576 to reach
  // 1,048,576, which is pushed, and the other 51,424 start the next buffer.
  void Update(std::string_view bytes) {
    if (!worker_.joinable()) {
      hasher_.Update(bytes);
      return;
    }
    while (!bytes.empty()) {
      const size_t take = std::min(bytes.size(), kBuffer - filling_.size());
      filling_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (filling_.size() == kBuffer) Push();
    }
  }

  std::string Digest() {
    if (worker_.joinable()) {
      if (!filling_.empty()) Push();
      Stop();
    }
    return hasher_.Digest();
  }

 private:
  static constexpr size_t kBuffer = 1 << 20;
  static constexpr size_t kQueued = 8;

  void Push() {
    std::unique_lock lock(mu_);
    // Blocks the producer while eight buffers wait, which bounds memory when hashing is slower
    // than receiving; stopped_ ends the wait once nobody will empty the queue.
    cv_.wait(lock, [&] { return queue_.size() < kQueued || stopped_; });
    if (stopped_) {
      filling_.clear();
      return;
    }
    queue_.push_back(std::move(filling_));
    filling_.clear();
    // Reuses the allocation of a block that Run has finished with; its old bytes are dropped
    // before filling starts again.
    if (!spare_.empty()) {
      filling_ = std::move(spare_.back());
      spare_.pop_back();
      filling_.clear();
    }
    filling_.reserve(kBuffer);
    cv_.notify_all();
  }

  void Run() {
    off_t written_back = 0;
    for (;;) {
      std::string block;
      int fd = -1;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || done_; });
        // done_ alone does not end the loop: buffers still queued when Stop is called are hashed
        // first, so the digest covers the whole body.
        if (queue_.empty()) return;
        block = std::move(queue_.front());
        queue_.pop_front();
        fd = writeback_fd_;
        cv_.notify_all();
      }
      hasher_.Update(block);
      // Starts the write-back without waiting for it. The result is ignored because durability
      // rests on the fsync in Finish or on the caller's batch flush.
      if (fd >= 0) ::sync_file_range(fd, written_back, off_t(block.size()), SYNC_FILE_RANGE_WRITE);
      written_back += off_t(block.size());
      std::lock_guard lock(mu_);
      if (spare_.size() < 2) spare_.push_back(std::move(block));
    }
  }

  // May run twice: after the join the thread is no longer joinable, so the destructor that follows
  // Digest does nothing here.
  void Stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  core::Sha256 hasher_;
  std::string filling_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  bool done_ = false;
  bool stopped_ = false;  // the hashing thread has ended
  int writeback_fd_ = -1;
  std::jthread worker_;
};

constexpr int64_t kBackgroundHashSize = 4 << 20;

}  // namespace

struct Receiver::State {
  std::filesystem::path destination;
  std::string want_digest;
  int64_t expected_size = 0;
  ProgressSink progress;
  Durability durability = Durability::kSynced;
  core::Status ready;
  TempFile temp;
  // Declared after temp so that it is destroyed first: the worker is joined before the descriptor
  // it uses for write-back is closed. Stays empty when the constructor refuses its arguments.
  std::optional<StreamHasher> hasher;
  int64_t written = 0;

  // One byte more than expected, enough to tell an oversized body from an exact one. The
  // constructor refuses the largest int64_t, so the addition cannot overflow.
  int64_t Limit() const { return expected_size + 1; }

  // Refuses a wrong status or stated length before a file exists, so nothing is written and Finish
  // reports 0 bytes.
  core::Status OnHeaders(int status, const http::Headers& headers) {
    if (status != 200) {
      return core::Fail(StatusFailure(status, headers, fmt::format("artifact download returned HTTP {}", status)));
    }
    // A transparently decoded body has another length than the one stated on the wire.
    const std::string encoding = headers.Get("content-encoding");
    if (encoding.empty() || encoding == "identity") {
      if (auto stated = http::ContentLength(headers); stated && *stated != expected_size) {
        return core::Fail(core::ErrorKind::kIntegrity,
                          fmt::format("artifact length mismatch: got {}, expected {}", *stated, expected_size));
      }
    }
    if (temp.fd) return core::Ok();  // a retried transfer cannot reach here: one Receiver, one transfer
    // The temporary file shares the destination's directory because rename cannot cross
    // filesystems. A bare file name has an empty parent path, which stands for the current
    // directory.
    std::filesystem::path dir = destination.parent_path();
    if (dir.empty()) dir = ".";
    RETURN_IF_ERROR(core::MakeDirs(dir));
    auto created = TRY(core::CreateTempFile(dir, kTempPattern, 0644));
    temp.fd = core::Fd(created.fd);
    temp.path = std::move(created.path);
    hasher->SetWriteback(temp.fd.get());
    return core::Ok();
  }

  core::Status OnBody(std::string_view block) {
    // With an expected size of 5 the limit is 6: a block of 10 bytes is cut to 6, written becomes
    // 6, kLimitReached stops the transfer, and Finish reports a mismatch of 6 against 5.
    const auto room = size_t(Limit() - written);
    if (block.size() > room) block = block.substr(0, room);
    if (progress) progress(block);
    if (auto st = core::WriteAll(temp.fd.get(), block); !st) {
      return core::Fail(core::Error::Wrap("write " + temp.path.string(), st.error()));
    }
    hasher->Update(block);
    written += int64_t(block.size());
    if (written >= Limit()) return core::Fail(kLimitReached);
    return core::Ok();
  }
};

Receiver::Receiver(std::filesystem::path destination, std::string_view expected_sha256, int64_t expected_size,
                   ProgressSink progress, Durability durability)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.destination = std::move(destination);
  s.expected_size = expected_size;
  s.progress = std::move(progress);
  s.durability = durability;
  if (expected_size < 0 || expected_size == std::numeric_limits<int64_t>::max()) {
    s.ready = core::Fail(core::ErrorKind::kInvalidArgument, fmt::format("invalid expected download size: {}", expected_size));
    return;
  }
  if (expected_sha256.size() != 64) {
    s.ready = core::Fail(core::ErrorKind::kInvalidArgument, "invalid expected SHA-256 length");
    return;
  }
  auto want = core::HexDecode(expected_sha256);
  if (!want) {
    s.ready = core::Fail(core::Error::Wrap("invalid expected SHA-256", want.error(), core::ErrorKind::kInvalidArgument));
    return;
  }
  // Kept as 32 raw bytes, the form Finish compares, so the case of the hex digits plays no part.
  s.want_digest = std::move(*want);
  s.hasher.emplace(expected_size >= kBackgroundHashSize);
}

Receiver::~Receiver() = default;

const core::Status& Receiver::Ready() const { return state_->ready; }

http::Request Receiver::MakeRequest(std::string_view url, std::chrono::seconds stall_time) const {
  http::Request request;
  request.url = std::string(url);
  request.follow_redirects = true;
  request.low_speed_time = stall_time;
  request.max_body_bytes = size_t(state_->Limit());
  request.overflow = http::Overflow::kTruncate;  // the sink sees the excess byte and reports the size
  return request;
}

http::StreamHandlers Receiver::Handlers() {
  State* s = state_.get();
  return {.on_headers = [s](int status, const http::Headers& headers) { return s->OnHeaders(status, headers); },
          .on_body = [s](std::string_view block) { return s->OnBody(block); }};
}

DownloadResult Receiver::Finish(core::Result<http::Response> response, std::stop_token stop) {
  State& s = *state_;
  auto fail = [](int64_t written, core::Error e) { return DownloadResult{written, core::Fail(std::move(e))}; };
  if (!s.ready) return fail(0, s.ready.error());
  const int64_t written = s.written;
  // Stopping at the limit does not count as a failed transfer; it goes on to the size check below,
  // which tells the caller the reason.
  if (!response && !response.error().Is(kLimitReached)) {
    // Without a temporary file the headers were refused or never came, so the error is passed on
    // unwrapped and no bytes are claimed.
    if (!s.temp.fd) return fail(0, std::move(response).error());
    return fail(written, core::Error::Wrap("artifact download incomplete", std::move(response).error()));
  }
  if (stop.stop_requested()) return fail(written, core::Cancelled());
  if (!s.temp.fd) {
    return fail(0, core::Error(core::ErrorKind::kProtocol, "artifact download ended without an answer"));
  }
  if (written != s.expected_size) {
    return fail(written, core::Error(core::ErrorKind::kIntegrity,
                                     fmt::format("artifact size mismatch: got {}, expected {}", written, s.expected_size)));
  }
  // Digest joins the hashing thread, so nothing else uses the descriptor by the time it is closed
  // below.
  if (!core::ConstantTimeEqual(s.hasher->Digest(), s.want_digest)) {
    return fail(written, core::Error(core::ErrorKind::kIntegrity, "artifact SHA-256 mismatch"));
  }
  if (s.durability == Durability::kSynced && ::fsync(s.temp.fd.get()) != 0) {
    return fail(written, core::Error::Wrap("sync verified artifact", core::Error::FromErrno("fsync", errno)));
  }
  if (auto st = s.temp.fd.Close(); !st) return fail(written, core::Error::Wrap("close verified artifact", st.error()));
  // The last point at which a stop request counts: after the rename the file is in place and the
  // result is a success.
  if (stop.stop_requested()) return fail(written, core::Cancelled());
  // Replaces an existing destination in one step, so a reader sees either the old file or the
  // whole new one.
  if (::rename(s.temp.path.c_str(), s.destination.c_str()) != 0) {
    return fail(written, core::Error::Wrap("commit verified artifact",
                                           core::Error::FromErrno("rename " + s.temp.path.string() + " " +
                                                                      s.destination.string(),
                                                                  errno)));
  }
  s.temp.committed = true;
  return {written, core::Ok()};
}

DownloadResult Download(std::stop_token stop, const http::Client* client, std::string_view url,
                        const std::filesystem::path& destination, std::string_view expected_sha256,
                        int64_t expected_size, const ProgressSink& progress, std::chrono::seconds stall_time,
                        Durability durability) {
  Receiver receiver(destination, expected_sha256, expected_size, progress, durability);
  if (!receiver.Ready()) return {0, receiver.Ready()};
  if (stop.stop_requested()) return {0, core::Fail(core::Cancelled())};
  static const http::Client default_client;
  if (client == nullptr) client = &default_client;
  auto response = client->Stream(receiver.MakeRequest(url, stall_time), receiver.Handlers(), stop);
  return receiver.Finish(std::move(response), stop);
}

}  // namespace transfer
