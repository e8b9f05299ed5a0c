// Client file scan (which files must be downloaded) and synchronisation (downloading them).
#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/beneath.h"
#include "core/cancel.h"
#include "launcher/detail/internal.h"
#include "launcher/detail/strings.h"
#include "launcher/launcher.h"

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

}  // namespace

std::string Service::ClientFileURL(std::string_view server_code, std::string_view sha256) const {
  return fmt::format("{}/minecraft/client/{}/files/{}", options_.content_base, server_code, sha256);
}

core::Result<ScanResult> Service::CollectMissingFiles(std::stop_token stop, std::string_view server_code,
                                                      const Manifest& manifest, const ScanCallback& on_scan) const {
  const auto start = detail::Clock::now();
  const std::string code(server_code);
  const auto root = TRY(GameRoot(code));
  const int total = int(manifest.files.size());
  launcherlog::Infof("scan", "client file scan started server={} files={}", code, total);
  // Every launch starts here: what interrupted runs left behind goes first.
  if (const int removed = detail::RemoveLeftovers(root, manifest); removed > 0) {
    launcherlog::Infof("scan", "leftovers of interrupted runs removed server={} count={}", code, removed);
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
  launcherlog::Write(Level::kInfo, "files", "client file synchronization started",
                     {{"server", code}, {"files", files.size()}, {"total_bytes", total_bytes}});
  std::vector<std::string> manifest_paths;
  for (const auto& f : files) manifest_paths.push_back(f.path);
  const auto paths = TRY(LocalPaths(root, manifest_paths));

  const int count = int(files.size());
  int64_t done = 0;
  for (int i = 0; i < count; ++i) {
    RETURN_IF_ERROR(core::CheckCancelled(stop));
    const PendingFile& f = files[size_t(i)];
    launcherlog::Debugf("files", "client file download started server={} file={}/{} path={} bytes={}", code, i + 1,
                        count, f.path, f.size);
    ProgressCallback file_progress;
    if (on_progress) {
      file_progress = [&, i](const DownloadProgress& p) {
        on_progress(i + 1, count, f.path, p, done + p.downloaded_bytes, total_bytes);
      };
    }
    // Nothing is written through a link that leads out of the game root.
    if (auto beneath = core::CheckBeneath(root, paths[size_t(i)]); !beneath) {
      launcherlog::Write(Level::kError, "files", "client file path leaves the game root",
                         {{"server", code}, {"path", f.path}, {"error", beneath.error()}});
      return core::FailWrap(fmt::format("download {}", f.path), beneath.error());
    }
    auto dl = DownloadFileWithContext(stop, ClientFileURL(code, f.sha256), paths[size_t(i)], f.sha256, f.size,
                                      file_progress);
    if (!dl.status) {
      const core::Error& err = dl.status.error();
      launcherlog::Write(Level::kError, "files", "client file download failed",
                         {{"server", code}, {"path", f.path}, {"error_kind", launcherlog::ErrorKind(err)}, {"error", err}});
      return core::FailWrap(fmt::format("download {}", f.path), err);
    }
    const auto check = detail::ValidateFile(paths[size_t(i)], f.sha256, f.size, stop);
    if (check.cancelled()) return core::Fail(core::Cancelled());
    if (!check.valid) {
      const std::string text = fmt::format("hash mismatch after download: {}", f.path);
      launcherlog::Errorf("files", "{}", text);
      return core::Fail(core::ErrorKind::kIntegrity, text);
    }
    const int64_t file_size = dl.bytes_written >= 1 ? dl.bytes_written : f.size;
    done = std::min(done + file_size, total_bytes);
    launcherlog::Write(Level::kDebug, "files", "client file download completed",
                       {{"server", code}, {"path", f.path}, {"bytes", file_size}, {"speed_bps", int64_t(dl.speed_bps)}});
    if (on_progress) on_progress(i + 1, count, f.path, DownloadProgress{file_size, file_size, dl.speed_bps}, done, total_bytes);
  }
  launcherlog::Write(Level::kInfo, "files", "client file synchronization completed",
                     {{"server", code}, {"files", count}, {"downloaded_bytes", done}, {"duration_ms", detail::MillisSince(start)}});
  return core::Ok();
}

}  // namespace launcher
