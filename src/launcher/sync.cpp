// Client file scan (which files must be downloaded) and synchronisation (downloading them).
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/beneath.h"
#include "core/cancel.h"
#include "core/fileio.h"
#include "launcher/detail/internal.h"
#include "launcher/detail/strings.h"
#include "launcher/launcher.h"
#include "transfer/transfer.h"

namespace launcher {

using launcherlog::Level;
namespace fs = std::filesystem;

namespace {

core::Result<std::vector<fs::path>> LocalPaths(const fs::path& root, const std::vector<std::string>& manifest_paths) {
  std::vector<fs::path> out;
  out.reserve(manifest_paths.size());
  for (const auto& p : manifest_paths) {
    auto rel = SafeRelPath(p);
    if (!rel) return core::Fail(core::ErrorKind::kInvalidArgument, fmt::format("invalid manifest file path: {}", p));
    out.push_back(detail::LocalPath(root, *rel));
  }
  return out;
}

// Hashes files on up to `workers` threads while the caller consumes the results strictly in order.
class OrderedValidator {
 public:
  OrderedValidator(const std::vector<fs::path>& paths, const std::vector<File>& files, unsigned workers,
                   std::stop_token stop)
      : paths_(paths), files_(files), results_(paths.size()), ready_(paths.size(), 0),
        link_(stop, [this] { halt_.request_stop(); }) {
    for (unsigned w = 0; w < workers; ++w) threads_.emplace_back([this] { Work(); });
  }
  ~OrderedValidator() {
    halt_.request_stop();
    threads_.clear();  // joins
  }

  // The result of file i, or nullopt once the scan is stopped.
  std::optional<detail::FileCheck> Get(size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, halt_.get_token(), [&] { return ready_[i] != 0; });
    if (!ready_[i]) return std::nullopt;
    return std::move(results_[i]);
  }

 private:
  void Work() {
    const auto token = halt_.get_token();
    while (!token.stop_requested()) {
      const size_t i = next_.fetch_add(1);
      if (i >= paths_.size()) return;
      // A failure escaping the check is logged and counts as an unreadable file, so the
      // consumer waiting for this index is never left hanging.
      detail::FileCheck check{false, "sha256_error", 0};
      launcherlog::Recover("scan", [&] { check = detail::ValidateFile(paths_[i], files_[i].sha256, files_[i].size, token); });
      std::lock_guard lock(mu_);
      results_[i] = std::move(check);
      ready_[i] = 1;
      cv_.notify_all();
    }
  }

  const std::vector<fs::path>& paths_;
  const std::vector<File>& files_;
  std::vector<detail::FileCheck> results_;
  std::vector<char> ready_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::atomic<size_t> next_{0};
  std::stop_source halt_;
  std::stop_callback<std::function<void()>> link_;
  std::vector<std::jthread> threads_;
};

// Hands out the files to the workers and sums the progress of the files under way and of the files
// done into one run total that never goes back, handing it on one call at a time (the workers report
// from their own threads). The file number reported is that of the files finished so far, plus one
// while a file is under way; the file named is the oldest one still under way, so the names advance
// in manifest order.
class RunProgress {
 public:
  RunProgress(const SyncCallback& fn, const std::vector<PendingFile>& files, int64_t total)
      : fn_(fn), files_(files), count_(int(files.size())), total_(total) {}

  // The next file to download, or nothing when every file was handed out.
  std::optional<size_t> Take() {
    std::lock_guard lock(mu_);
    if (next_ >= files_.size()) return std::nullopt;
    flying_[next_] = 0;
    return next_++;
  }

  void File(size_t i, const DownloadProgress& p) {
    std::lock_guard lock(mu_);
    int64_t& mine = flying_[i];
    const int64_t now = std::max(mine, p.downloaded_bytes);
    in_flight_ += now - mine;
    mine = now;
    Emit(std::min(finished_files_ + 1, count_), files_[flying_.begin()->first].path, p);
  }

  void Finished(size_t i, int64_t size, double speed) {
    std::lock_guard lock(mu_);
    if (auto it = flying_.find(i); it != flying_.end()) {
      in_flight_ -= it->second;
      flying_.erase(it);
    }
    finished_bytes_ += size;
    ++finished_files_;
    Emit(finished_files_, files_[i].path, DownloadProgress{size, size, speed});
  }

  int64_t Done() {
    std::lock_guard lock(mu_);
    return std::min(finished_bytes_, total_);
  }

 private:
  void Emit(int index, const std::string& path, const DownloadProgress& file) {
    reported_ = std::max(reported_, std::min(finished_bytes_ + in_flight_, total_));
    if (fn_) fn_(index, count_, path, file, reported_, total_);
  }

  const SyncCallback& fn_;
  const std::vector<PendingFile>& files_;
  const int count_;
  const int64_t total_;
  std::mutex mu_;
  size_t next_ = 0;
  std::map<size_t, int64_t> flying_;  // bytes of each file under way, oldest first
  int64_t in_flight_ = 0;
  int64_t finished_bytes_ = 0;
  int finished_files_ = 0;
  int64_t reported_ = 0;
};

// Clears a client file's path of what a download's rename cannot replace: a directory (with all it
// holds), a named pipe, a socket, a device. A file or a link there is replaced by the rename itself.
// The caller has made sure that the path lies inside the game root.
core::Status ClearFilePath(const std::string& code, const std::string& rel, const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return core::Ok();
    return core::Fail(core::Error::FromErrno("lstat " + path.string(), errno));
  }
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return core::Ok();
  const bool dir = S_ISDIR(st.st_mode);
  std::error_code ec;
  if (dir) {
    fs::remove_all(path, ec);
  } else if (::unlink(path.c_str()) != 0) {
    ec = std::error_code(errno, std::generic_category());
  }
  if (ec) return core::Fail(core::Error::FromErrno("remove " + path.string(), ec.value()));
  launcherlog::Write(Level::kInfo, "files", "client file path cleared",
                     {{"server", code}, {"path", rel}, {"removed", dir ? "directory" : "special file"}});
  return core::Ok();
}

}  // namespace

std::string Service::ClientFileURL(std::string_view server_code, std::string_view sha256) const {
  return fmt::format("{}/minecraft/client/{}/files/{}", options_.content_base, server_code, sha256);
}

core::Result<ScanResult> Service::CollectMissingFiles(std::stop_token stop, std::string_view server_code,
                                                      const Manifest& manifest, const ScanCallback& on_scan) const {
  return ScanClient(stop, server_code, manifest, on_scan, true);
}

core::Result<ScanResult> Service::ScanClient(std::stop_token stop, std::string_view server_code,
                                             const Manifest& manifest, const ScanCallback& on_scan,
                                             bool remove_leftovers) const {
  const auto start = detail::Clock::now();
  const std::string code(server_code);
  const auto root = TRY(GameRoot(code));
  const int total = int(manifest.files.size());
  launcherlog::Infof("scan", "client file scan started server={} files={}", code, total);
  // Every launch and repair starts here: what interrupted runs left behind goes first.
  if (remove_leftovers) {
    if (const int removed = detail::RemoveLeftovers(root, manifest); removed > 0) {
      launcherlog::Infof("scan", "leftovers of interrupted runs removed server={} count={}", code, removed);
    }
  }

  std::vector<std::string> manifest_paths;
  manifest_paths.reserve(manifest.files.size());
  for (const auto& f : manifest.files) manifest_paths.push_back(f.path);
  const auto paths = TRY(LocalPaths(root, manifest_paths));

  unsigned workers = options_.scan_workers ? options_.scan_workers : std::max(1u, std::thread::hardware_concurrency());
  workers = std::min<unsigned>(workers, std::max<size_t>(1, manifest.files.size()));
  OrderedValidator validator(paths, manifest.files, workers, stop);

  ScanResult result;
  int valid = 0;
  std::map<std::string, int64_t> reasons;
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    RETURN_IF_ERROR(core::CheckCancelled(stop));
    auto check = validator.Get(i);
    if (!check || check->cancelled()) return core::Fail(core::Cancelled());
    const File& f = manifest.files[i];
    if (check->valid) {
      ++valid;
    } else {
      result.pending.push_back(PendingFile{f.path, f.size, f.sha256});
      result.pending_bytes += f.size;
      ++reasons[check->reason];
      launcherlog::Write(Level::kDebug, "scan", "client file requires download",
                         {{"server", code},
                          {"path", f.path},
                          {"reason", check->reason},
                          {"expected_size", f.size},
                          {"actual_size", check->actual_size}});
    }
    if (on_scan) on_scan(int(i + 1), total, f.path);
  }
  launcherlog::Fields reason_fields;
  for (const auto& [reason, count] : reasons) reason_fields[reason] = count;
  launcherlog::Write(Level::kInfo, "scan", "client file scan completed",
                     {{"server", code},
                      {"files", total},
                      {"valid_files", valid},
                      {"pending_files", result.pending.size()},
                      {"pending_bytes", result.pending_bytes},
                      {"invalid_reasons", launcherlog::Value(std::move(reason_fields))},
                      {"duration_ms", detail::MillisSince(start)}});
  return result;
}

core::Status Service::SyncFiles(std::stop_token stop, std::string_view server_code,
                                const std::vector<PendingFile>& files, int64_t total_bytes,
                                const SyncCallback& on_progress) const {
  const auto start = detail::Clock::now();
  const std::string code(server_code);
  const auto root = TRY(GameRoot(code));
  const int count = int(files.size());
  const http::BatchOptions batch{.streams = std::max(1, options_.download_streams),
                                 .connections = std::clamp(options_.download_connections, 1, 2),
                                 .http1_transfers = std::clamp(options_.download_workers, 1, std::max(1, count))};
  launcherlog::Write(Level::kInfo, "files", "client file synchronization started",
                     {{"server", code},
                      {"files", files.size()},
                      {"total_bytes", total_bytes},
                      {"workers", batch.http1_transfers},
                      {"streams", batch.streams}});
  std::vector<std::string> manifest_paths;
  for (const auto& f : files) manifest_paths.push_back(f.path);
  const auto paths = TRY(LocalPaths(root, manifest_paths));

  RunProgress progress(on_progress, files, total_bytes);
  // The first final failure (or the caller's stop) stops every transfer; a file being written is then
  // abandoned and its temporary file removed, the files already verified stay.
  std::stop_source halt;
  std::stop_callback link(stop, [&] { halt.request_stop(); });
  const auto token = halt.get_token();
  detail::ErrorSlot failure;
  const auto fail = [&](core::Error e) {
    if (failure.Offer(std::move(e))) halt.request_stop();
  };

  // A file under way: its meter and the receiver that streams it into its temporary file.
  struct Under {
    detail::Clock::time_point start;
    std::unique_ptr<detail::ProgressWriter> writer;
    std::unique_ptr<transfer::Receiver> receiver;
  };
  std::map<size_t, Under> under;
  std::vector<int> attempts(files.size(), 0);
  std::multimap<detail::Clock::time_point, size_t> retries;  // files to try again, and not before when

  // The verdict on one file's transfer: commit and check it, try it again, or end the run.
  const auto finished = [&](size_t i, core::Result<http::Response> response) {
    const PendingFile& f = files[i];
    Under u = std::move(under.at(i));
    under.erase(i);
    const std::string url = ClientFileURL(code, f.sha256);
    auto dl = u.receiver->Finish(std::move(response), token);
    u.receiver.reset();  // an uncommitted temporary file goes now
    if (!dl.status) {
      const core::Error& err = dl.status.error();
      if (err.Is(core::ErrorKind::kCancelled) || token.stop_requested()) return fail(core::Cancelled());
      const auto again = core::NextRetry(err, attempts[i], options_.download_retry);
      launcherlog::Write(again.retry ? Level::kWarn : Level::kError, "files",
                         again.retry ? "client file download failed, trying again" : "client file download failed",
                         {{"server", code},
                          {"path", f.path},
                          {"url", launcherlog::SafeURL(url)},
                          {"attempt", attempts[i]},
                          {"received_bytes", dl.bytes_written},
                          {"expected_bytes", f.size},
                          {"error_kind", launcherlog::ErrorKind(err)},
                          {"error", err}});
      if (again.retry) {
        retries.emplace(detail::Clock::now() + again.wait, i);
        return;
      }
      return fail(core::Error::Wrap(fmt::format("download {}", f.path), err));
    }
    u.writer->Flush();
    const double speed = u.writer->FinalSpeed();
    const auto check = detail::ValidateFile(paths[i], f.sha256, f.size, token);
    if (check.cancelled()) return fail(core::Cancelled());
    if (!check.valid) {
      const std::string text = fmt::format("hash mismatch after download: {}", f.path);
      launcherlog::Errorf("files", "{}", text);
      return fail(core::Error(core::ErrorKind::kIntegrity, text));
    }
    const int64_t file_size = dl.bytes_written >= 1 ? dl.bytes_written : f.size;
    launcherlog::Write(Level::kDebug, "files", "client file download completed",
                       {{"server", code},
                        {"path", f.path},
                        {"bytes", file_size},
                        {"speed_bps", int64_t(speed)},
                        {"duration_ms", detail::MillisSince(u.start)}});
    progress.Finished(i, file_size, speed);
  };

  // The next file to fetch: a retry whose pause is over first, then the next file not yet started.
  const auto next = [&](http::BatchJob& job) -> http::BatchPull {
    if (token.stop_requested()) return http::BatchPull::kEnd;
    std::optional<size_t> pick;
    if (!retries.empty() && retries.begin()->first <= detail::Clock::now()) {
      pick = retries.begin()->second;
      retries.erase(retries.begin());
    } else {
      pick = progress.Take();
    }
    if (!pick) return retries.empty() && under.empty() ? http::BatchPull::kEnd : http::BatchPull::kLater;
    const size_t i = *pick;
    const PendingFile& f = files[i];
    ++attempts[i];
    launcherlog::Debugf("files", "client file download started server={} file={}/{} path={} bytes={} attempt={}", code,
                        i + 1, count, f.path, f.size, attempts[i]);
    // Nothing is written through a link that leads out of the game root.
    if (auto beneath = core::CheckBeneath(root, paths[i]); !beneath) {
      launcherlog::Write(Level::kError, "files", "client file path leaves the game root",
                         {{"server", code}, {"path", f.path}, {"error", beneath.error()}});
      fail(core::Error::Wrap(fmt::format("download {}", f.path), beneath.error()));
      return http::BatchPull::kEnd;
    }
    if (auto cleared = ClearFilePath(code, f.path, paths[i]); !cleared) {
      launcherlog::Write(Level::kError, "files", "client file path cannot be cleared",
                         {{"server", code}, {"path", f.path}, {"error", cleared.error()}});
      fail(core::Error::Wrap(fmt::format("download {}", f.path), cleared.error()));
      return http::BatchPull::kEnd;
    }
    Under& u = under[i];
    u.start = detail::Clock::now();
    ProgressCallback file_progress;
    if (on_progress) file_progress = [&, i](const DownloadProgress& p) { progress.File(i, p); };
    u.writer = std::make_unique<detail::ProgressWriter>(f.size, std::move(file_progress), u.start);
    // No fsync per file: the whole batch is flushed once at the end.
    u.receiver = std::make_unique<transfer::Receiver>(
        paths[i], f.sha256, f.size, [w = u.writer.get()](std::string_view block) { w->Write(block); },
        transfer::Durability::kDeferred);
    job.request = u.receiver->MakeRequest(ClientFileURL(code, f.sha256), options_.content_stall_time);
    job.handlers = u.receiver->Handlers();
    job.done = [&, i](core::Result<http::Response> response) {
      launcherlog::Recover("files", [&] { finished(i, std::move(response)); });
    };
    if (!u.receiver->Ready()) {
      fail(core::Error::Wrap(fmt::format("download {}", f.path), u.receiver->Ready().error()));
      under.erase(i);
      return http::BatchPull::kEnd;
    }
    return http::BatchPull::kJob;
  };

  bool ended = false;
  launcherlog::Recover("files", [&] {
    if (auto st = Http().StreamMany(next, batch, token); !st && !st.error().Is(core::ErrorKind::kCancelled)) {
      fail(st.error());
    }
    ended = true;
  });
  if (!ended) fail(core::Error(core::ErrorKind::kOther, "client file download stopped unexpectedly"));
  under.clear();
  if (auto err = failure.Take()) return core::Fail(*err);
  RETURN_IF_ERROR(core::CheckCancelled(stop));
  // The files must be on the disk before an install marker or trust state can describe them.
  if (count > 0) {
    if (auto st = core::SyncFileSystem(root); !st) {
      launcherlog::Errorf("files", "flush of the downloaded client files failed server={} error={}", code, st.error());
      return core::FailWrap("flush downloaded files", st.error());
    }
  }
  launcherlog::Write(Level::kInfo, "files", "client file synchronization completed",
                     {{"server", code},
                      {"files", count},
                      {"downloaded_bytes", progress.Done()},
                      {"duration_ms", detail::MillisSince(start)}});
  return core::Ok();
}

}  // namespace launcher
