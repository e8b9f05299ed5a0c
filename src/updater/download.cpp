// The update download: the verified release's artifact fetched into a fresh temporary directory,
// resumed with range requests, restarted when the server's answer cannot be trusted, cancelled
// when it stalls, and checked against the signed size and digest before it is handed on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "core/cancel.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "core/sha256.h"
#include "core/strings.h"
#include "launcherlog/launcherlog.h"
#include "transfer/transfer.h"
#include "updater/detail/internal.h"
#include "updater/updater.h"

namespace updater {
namespace fs = std::filesystem;
using core::Fail;
using Clock = std::chrono::steady_clock;

// The longest wait a busy server may ask for between two attempts.
constexpr std::chrono::minutes kMaxRetryAfter{2};

namespace {

// How one attempt ended, which decides what DownloadFile does next: kOk finishes, kTransient keeps
// the partial file and tries again after a pause, kRestart empties the file and tries again at
// once, kPlain ends the download.
enum class Class { kOk, kTransient, kRestart, kPlain };

// An unclassified error (kOther) is never final here, whatever ClassifyForRetry says of it, so it
// gets another attempt.
bool FinalByKind(const core::Error& e) {
  return !e.Is(core::ErrorKind::kOther) && core::ClassifyForRetry(e) == core::RetryClass::kFinal;
}

// The error is set for every class but kOk. A total of 0 means the attempt learned no size.
struct Outcome {
  Class cls = Class::kOk;
  int64_t total = 0;
  std::optional<core::Error> error;
};

Outcome Transient(core::Error e, int64_t total = 0) { return {Class::kTransient, total, std::move(e)}; }
Outcome Restart(std::string msg) { return {Class::kRestart, 0, core::Error(core::ErrorKind::kProtocol, std::move(msg))}; }
Outcome Plain(core::Error e) { return {Class::kPlain, 0, std::move(e)}; }

// Counts bytes present, reports at most every interval (first and last always).
class Reporter {
 public:
  // The byte count of the last report starts at the offset, so bytes kept from an earlier attempt
  // do not inflate the first speed. The callback is held by reference and must outlive the
  // reporter.
  Reporter(const ProgressFunc& fn, std::chrono::milliseconds interval, int64_t offset, int64_t total)
      : fn_(fn), interval_(interval), present_(offset), total_(total), last_bytes_(offset), last_at_(Clock::now()) {}

  void Add(int64_t n) { present_ += n; }
  int64_t Present() const { return present_; }
  // Bytes that arrived after the last report (held back by the interval) and are not shown yet.
  bool Pending() const { return present_ != last_bytes_; }

  // Speed is measured from the last report that was really sent; a call held back by the interval
  // changes nothing, so its bytes count in the next one. Example: 300000 new bytes after 0.5 s
  // give 600000 bytes a second, and 1500000 present of 6000000 give 25 percent. An unknown total
  // is reported as 0 with 0 percent.
  void Report(bool force) {
    if (!fn_) return;
    const auto now = Clock::now();
    if (!force && now - last_at_ < interval_) return;
    DownloadProgress p;
    p.DownloadedBytes = present_;
    p.TotalBytes = total_ > 0 ? total_ : 0;
    p.Progress = total_ > 0 ? std::clamp(double(present_) * 100.0 / double(total_), 0.0, 100.0) : 0.0;
    const double secs = std::chrono::duration<double>(now - last_at_).count();
    const int64_t got = present_ - last_bytes_;
    p.SpeedBps = secs > 0 && got > 0 ? double(got) / secs : 0.0;
    last_at_ = now;
    last_bytes_ = present_;
    fn_(p);
  }

 private:
  const ProgressFunc& fn_;
  std::chrono::milliseconds interval_;
  int64_t present_;
  int64_t total_;
  int64_t last_bytes_;
  Clock::time_point last_at_;
};

// Watches one attempt: nothing received for stall_timeout, or less than min_average_bps on
// average over the last speed_window, ends it as stalled.
class SpeedWatch {
 public:
  // The silence clock starts at construction, as if a byte had just arrived. This reads start_,
  // which must therefore stay declared before last_byte_.
  explicit SpeedWatch(const Timing& timing)
      : timing_(timing), start_(Clock::now()), last_byte_(start_.time_since_epoch().count()) {}

  // Called from the body handler while Check runs on the watch thread, which is why both counters
  // are atomic.
  void Received(int64_t n) {
    received_ += n;
    last_byte_ = Clock::now().time_since_epoch().count();
  }

  // Called every stall_check; the reason the attempt stalled, or "".
  std::string Check() {
    const auto now = Clock::now();
    const auto last = Clock::time_point(Clock::duration(last_byte_.load()));
    if (now - last >= timing_.stall_timeout) {
      return fmt::format("update download stalled: nothing received for {} s",
                         std::chrono::duration_cast<std::chrono::seconds>(now - last).count());
    }
    const int64_t received = received_.load();
    samples_.push_back({now, received});
    // Until one full window has passed only complete silence can end the attempt; a slow start is
    // not judged.
    if (now - start_ < timing_.speed_window) return "";
    // The newest sample at least one window old: the bytes since then arrived within the window.
    const Sample* base = nullptr;
    // Samples are in time order, so the last match is the newest one old enough. With a window of
    // 60 s and a sample every 10 s, at 100 s the samples up to 40 s qualify and the one at 40 s is
    // taken.
    for (const auto& s : samples_) {
      if (now - s.at >= timing_.speed_window) base = &s;
    }
    // Copied, not pointed to, because the erase below moves the samples. Without an old enough
    // sample the average runs from the start of the attempt.
    const Sample from = base ? *base : Sample{start_, 0};
    const double secs = std::chrono::duration<double>(now - from.at).count();
    const int64_t got = received - from.received;
    // Two windows of history are enough to find a base next time, and the list stays bounded on a
    // long download.
    std::erase_if(samples_, [&](const Sample& s) { return now - s.at > 2 * timing_.speed_window; });
    // With a minimum of 1000 bytes a second over 60 s, 60000 bytes pass and 59999 end the attempt.
    if (secs > 0 && double(got) < double(timing_.min_average_bps) * secs) {
      return fmt::format("update download too slow: {} bytes in the last {} s (at least {} bytes a second needed)", got,
                         int64_t(secs), timing_.min_average_bps);
    }
    return "";
  }

 private:
  struct Sample {
    Clock::time_point at;
    int64_t received;
  };
  const Timing& timing_;
  const Clock::time_point start_;
  std::atomic<int64_t> received_{0};
  std::atomic<Clock::rep> last_byte_;
  std::vector<Sample> samples_;  // the watch thread's own
};

// Makes one request and appends its body to the partial file, or rewrites the file when the server
// sends everything. It never retries by itself. A handler that ends the request on purpose leaves
// its verdict in `decided` or `complete_416`; the code after the request reads these before the
// client's own error.
Outcome Attempt(std::string_view url, const fs::path& partial, int64_t offset, int64_t known_total,
                Clock::time_point end_of_download, const ProgressFunc& progress, const FileDownloadOptions& opts,
                const http::Client& client, std::stop_token stop) {
  // A stop source of its own lets the watch end this request without touching the caller's token.
  // The callback passes the caller's stop on, and checking `stop` afterwards tells the two apart.
  std::stop_source attempt;
  std::stop_callback link(stop, [&] { attempt.request_stop(); });
  SpeedWatch speed(opts.timing);
  std::mutex stall_mu;
  std::string stalled;
  // The reporter is shared with the watch below, which shows bytes that arrived just before a pause.
  std::mutex report_mu;
  // Empty until the header handler has accepted an answer, so the watch must test it before use.
  std::optional<Reporter> reporter;
  // Stall detection. The HTTP layer reports headers with the first body bytes, so the clock starts
  // with the request: a server that answers nothing is treated like one that stops sending.
  std::jthread watch([&](std::stop_token done) {
    while (core::SleepFor(done, opts.timing.stall_check)) {
      {
        // The callback runs under this lock, here on the watch thread and elsewhere from the
        // handlers, so reports of one attempt never overlap. A callback that blocks also holds up
        // the body handler.
        std::lock_guard lock(report_mu);
        if (reporter && reporter->Pending()) reporter->Report(false);
      }
      if (std::string why = speed.Check(); !why.empty()) {
        {
          std::lock_guard lock(stall_mu);
          // Stored before the stop is requested, so that the ended request can be explained as a
          // stall and not as a cancellation.
          stalled = std::move(why);
        }
        attempt.request_stop();
        return;
      }
    }
  });

  const int64_t signed_size = opts.expected_size;
  http::Request req;
  req.url = std::string(url);
  req.connect_timeout = std::chrono::seconds(10);
  // An attempt started late gets only what is left of the whole download's time.
  req.deadline = std::min(Clock::now() + opts.timing.attempt_timeout, end_of_download);
  // Bounded by the signed size, whatever the answer; a partial answer is held to less below.
  if (signed_size > 0) req.max_body_bytes = size_t(signed_size);
  req.headers.Set("User-Agent", opts.user_agent);
  // An offset of 1000 asks for "bytes=1000-", everything from byte 1000 on.
  if (offset > 0) req.headers.Set("Range", fmt::format("bytes={}-", offset));

  int status = 0;
  int64_t total = known_total;
  int64_t body_limit = 0;
  bool writing = false;
  bool complete_416 = false;
  std::optional<Outcome> decided;
  std::optional<core::Error> write_error;
  core::Fd fd;
  const core::Sentinel stop_reading{"stop reading", core::ErrorKind::kCancelled};

  http::StreamHandlers h;
  h.on_headers = [&](int st, const http::Headers& headers) -> core::Status {
    status = st;
    const std::string content_range = headers.Get("content-range");
    // A missing length becomes -1, which SignedBodyLimit leaves unchecked.
    const auto content_length = http::ContentLength(headers).value_or(-1);
    launcherlog::Write(launcherlog::Level::kInfo, kComponent, "update download HTTP response received",
                       {{"status", st},
                        {"offset", offset},
                        {"range", req.headers.Get("range")},
                        {"content_range", content_range},
                        {"content_length", content_length}});
    // These answers may pass with time, so the partial file is kept for the next attempt. The
    // total known so far is handed back unchanged.
    if (st == 408 || st == 425 || st == 429 || st >= 500) {
      // Carries the wait a 429 or 503 asked for.
      decided = Transient(
          transfer::StatusFailure(st, headers, fmt::format("download temporarily unavailable: status {}", st)), known_total);
      // Returning an error makes the client stop before the body. The error itself is never
      // reported, because `decided` is looked at first.
      return core::Fail(core::Error(stop_reading));
    }
    if (st == 416) {
      // Asking for bytes past the end is what happens when the partial file is already whole: with
      // 5000 bytes on disk and an announced size of 5000 nothing is left to fetch. Any other size,
      // or none, means the partial file does not fit this artifact.
      const int64_t size = http::ParseUnsatisfiedRange(content_range).value_or(0);
      if (size > 0 && size == offset) {
        // Start 0 and length -1 switch off the other checks, so only the announced size is
        // compared with the signed one.
        if (auto limit = SignedBodyLimit(signed_size, 0, -1, size); !limit) {
          decided = Plain(limit.error());
        } else {
          complete_416 = true;
          total = size;
        }
      } else {
        decided = Restart("server rejected partial update range");
      }
      return core::Fail(core::Error(stop_reading));
    }
    // Any other status, such as 404, is taken as lasting and ends the download.
    if (st != 200 && st != 206) {
      decided = Plain(core::Error(core::ErrorKind::kProtocol, fmt::format("download failed: status {}", st)));
      return core::Fail(core::Error(stop_reading));
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    int64_t range_total = 0;
    if (offset > 0 && st == 206) {
      const auto range = http::ParseContentRange(content_range);
      // The bytes are appended, so a range that starts anywhere but at the end of the partial file
      // would corrupt it.
      if (!range || range->first != offset) {
        decided = Restart("server returned an invalid partial update range");
        return core::Fail(core::Error(stop_reading));
      }
      // A total the server left open becomes 0, which SignedBodyLimit does not compare.
      range_total = std::max<int64_t>(range->total, 0);
      total = range->total > 0 ? range->total : known_total;
      flags |= O_APPEND;
    } else {
      // A 200 answer to a range request carries the whole file from byte 0. Resetting the offset
      // here also corrects the limit, the reporter and the total computed below; O_TRUNC drops the
      // old bytes.
      offset = 0;
      total = content_length > 0 ? content_length : known_total;
      flags |= O_TRUNC;
    }
    // Checked against the signed release before the partial file is even opened.
    auto limit = SignedBodyLimit(signed_size, offset, content_length, range_total);
    if (!limit) {
      decided = Plain(limit.error());
      return core::Fail(core::Error(stop_reading));
    }
    body_limit = *limit;
    if (signed_size > 0) total = signed_size;
    // Only reached without a signed size: 1000 bytes on disk and 4000 announced make a total of
    // 5000.
    if (total < 1 && content_length > 0) total = offset + content_length;
    fd = core::Fd(::open(partial.c_str(), flags, 0600));
    if (!fd) {
      decided = Plain(core::Error::Wrap("open partial update", core::Error::FromErrno("open " + partial.string(), errno)));
      return core::Fail(core::Error(stop_reading));
    }
    // From here on the file is open and the reporter is about to exist. The code after the request
    // relies on this flag before it touches either.
    writing = true;
    std::lock_guard lock(report_mu);
    reporter.emplace(progress, opts.timing.progress_interval, offset, total);
    reporter->Report(true);
    return core::Ok();
  };
  int64_t body_bytes = 0;
  h.on_body = [&](std::string_view chunk) -> core::Status {
    speed.Received(int64_t(chunk.size()));
    // Tested before writing, so the file never grows past the signed size even when no length was
    // announced. With a limit of 4000 and 3900 bytes received, a chunk of 100 passes and one of
    // 200 is refused whole.
    if (signed_size > 0 && body_bytes + int64_t(chunk.size()) > body_limit) {
      decided = Plain(core::Error(core::ErrorKind::kIntegrity,
                                  fmt::format("update download is larger than the signed release of {} bytes", signed_size)));
      return core::Fail(core::Error(stop_reading));
    }
    body_bytes += int64_t(chunk.size());
    if (auto st = core::WriteAll(fd.get(), chunk); !st) {
      // Kept apart from the client's error so that a local failure such as a full disk ends the
      // download instead of being retried.
      write_error = core::Error::Wrap("write downloaded file", st.error());
      return core::Fail(*write_error);
    }
    std::lock_guard lock(report_mu);
    reporter->Add(int64_t(chunk.size()));
    reporter->Report(false);
    return core::Ok();
  };

  auto resp = client.Stream(req, h, attempt.get_token());
  // The watch must be joined before the reporter is used below without its lock. It also refers to
  // locals of this function.
  watch.request_stop();
  watch.join();

  // The order of these tests matters: the handlers' own verdict comes first, then the caller's
  // stop, then a stall. Read the other way round, a deliberate end would look like a network error
  // and a user's cancellation could be retried.
  if (decided) return std::move(*decided);
  if (complete_416) {
    if (progress) progress({.DownloadedBytes = offset, .TotalBytes = total, .Progress = 100, .SpeedBps = 0});
    return {Class::kOk, total, std::nullopt};
  }
  if (stop.stop_requested()) return Plain(core::Cancelled());
  auto stall_error = [&]() -> std::optional<core::Error> {
    std::lock_guard lock(stall_mu);
    if (stalled.empty()) return std::nullopt;
    return core::Error(core::ErrorKind::kTimeout, stalled);
  }();
  // The client's own cap on the body was hit. More attempts would bring the same oversized answer,
  // so this is final.
  if (!resp && resp.error().Is(http::kBodyTooLarge)) {
    return Plain(core::Error(core::ErrorKind::kIntegrity,
                             fmt::format("update download is larger than the signed release of {} bytes", signed_size)));
  }
  if (!writing) {
    if (!resp) {
      // The watch ended the request by a stop, so the client's error would only speak of a
      // cancellation; the stall reason replaces it and allows a retry.
      if (stall_error) return Transient(core::Error::Wrap("download update", *stall_error));
      // A failure that another attempt cannot mend (an untrusted certificate, a refused redirect) is
      // final; an unclassified one is tried again.
      if (FinalByKind(resp.error())) return Plain(core::Error::Wrap("download update", resp.error()));
      return Transient(core::Error::Wrap("download update", resp.error()));
    }
    // A body-less 200/206 never reached the header handler; nothing was written.
    return Transient(core::Error(core::ErrorKind::kTemporaryNetwork, "download update: empty response"));
  }
  if (write_error) return Plain(*write_error);
  if (!resp) {
    if (reporter->Pending()) reporter->Report(true);  // what is on disk, before the pause of the retry
    // The total goes along so that the next attempt, and the progress shown during the pause,
    // still know the size.
    if (stall_error) return Transient(core::Error::Wrap("read downloaded file", *stall_error), total);
    return Transient(core::Error::Wrap("read downloaded file", resp.error()), total);
  }
  // The data must be on disk before DownloadFile renames the file, or a power loss could leave the
  // final name on incomplete contents.
  if (::fsync(fd.get()) != 0) return Plain(core::Error::Wrap("sync downloaded file", core::Error::FromErrno("fsync", errno)));
  if (auto st = fd.Close(); !st) return Plain(core::Error::Wrap("close downloaded file", st.error()));
  reporter->Report(true);
  const int64_t present = reporter->Present();
  // Without a known total a clean end of the body counts as complete. Otherwise a short body is an
  // interruption: 1000 bytes resumed plus 3000 received of 5000 leaves 4000 on disk, and the next
  // attempt starts there.
  if (total < 1 || present >= total) return {Class::kOk, total, std::nullopt};
  return Transient(core::Error(core::ErrorKind::kTemporaryNetwork,
                               fmt::format("download interrupted: received {} of {} bytes", present, total)),
                   total);
}

// A missing file counts as 0 bytes, which makes the first attempt ask for the whole artifact.
// `step` only words the error.
core::Result<int64_t> PartialSize(const fs::path& partial, std::string_view step) {
  struct stat st{};
  if (::stat(partial.c_str(), &st) != 0) {
    if (errno == ENOENT) return int64_t(0);
    return core::FailWrap(std::string(step), core::Error::FromErrno("stat " + partial.string(), errno));
  }
  if (S_ISDIR(st.st_mode)) return core::FailWrap(std::string(step), core::Error("partial update path is a directory"));
  return int64_t(st.st_size);
}

}  // namespace

// Returns how many body bytes an answer may carry, or an integrity error when its headers
// contradict the signed size. For a signed size of 5000 and a start at 2000 the limit is 3000: an
// announced length of 3000 passes, 5000 fails, and a negative one is unknown and passes. Without a
// signed size the HTTP layer's default bound applies.
core::Result<int64_t> SignedBodyLimit(int64_t signed_size, int64_t start, int64_t content_length, int64_t range_total) {
  if (signed_size <= 0) return int64_t(http::kDefaultMaxBodyBytes);
  if (range_total > 0 && range_total != signed_size) {
    return Fail(core::ErrorKind::kIntegrity, fmt::format("update download announces a total of {} bytes, the signed "
                                                         "release has {}", range_total, signed_size));
  }
  if (start < 0 || start > signed_size) {
    return Fail(core::ErrorKind::kIntegrity,
                fmt::format("update download starts at byte {}, the signed release has {}", start, signed_size));
  }
  const int64_t limit = signed_size - start;
  if (content_length >= 0 && content_length != limit) {
    return Fail(core::ErrorKind::kIntegrity,
                fmt::format("update download announces {} bytes from byte {}, the signed release has {}", content_length,
                            start, signed_size));
  }
  return limit;
}

// Runs attempts until one completes, then renames the partial file to the destination and returns
// the total size. When the attempts fail, the partial file is removed, so resuming works between
// attempts of one call and not between calls.
core::Result<int64_t> DownloadFile(std::string_view url, const fs::path& destination, const ProgressFunc& progress,
                                   const FileDownloadOptions& opts, std::stop_token stop) {
  // Shared by the calls that bring no client of their own.
  static const http::Client default_client;
  const http::Client& client = opts.http ? *opts.http : default_client;
  const fs::path partial = destination.string() + ".tmp";
  int64_t known_total = opts.expected_size > 0 ? opts.expected_size : 0;
  int64_t total = 0;
  // The whole download ends within max_retry_time, the attempt in progress included. Transient
  // failures resume from the partial file after the pause (or the wait a busy server asked for, up
  // to kMaxRetryAfter); a restart empties it and starts over at once; anything else ends it.
  transfer::AttemptsOptions attempts{
      .policy = {.max_attempts = opts.timing.max_attempts,
                 .first_backoff = opts.timing.retry_pause,
                 .max_backoff = opts.timing.retry_pause,
                 .max_retry_after = kMaxRetryAfter},
      .deadline = Clock::now() + opts.timing.max_retry_time,
      .on_retry = [&](const transfer::RetryNotice& n) {
        if (n.next == transfer::Next::kAgainNow) return;  // a restart: logged as such, no pause
        // A failure to read the size shows at the next attempt, which reads it again.
        const int64_t now_size = PartialSize(partial, "inspect interrupted update").value_or(0);
        launcherlog::Warnf(kComponent, "transient update download error; retrying attempt={} offset={} error={}",
                           n.attempt, now_size, n.error);
        // A progress of -1 marks the pause before a retry; downloadTrustedRelease skips its
        // milestones for negative values but passes the report on.
        if (progress) progress({.DownloadedBytes = now_size, .TotalBytes = known_total, .Progress = -1, .SpeedBps = 0});
      }};
  auto run = transfer::RunAttempts(
      [&](int attempt) -> transfer::AttemptEnd {
        // Read again for each attempt, because the one before may have added bytes or emptied the
        // file.
        auto offset = PartialSize(partial, "inspect partial update");
        if (!offset) return {core::Fail(offset.error()), transfer::Next::kFinal};
        launcherlog::Write(launcherlog::Level::kInfo, kComponent, "update download attempt started",
                           {{"attempt", attempt}, {"offset", *offset}, {"known_total", known_total},
                            {"url", launcherlog::SafeURL(url)}});
        Outcome out = Attempt(url, partial, *offset, known_total, attempts.deadline, progress, opts, client, stop);
        switch (out.cls) {
          case Class::kOk:
            launcherlog::Infof(kComponent, "update download attempt completed attempt={} bytes={}", attempt, out.total);
            total = out.total;
            return {core::Ok()};
          case Class::kPlain:
            return {core::Fail(*out.error), transfer::Next::kFinal};
          case Class::kRestart:
            // A file that is not there is as good as an empty one. With offset 0 the next attempt
            // sends no Range header, so it cannot run into the same range mismatch.
            if (::truncate(partial.c_str(), 0) != 0 && errno != ENOENT) {
              return {core::FailWrap("reset partial update", core::Error::FromErrno("truncate " + partial.string(), errno)),
                      transfer::Next::kFinal};
            }
            launcherlog::Warnf(kComponent, "update partial download reset attempt={} reason={}", attempt, *out.error);
            // The size came from answers that are no longer believed. The signed size is
            // unaffected, since Attempt reads it from the options.
            known_total = 0;
            return {core::Fail(*out.error), transfer::Next::kAgainNow};
          case Class::kTransient:
            // An attempt that learned no size must not wipe out what an earlier one found.
            if (out.total > 0) known_total = out.total;
            return {core::Fail(*out.error), transfer::Next::kAgain};
        }
        return {core::Fail(core::ErrorKind::kOther, "update download attempt without an outcome"), transfer::Next::kFinal};
      },
      attempts, stop);
  if (!run) {
    detail::RemoveQuietly(partial);
    transfer::Failure& f = run.error();
    switch (f.why) {
      case transfer::GaveUp::kOutOfAttempts:
      case transfer::GaveUp::kOutOfTime:
        return core::FailWrap(fmt::format("launcher update download failed after {} attempts", f.attempts),
                              f.error);
      case transfer::GaveUp::kWaitTooLong:
        // Rounded up so that the message never understates the wait: 120500 ms reads as 121 s.
        return core::FailWrap(fmt::format("launcher update download gave up: the server asked to wait {} s",
                                          std::chrono::ceil<std::chrono::seconds>(f.error.RetryAfter().value_or(std::chrono::milliseconds(0))).count()),
                              f.error);
      case transfer::GaveUp::kCancelled:
        return Fail(core::Cancelled());
      case transfer::GaveUp::kFinal:
        break;
    }
    return Fail(std::move(f.error));
  }
  // Both names are in one directory, so the rename is atomic and the destination appears only as a
  // complete file.
  if (::rename(partial.c_str(), destination.c_str()) != 0) {
    return core::FailWrap("rename downloaded file", core::Error::FromErrno("rename " + partial.string(), errno));
  }
  (void)core::SyncDir(destination.parent_path());
  return total;
}

// --- the trusted download ---

core::Json ToJson(const DownloadResult& r) {
  core::Json j = core::Json::object();
  j["file_path"] = r.FilePath;
  j["sha256"] = r.SHA256;
  j["size"] = r.Size;
  j["version"] = r.Version;
  j["sequence"] = r.Sequence;
  j["release_digest"] = r.ReleaseDigest;
  return j;
}

// Expects a release whose signature has already been verified, since its URL, size and digest are
// taken as given. On success the temporary directory stays and the result's path points into it;
// on failure it is removed with all its contents.
core::Result<DownloadResult> Service::downloadTrustedRelease(const Release& release, const ProgressFunc& progress,
                                                              std::stop_token stop) {
  const auto started = Clock::now();
  const std::string download_id = launcherlog::NewID("update");
  launcherlog::Write(launcherlog::Level::kInfo, kComponent, "trusted launcher update download started",
                     {{"download_id", download_id},
                      {"url", launcherlog::SafeURL(release.url)},
                      {"expected_sha256", release.sha256},
                      {"expected_size", release.size},
                      {"release_sequence", int64_t(release.sequence)},
                      {"release_digest", release.digest}});
  const fs::path base = detail::TempDir(options_.runtime);
  std::string tmpl = (base / (std::string(kDownloadDirPrefix) + "XXXXXX")).string();
  // mkdtemp writes the chosen name into the string itself and creates the directory for this user
  // only.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return core::FailWrap("create temp dir", core::Error::FromErrno("mkdtemp " + base.string(), errno));
  }
  const fs::path dir = tmpl;
  const fs::path dest = dir / std::string(kDownloadFileName);
  auto fail = [&](core::Error e) {
    // The error code overload keeps a failed clean-up from throwing and hiding the real cause.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return Fail(std::move(e));
  };
  int next_milestone = 0;
  ProgressFunc wrapper = [&](const DownloadProgress& p) {
    // A loop, because one report can pass several milestones: a jump from 10 to 60 percent logs 25
    // and 50. The counter never goes back, so a restarted download does not log a milestone twice.
    while (next_milestone <= 100 && p.Progress >= 0 && int(std::floor(p.Progress)) >= next_milestone) {
      launcherlog::Write(launcherlog::Level::kInfo, kComponent, "launcher update download progress",
                         {{"download_id", download_id},
                          {"progress", next_milestone},
                          {"downloaded_bytes", p.DownloadedBytes},
                          {"total_bytes", p.TotalBytes},
                          {"speed_bps", int64_t(p.SpeedBps)}});
      next_milestone += 25;
    }
    if (progress) progress(p);
  };
  FileDownloadOptions fo{.user_agent = std::string(kUserAgentPrefix) + options_.version,
                         .expected_size = release.size,
                         .http = options_.http,
                         .timing = options_.runtime.timing};
  if (auto n = DownloadFile(release.url, dest, wrapper, fo, stop); !n) return fail(n.error());
  auto digest = core::Sha256File(dest, stop);
  struct stat st{};
  // A failed stat gives -1 and ends as a size mismatch. The size is judged before the digest
  // error, so a file of the wrong length is reported as such.
  const int64_t size = ::stat(dest.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
  if (size != release.size) {
    return fail(core::Error(core::ErrorKind::kIntegrity,
                            fmt::format("launcher update size mismatch: expected {}, got {}", release.size, size)));
  }
  if (!digest) return fail(core::Error::Wrap("calculate sha256", digest.error()));
  // Hex digits may come in either case, so both sides are lowered first.
  if (core::Lower(digest->hex) != core::Lower(release.sha256)) {
    return fail(core::Error(core::ErrorKind::kIntegrity,
                            fmt::format("sha256 mismatch: expected {}, got {}", release.sha256, digest->hex)));
  }
  // Runs only once size and digest match, so a broken download never commits the release. If it
  // fails, the finished file is thrown away too.
  if (auto st2 = commitReleaseTrust(release); !st2) return fail(st2.error());
  launcherlog::Write(
      launcherlog::Level::kInfo, kComponent, "trusted launcher update download completed",
      {{"download_id", download_id},
       {"path", dest},
       {"bytes", size},
       {"sha256", digest->hex},
       {"release_sequence", int64_t(release.sequence)},
       {"duration_ms", int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count())}});
  return DownloadResult{.FilePath = dest.string(),
                        .SHA256 = digest->hex,
                        .Size = size,
                        .Version = release.version,
                        .Sequence = release.sequence,
                        .ReleaseDigest = release.digest};
}

// The URL and digest passed in are only compared with the signed release and never used as a
// source. A blank one skips its check; the URL must match exactly, while the digest may differ in
// case and surrounding spaces.
core::Result<DownloadResult> Service::DownloadWithProgress(std::string_view url, std::string_view sha256,
                                                           const ProgressFunc& progress, std::stop_token stop) {
  auto resolved = TRY(resolveTrustedRelease(stop));
  if (!core::IsBlank(url) && url != resolved.release.url) {
    return Fail(core::ErrorKind::kInvalidArgument, "requested update URL does not match signed release");
  }
  if (!core::IsBlank(sha256) && core::Lower(core::Trim(sha256)) != core::Lower(resolved.release.sha256)) {
    return Fail(core::ErrorKind::kInvalidArgument, "requested update sha256 does not match signed release");
  }
  return downloadTrustedRelease(resolved.release, progress, stop);
}

core::Result<DownloadResult> Service::DownloadLatestWithProgress(const ProgressFunc& progress, std::stop_token stop) {
  auto resolved = TRY(resolveTrustedRelease(stop));
  return downloadTrustedRelease(resolved.release, progress, stop);
}

core::Result<DownloadResult> Service::Download(std::string_view url, std::string_view sha256, std::stop_token stop) {
  // The null callback becomes an empty ProgressFunc, which is tested before each call.
  return DownloadWithProgress(url, sha256, nullptr, stop);
}

core::Result<DownloadResult> Service::DownloadOffered(const CheckResult& offered, const ProgressFunc& progress,
                                                       std::stop_token stop) {
  // An empty digest means the check offered nothing, so there is nothing to compare a release
  // with.
  if (offered.ReleaseDigest.empty()) return Fail(core::ErrorKind::kInvalidArgument, "no launcher update was offered");
  if (ManagedElsewhere()) {
    return Fail(core::ErrorKind::kPermission, "the launcher executable is managed elsewhere (a link or another user's file)");
  }
  // The document is read again: it must still name the release the check offered (a network that
  // answers differently now, with an older version or any other payload, installs nothing).
  auto judged = TRY(judgeRelease(stop));
  // The digest ties the new answer to the offered release. A refusal is looked at only afterwards,
  // so a changed document is reported as changed even when the new release would be refused as
  // well.
  if (!judged.published || !detail::ConstantTimeHexEqual(judged.release.digest, offered.ReleaseDigest)) {
    return Fail(core::ErrorKind::kIntegrity, "launcher release changed since the update check");
  }
  if (judged.refused) return Fail(*judged.refused);
  return downloadTrustedRelease(judged.release, progress, stop);
}

}  // namespace updater
