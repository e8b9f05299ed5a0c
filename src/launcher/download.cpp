// Verified file downloads for the game client, their progress meters and file validation.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/cancel.h"
#include "core/fd.h"
#include "core/sha256.h"
#include "launcher/detail/internal.h"
#include "launcher/detail/strings.h"
#include "launcher/launcher.h"
#include "transfer/transfer.h"

namespace launcher {

using launcherlog::Level;
namespace fs = std::filesystem;

namespace detail {
namespace {

// Fetches a file, checks it against an expected size and SHA-256, and reports progress and speed
// while it arrives. The service's download call feeds each received block to a ProgressWriter,
// which smooths the speed and limits how often the callback runs; a retry restarts the count but
// keeps the highest value already shown. SessionProgressMeter smooths in a similar way a byte
// count its caller keeps, and ProgressMilestoneLogger turns reports into a few log lines. These
// three guard their state with a mutex, so several threads may report into one of them.
// ValidateFile and Sha256File check what is already on disk.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// The three timestamps start at the same instant, so Write sends its first event after 250 ms, or
// sooner when the known total is reached.
ProgressWriter::ProgressWriter(int64_t total, ProgressCallback fn, Clock::time_point now)
    : total_(total), start_time_(now), last_time_(now), last_emit_(now), progress_fn_(std::move(fn)) {}

// Counts a block and emits about every 250 ms at most. The block that completes a known total
// emits at once, so a short download still shows its end. With a total of 1000 and blocks of 600
// and 400 bytes at 10 and 20 ms, the first is only counted and the second reports 1000 of 1000.
// The callback runs with the mutex held, so other threads reporting here wait for it.
void ProgressWriter::Write(std::string_view block, Clock::time_point now) {
  std::lock_guard lock(mu_);
  downloaded_ += int64_t(block.size());
  if (now - last_time_ >= std::chrono::milliseconds(300)) Sample(now);
  if (now - last_emit_ < std::chrono::milliseconds(250)) {
    if (total_ > 0 && downloaded_ >= total_) {
      Sample(now);
      Emit(now);
    }
    return;
  }
  Sample(now);
  Emit(now);
}

// reached_ keeps the highest count, so the number shown does not fall on a retry: after 700 bytes
// of a failed attempt, the next one's first 100 are still reported as 700. last_bytes_ must go
// back together with downloaded_, or the next sample would get a negative difference and count it
// as no progress.
void ProgressWriter::Restart() {
  std::lock_guard lock(mu_);
  reached_ = std::max(reached_, downloaded_);
  downloaded_ = 0;
  last_bytes_ = 0;
}

void ProgressWriter::Flush(Clock::time_point now) {
  std::lock_guard lock(mu_);
  Sample(now);
  Emit(now);
}

double ProgressWriter::FinalSpeed(Clock::time_point now) {
  std::lock_guard lock(mu_);
  return CurrentSpeed(now);
}

// The caller holds mu_. The speed since the last sample enters the average with a weight of one
// quarter: 1000 B/s before and 2000 B/s now give 1250. The first nonzero speed is taken whole, and
// an interval without bytes leaves the average as it was.
void ProgressWriter::Sample(Clock::time_point now) {
  const double secs = Seconds(now - last_time_);
  // Write can sample twice with the same time; the second call ends here instead of dividing by
  // zero.
  if (secs <= 0) return;
  const double instant = double(std::max<int64_t>(0, downloaded_ - last_bytes_)) / secs;
  last_instant_bps_ = instant;
  if (instant > 0) smoothed_bps_ = smoothed_bps_ == 0 ? instant : 0.75 * smoothed_bps_ + 0.25 * instant;
  last_bytes_ = downloaded_;
  last_time_ = now;
}

// The caller holds mu_. The average since the start serves a download too short to have a smoothed
// speed yet.
double ProgressWriter::CurrentSpeed(Clock::time_point now) const {
  if (smoothed_bps_ > 0) return smoothed_bps_;
  const double elapsed = Seconds(now - start_time_);
  if (downloaded_ > 0 && elapsed > 0) return double(downloaded_) / elapsed;
  if (last_instant_bps_ > 0) return last_instant_bps_;
  return 0;
}

void ProgressWriter::Emit(Clock::time_point now) {
  if (!progress_fn_) return;
  progress_fn_(DownloadProgress{std::max(downloaded_, reached_), total_, CurrentSpeed(now)});
  last_emit_ = now;
}

SessionProgressMeter::SessionProgressMeter(Clock::time_point now)
    : start_time_(now), last_sample_at_(now), last_emit_at_(now) {}

// bytes_done is the caller's running total, not an increment. A short pause leaves the smoothed
// speed standing; a call without new bytes lowers it by 8 percent only when more than 1200 ms have
// passed since the previous call, so 10000 B/s becomes 9200.
double SessionProgressMeter::Speed(int64_t bytes_done, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const double secs = Seconds(now - last_sample_at_);
  if (secs > 0) {
    const int64_t added = std::max<int64_t>(0, bytes_done - last_sample_bytes_);
    const double instant = double(added) / secs;
    last_instant_bps_ = instant;
    if (instant > 0) {
      smoothed_bps_ = smoothed_bps_ == 0 ? instant : 0.85 * smoothed_bps_ + 0.15 * instant;
      last_progress_bps_ = smoothed_bps_;
    } else if (added == 0 && now - last_emit_at_ > std::chrono::milliseconds(1200) && smoothed_bps_ > 0) {
      smoothed_bps_ *= 0.92;
      // Ends the slow decay: 1100 B/s falls to 1012 and so to 0, after which the result comes from
      // the session average below.
      if (smoothed_bps_ < 1024) smoothed_bps_ = 0;
      last_progress_bps_ = smoothed_bps_;
    }
    last_sample_bytes_ = bytes_done;
    last_sample_at_ = now;
  }
  double result = 0;
  const double elapsed = Seconds(now - start_time_);
  if (last_progress_bps_ > 0) {
    result = last_progress_bps_;
  } else if (bytes_done > 0 && elapsed > 0) {
    result = double(bytes_done) / elapsed;
  } else if (last_instant_bps_ > 0) {
    result = last_instant_bps_;
  }
  last_emit_at_ = now;
  return result;
}

// Takes a last sample with the weights of Speed but no decay, so a call without new bytes returns
// the last smoothed speed.
double SessionProgressMeter::FinalSpeed(int64_t bytes_done, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const double secs = Seconds(now - last_sample_at_);
  if (secs > 0) {
    const double instant = double(std::max<int64_t>(0, bytes_done - last_sample_bytes_)) / secs;
    if (instant > 0) {
      smoothed_bps_ = smoothed_bps_ == 0 ? instant : 0.85 * smoothed_bps_ + 0.15 * instant;
      last_progress_bps_ = smoothed_bps_;
    }
    last_sample_bytes_ = bytes_done;
    last_sample_at_ = now;
  }
  if (last_progress_bps_ > 0) return last_progress_bps_;
  const double elapsed = Seconds(now - start_time_);
  if (bytes_done > 0 && elapsed > 0) return double(bytes_done) / elapsed;
  return 0;
}

ProgressMilestoneLogger::ProgressMilestoneLogger(std::string component, std::string message,
                                                 launcherlog::Fields fields)
    : component_(std::move(component)), message_(std::move(message)), fields_(std::move(fields)) {}

// Each milestone is logged once per logger. A first report at 60 percent writes three lines, for
// 0, 25 and 50, with the same byte counts. Without a known total there is no percentage and
// nothing is logged.
void ProgressMilestoneLogger::Report(const DownloadProgress& p) {
  if (p.total_bytes < 1) return;
  int percent = int(double(p.downloaded_bytes) / double(p.total_bytes) * 100.0);
  percent = std::min(percent, 100);
  std::lock_guard lock(mu_);
  for (int milestone : {0, 25, 50, 75, 100}) {
    if (percent < milestone || reached_.contains(milestone)) continue;
    reached_.insert(milestone);
    launcherlog::Fields fields = fields_;
    fields["progress"] = milestone;
    fields["downloaded_bytes"] = p.downloaded_bytes;
    fields["total_bytes"] = p.total_bytes;
    fields["speed_bps"] = int64_t(p.speed_bps);
    launcherlog::Write(Level::kInfo, component_, message_, fields);
  }
}

core::Result<std::string> Sha256File(const fs::path& path, std::stop_token stop) {
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core::Fail(core::Error::FromErrno("open " + path.string(), errno));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // One buffer per thread: the scan hashes thousands of small files on a few threads.
  thread_local std::vector<char> buf(256 << 10);
  core::Sha256 hasher;
  for (;;) {
    // The stop is looked at before each read, so a cancelled hash of a large file ends after one
    // more buffer at most.
    if (stop.stop_requested()) return core::Fail(core::Cancelled());
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::Error::FromErrno("read " + path.string(), errno));
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buf.data(), size_t(n)));
  }
  return hasher.HexDigest();
}

// The checks go from cheap to costly, and the whole file is read only when its type and size fit.
// A size of zero or less skips the size comparison. stat follows links, so a link to a regular
// file is judged by its target.
FileCheck ValidateFile(const fs::path& path, std::string_view sha256, int64_t size, std::stop_token stop) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return {false, errno == ENOENT ? "missing" : "stat_error", 0};
  }
  if (S_ISDIR(st.st_mode)) return {false, "is_directory", int64_t(st.st_size)};
  // A named pipe or a device is never opened: a pipe would hold the scan until someone writes to it.
  if (!S_ISREG(st.st_mode)) return {false, "not_regular", 0};
  const int64_t actual = int64_t(st.st_size);
  if (size > 0 && actual != size) return {false, "size_mismatch", actual};
  auto digest = Sha256File(path, stop);
  // A stop gets its own reason, so that a caller such as InstallJava can give up instead of
  // treating the file as bad and downloading it again.
  if (!digest) return {false, digest.error().Is(core::ErrorKind::kCancelled) ? "cancelled" : "sha256_error", actual};
  if (*digest != Lower(sha256)) return {false, "sha256_mismatch", actual};
  return {true, "valid", actual};
}

}  // namespace detail

FileDownload Service::DownloadFileWithContext(std::stop_token stop, std::string_view url, const fs::path& destination,
                                              std::string_view sha256, int64_t size,
                                              const ProgressCallback& progress, bool synced) const {
  const auto start = detail::Clock::now();
  const std::string safe_url = launcherlog::SafeURL(url);
  launcherlog::Debugf("download", "verified file download started url={} destination={}", safe_url,
                      destination.string());
  detail::ProgressWriter writer(size, progress, start);
  // A transfer that failed on the way (network, 5xx, 429) is made again from the start; a refusal, a
  // missing file or a wrong size or digest is final.
  transfer::DownloadResult result;
  auto run = transfer::RunAttempts(
      [&](int attempt) {
        // Each attempt begins at the first byte, so the count must too, or the blocks of both
        // attempts would add up.
        if (attempt > 1) writer.Restart();
        result = transfer::Download(stop, &Http(), url, destination, sha256, size,
                                    [&](std::string_view block) { writer.Write(block); }, options_.content_stall_time,
                                    synced ? transfer::Durability::kSynced : transfer::Durability::kDeferred);
        return transfer::AttemptEnd{result.status};
      },
      {.policy = options_.download_retry,
       .on_retry =
           [&](const transfer::RetryNotice& n) {
             launcherlog::Write(Level::kWarn, "download", "verified file download failed, trying again",
                                {{"url", safe_url},
                                 {"attempt", n.attempt},
                                 {"received_bytes", result.bytes_written},
                                 {"expected_bytes", size},
                                 {"wait_ms", int64_t(n.wait.count())},
                                 {"error_kind", launcherlog::ErrorKind(n.error)},
                                 {"error", n.error}});
           }},
      stop);
  // result keeps the byte count of the last attempt, while its status gives way to the error with
  // which the retry loop ended.
  if (!run) result.status = core::Fail(std::move(run.error().error));  // a stop during a pause included
  if (!result.status) {
    const core::Error& err = result.status.error();
    launcherlog::Write(Level::kWarn, "download", "download rejected before installation",
                       {{"url", safe_url},
                        {"destination", destination},
                        {"received_bytes", result.bytes_written},
                        {"expected_bytes", size},
                        {"error_kind", launcherlog::ErrorKind(err)},
                        {"error", err}});
    return {result.bytes_written, std::move(result.status), writer.FinalSpeed()};
  }
  // Sends a closing event even when the total is unknown or the last block came within 250 ms of
  // the previous event.
  writer.Flush();
  const double speed = writer.FinalSpeed();
  launcherlog::Write(Level::kDebug, "download", "verified file installed",
                     {{"url", safe_url},
                      {"destination", destination},
                      {"bytes", result.bytes_written},
                      {"speed_bps", int64_t(speed)},
                      {"duration_ms", detail::MillisSince(start)}});
  return {result.bytes_written, core::Ok(), speed};
}

}  // namespace launcher
