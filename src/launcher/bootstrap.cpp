// The bootstrap archive: decision, parallel resumable ranged download, assembly, extraction, merge.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/beneath.h"
#include "core/cancel.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "launcher/detail/internal.h"
#include "launcher/detail/strings.h"
#include "launcher/launcher.h"
#include "transfer/transfer.h"

namespace launcher {

using detail::BootstrapChunk;
using detail::MillisSince;
using launcherlog::Level;
namespace fs = std::filesystem;

namespace {

constexpr int kChunkAttempts = 3;

// Size of a regular file; 0 when absent or a directory.
int64_t PartSize(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  return int64_t(st.st_size);
}

struct ChunkJob {
  const http::Client& http;
  std::string url;
  std::atomic<int64_t>& counter;
  std::chrono::milliseconds retry_pause;
  std::chrono::seconds stall_time;
};

core::Status DownloadBootstrapChunk(const ChunkJob& job, const BootstrapChunk& chunk, std::stop_token stop) {
  int64_t existing = PartSize(chunk.path);
  if (existing == chunk.size) return core::Ok();
  if (existing > chunk.size) {
    std::error_code ec;
    fs::remove_all(chunk.path, ec);
    job.counter -= existing;
    existing = 0;
  }
  const int64_t start = chunk.start + existing;
  const std::string range = fmt::format("bytes={}-{}", start, chunk.end);
  launcherlog::Write(Level::kDebug, "bootstrap", "bootstrap chunk download started",
                     {{"chunk", chunk.index},
                      {"range_start", start},
                      {"range_end", chunk.end},
                      {"offset", existing},
                      {"path", chunk.path}});
  const int64_t want = chunk.end - start + 1;
  http::Request request;
  request.url = job.url;
  request.headers.Set("Range", range);
  request.follow_redirects = true;  // same host only, never to plain http from https
  request.low_speed_time = job.stall_time;
  // A body longer than the range asked for ends the attempt; nothing past the range is written.
  request.max_body_bytes = size_t(want);
  int64_t received = 0;
  core::Fd part;
  bool handler_failed = false;
  http::StreamHandlers handlers;
  handlers.on_headers = [&](int status, const http::Headers& headers) -> core::Status {
    handler_failed = true;
    const std::string content_range = headers.Get("content-range");
    const std::string content_length = headers.Get("content-length");
    launcherlog::Write(Level::kDebug, "bootstrap", "bootstrap chunk HTTP response received",
                       {{"chunk", chunk.index},
                        {"status", status},
                        {"range", range},
                        {"content_range", content_range},
                        {"content_length", content_length}});
    if (status != 206) {
      // The answer's status decides whether another attempt can help (a 503 or a 429 may, a 404 or a
      // server that ignores ranges will not).
      return core::Fail(transfer::StatusFailure(
          status, headers, fmt::format("range request failed for chunk {}: {}", chunk.index, detail::StatusText(status))));
    }
    auto cr = http::ParseContentRange(content_range);
    if (!cr || cr->first != start || cr->last != chunk.end) {
      return core::Fail(core::ErrorKind::kProtocol,
                        fmt::format("invalid content range for chunk {}: {:?}", chunk.index, content_range));
    }
    if (auto stated = http::ContentLength(headers); stated && *stated > 0 && *stated != want) {
      return core::Fail(core::ErrorKind::kProtocol, fmt::format("invalid content length for chunk {}: got {}, expected {}",
                                                                chunk.index, *stated, want));
    }
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (existing == 0 ? O_TRUNC : O_APPEND);
    part = core::Fd(::open(chunk.path.c_str(), flags, 0644));
    if (!part) return core::Fail(core::Error::FromErrno("open " + chunk.path.string(), errno));
    handler_failed = false;
    return core::Ok();
  };
  handlers.on_body = [&](std::string_view block) -> core::Status {
    if (stop.stop_requested()) {
      part.Reset();
      return core::Fail(core::Cancelled());
    }
    if (received + int64_t(block.size()) > want) {
      handler_failed = true;
      return core::Fail(core::ErrorKind::kProtocol, fmt::format("chunk {} body exceeds its range", chunk.index));
    }
    received += int64_t(block.size());
    if (auto st = core::WriteAll(part.get(), block); !st) {
      handler_failed = true;
      return core::Fail(core::Error::Wrap("write " + chunk.path.string(), st.error()));
    }
    job.counter += int64_t(block.size());
    return core::Ok();
  };
  auto response = job.http.Stream(request, handlers, stop);
  if (!response) {
    if (!handler_failed && stop.stop_requested()) return core::Fail(core::Cancelled());
    return core::Fail(std::move(response).error());
  }
  if (auto st = part.Close("close " + chunk.path.string()); !st) return st;
  const int64_t got = PartSize(chunk.path);
  if (got != chunk.size) {
    return core::Fail(core::ErrorKind::kTemporaryNetwork,
                      fmt::format("chunk {} incomplete: got {}, expected {}", chunk.index, got, chunk.size));
  }
  launcherlog::Write(Level::kDebug, "bootstrap", "bootstrap chunk download completed",
                     {{"chunk", chunk.index}, {"bytes", chunk.size}, {"path", chunk.path}});
  return core::Ok();
}

core::Status DownloadBootstrapChunkWithRetry(const ChunkJob& job, const BootstrapChunk& chunk, std::stop_token stop) {
  transfer::AttemptsOptions options{
      .policy = {.max_attempts = kChunkAttempts,
                 .first_backoff = job.retry_pause,
                 .max_backoff = job.retry_pause * kChunkAttempts},
      .on_retry = [&](const transfer::RetryNotice& n) {
        launcherlog::Write(Level::kWarn, "bootstrap", "bootstrap chunk failed; retry scheduled",
                           {{"chunk", chunk.index},
                            {"attempt", n.attempt},
                            {"max_attempts", kChunkAttempts},
                            {"wait_ms", int64_t(n.wait.count())},
                            {"path", chunk.path},
                            {"error_kind", launcherlog::ErrorKind(n.error)},
                            {"error", n.error}});
      }};
  auto done = transfer::RunAttempts([&](int) { return transfer::AttemptEnd{DownloadBootstrapChunk(job, chunk, stop)}; },
                                    options, stop);
  if (!done) return core::Fail(std::move(done.error().error));
  return core::Ok();
}

// Reports the shared byte counter every interval with a smoothed speed, and once more when stopped.
void EmitParallelProgress(std::stop_token stop, const std::atomic<int64_t>& counter, int64_t total,
                          std::chrono::milliseconds interval, const ProgressCallback& progress) {
  int64_t last_bytes = counter.load();
  auto last_time = detail::Clock::now();
  double smoothed = 0;
  bool first = true;
  while (core::SleepFor(stop, interval)) {
    const auto now = detail::Clock::now();
    const int64_t bytes = counter.load();
    const double secs = std::chrono::duration<double>(now - last_time).count();
    if (secs > 0) {
      const double instant = double(std::max<int64_t>(0, bytes - last_bytes)) / secs;
      smoothed = first ? instant : 0.25 * instant + 0.75 * smoothed;
      first = false;
      last_bytes = bytes;
      last_time = now;
    }
    progress(DownloadProgress{bytes, total, smoothed});
  }
  progress(DownloadProgress{counter.load(), total, smoothed});
}

core::Status CopyFileTo(const fs::path& source, const fs::path& target) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return core::Fail(core::Error::FromErrno("stat " + source.string(), errno));
  const fs::path tmp = target.string() + ".tmp";
  ::unlink(tmp.c_str());
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path link = fs::read_symlink(source, ec);
    if (ec) return core::Fail(core::Error::FromErrno("read link " + source.string(), ec.value()));
    if (::symlink(link.c_str(), tmp.c_str()) != 0) return core::Fail(core::Error::FromErrno("link " + tmp.string(), errno));
  } else {
    core::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return core::Fail(core::Error::FromErrno("open " + source.string(), errno));
    core::Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777));
    if (!out) return core::Fail(core::Error::FromErrno("create " + tmp.string(), errno));
    auto fail = [&](core::Error e) {
      out.Reset();
      ::unlink(tmp.c_str());
      return core::Fail(std::move(e));
    };
    std::vector<char> buf(1 << 20);
    for (;;) {
      const ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(core::Error::FromErrno("read " + source.string(), errno));
      if (n == 0) break;
      if (auto w = core::WriteAll(out.get(), std::string_view(buf.data(), size_t(n))); !w) return fail(w.error());
    }
    in.Reset();
    if (auto c = out.Close("close " + tmp.string()); !c) return fail(c.error());
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return core::Fail(core::Error::FromErrno("rename " + tmp.string() + " " + target.string(), err));
  }
  return core::Ok();
}

// Moves source onto target; where a rename cannot (another file system), copies it.
core::Status MoveFileTo(const fs::path& source, const fs::path& target) {
  if (::rename(source.c_str(), target.c_str()) == 0) return core::Ok();
  if (errno != EXDEV) {
    return core::Fail(core::Error::FromErrno("rename " + source.string() + " " + target.string(), errno));
  }
  return CopyFileTo(source, target);
}

// Appends the whole of source to the descriptor.
core::Status AppendFile(int out, const fs::path& source) {
  core::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return core::Fail(core::Error::FromErrno("open " + source.string(), errno));
  for (;;) {
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return core::Ok();
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      return core::Fail(core::Error::FromErrno("copy " + source.string(), errno));
    }
    break;  // no in-kernel copy here: plain reads and writes
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::Error::FromErrno("read " + source.string(), errno));
    if (n == 0) return core::Ok();
    RETURN_IF_ERROR(core::WriteAll(out, std::string_view(buf.data(), size_t(n))));
  }
}

}  // namespace

namespace detail {

std::string StatusText(int status) {
  static const std::pair<int, std::string_view> kTexts[] = {
      {200, "OK"},          {201, "Created"},           {204, "No Content"},
      {206, "Partial Content"}, {301, "Moved Permanently"}, {302, "Found"},
      {304, "Not Modified"}, {400, "Bad Request"},      {401, "Unauthorized"},
      {403, "Forbidden"},   {404, "Not Found"},         {408, "Request Timeout"},
      {416, "Requested Range Not Satisfiable"},         {429, "Too Many Requests"},
      {500, "Internal Server Error"},                   {502, "Bad Gateway"},
      {503, "Service Unavailable"},                     {504, "Gateway Timeout"},
  };
  for (const auto& [code, text] : kTexts) {
    if (code == status) return fmt::format("{} {}", status, text);
  }
  return fmt::format("{} status code {}", status, status);
}

BootstrapConcurrency::BootstrapConcurrency(int limit) : limit_(std::max(1, limit)) {
  if (limit_ == 1) phase_ = Phase::kSettled;
}

int BootstrapConcurrency::Next(double rate, double intervals_left) {
  if (phase_ == Phase::kSettled) return target_;
  // Doubling the count should double the rate: half of that gain is enough to keep the step.
  const bool better = phase_ == Phase::kFirst ||
                      rate >= base_rate_ * (1 + 0.5 * (double(target_) / double(base_count_) - 1));
  if (better) {
    base_rate_ = rate;
    base_count_ = target_;
  }
  if (better && target_ < limit_ && intervals_left >= kIntervalsWorthAStep) {
    target_ = std::min(2 * target_, limit_);
    phase_ = Phase::kGrown;
  } else {
    target_ = base_count_;
    phase_ = Phase::kSettled;
  }
  return target_;
}

fs::path PartPath(const fs::path& archive, int index) {
  return fs::path(fmt::format("{}.part.{:03d}", archive.string(), index));
}

std::vector<BootstrapChunk> BuildBootstrapChunks(const fs::path& archive, int64_t size, int64_t chunk_size) {
  std::vector<BootstrapChunk> chunks;
  for (int64_t start = 0; start < size; start += chunk_size) {
    const int64_t end = std::min(start + chunk_size, size) - 1;
    const int index = int(chunks.size());
    chunks.push_back({index, start, end, end - start + 1, PartPath(archive, index)});
  }
  return chunks;
}

bool FileSizeMatches(const fs::path& path, int64_t size) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && int64_t(st.st_size) == size;
}

core::Status AssembleBootstrapParts(const fs::path& archive, const std::vector<BootstrapChunk>& chunks) {
  const fs::path assembling = archive.string() + ".assembling";
  ::unlink(assembling.c_str());
  core::Fd out(::open(assembling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) return core::Fail(core::Error::FromErrno("create " + assembling.string(), errno));
  auto fail = [&](core::Error e) {
    out.Reset();
    ::unlink(assembling.c_str());
    return core::Fail(std::move(e));
  };
  for (const auto& chunk : chunks) {
    if (!FileSizeMatches(chunk.path, chunk.size)) {
      return fail(core::Error(core::ErrorKind::kIntegrity, fmt::format("chunk {} has invalid size: got {}, expected {}",
                                                                       chunk.index, PartSize(chunk.path), chunk.size)));
    }
    if (auto st = AppendFile(out.get(), chunk.path); !st) return fail(st.error());
  }
  if (auto st = out.Close("close " + assembling.string()); !st) return fail(st.error());
  if (::rename(assembling.c_str(), archive.c_str()) != 0) {
    return fail(core::Error::FromErrno("rename " + assembling.string() + " " + archive.string(), errno));
  }
  return core::Ok();
}

void RemoveBootstrapParts(const fs::path& archive) {
  const std::string name = archive.filename().string();
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(archive.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.starts_with(name + ".part.") || entry == name + ".assembling") doomed.push_back(it->path());
  }
  for (const auto& p : doomed) fs::remove_all(p, ec);
}

core::Status MergeTree(const fs::path& source, const fs::path& target, std::stop_token stop) {
  return WalkDir(source, [&](const fs::path& p, bool is_dir, const core::Error* err) -> core::Status {
    if (err) return core::Fail(*err);
    RETURN_IF_ERROR(core::CheckCancelled(stop));
    const fs::path dest = target / p.lexically_relative(source);
    RETURN_IF_ERROR(core::CheckBeneath(target, dest));
    if (is_dir) return core::MakeDirs(dest, 0755);
    RETURN_IF_ERROR(core::MakeDirs(dest.parent_path(), 0755));
    return MoveFileTo(p, dest);
  });
}

}  // namespace detail

bool ShouldUseBootstrap(const Manifest& manifest, const std::vector<PendingFile>& pending, int64_t pending_bytes) {
  if (!manifest.bootstrap || manifest.files.empty() || pending.empty()) return false;
  const int64_t file_percent = int64_t(pending.size()) * 100 / int64_t(manifest.files.size());
  int64_t total_bytes = 0;
  for (const auto& f : manifest.files) {
    if (f.size > 0) total_bytes += f.size;
  }
  const int64_t byte_percent = total_bytes > 0 ? pending_bytes * 100 / total_bytes : 0;
  return file_percent > 69 || byte_percent > 69;
}

std::string Service::BootstrapURL(std::string_view server_code, const Bootstrap& bootstrap) const {
  std::string path = bootstrap.path;
  std::replace(path.begin(), path.end(), '\\', '/');
  path.erase(0, std::min(path.size(), path.find_first_not_of('/')));
  return fmt::format("{}/minecraft/client/{}/{}", options_.content_base, server_code, path);
}

core::Status Service::DownloadFileParallelResume(std::stop_token stop, std::string_view url,
                                                 const fs::path& archive_path, int64_t expected_size,
                                                 const ProgressCallback& progress) const {
  if (expected_size <= 0) {
    return core::Fail(core::ErrorKind::kInvalidArgument, fmt::format("invalid bootstrap size: {}", expected_size));
  }
  if (detail::FileSizeMatches(archive_path, expected_size)) {
    launcherlog::Infof("bootstrap", "bootstrap archive already has expected size path={} bytes={}",
                       archive_path.string(), expected_size);
    return core::Ok();
  }
  RETURN_IF_ERROR(core::MakeDirs(archive_path.parent_path(), 0755));
  const int64_t chunk_size = std::max<int64_t>(1, options_.bootstrap_chunk_size);
  const auto chunks = detail::BuildBootstrapChunks(archive_path, expected_size, chunk_size);
  const int max_workers = std::max(1, options_.bootstrap_workers);
  launcherlog::Write(Level::kInfo, "bootstrap", "parallel bootstrap download configured",
                     {{"url", launcherlog::SafeURL(url)},
                      {"path", archive_path},
                      {"expected_size", expected_size},
                      {"chunks", chunks.size()},
                      {"workers", max_workers},
                      {"chunk_size", chunk_size}});

  std::atomic<int64_t> counter{0};
  for (const auto& chunk : chunks) {
    struct stat st {};
    if (::stat(chunk.path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) || int64_t(st.st_size) > chunk.size) {
      std::error_code ec;
      fs::remove_all(chunk.path, ec);
    } else {
      counter += int64_t(st.st_size);
    }
  }

  std::jthread reporter;
  if (progress) {
    reporter = std::jthread([&, interval = options_.bootstrap_progress_interval](std::stop_token st) {
      launcherlog::Recover("bootstrap", [&] { EmitParallelProgress(st, counter, expected_size, interval, progress); });
    });
  }

  // Child context: the caller's cancellation or the first worker error stops every worker.
  std::stop_source child;
  std::stop_callback link(stop, [&] { child.request_stop(); });
  detail::ErrorSlot slot;
  std::atomic<size_t> next{0};
  const ChunkJob job{Http(), std::string(url), counter, options_.bootstrap_retry_pause, options_.content_stall_time};
  {
    // Worker w takes chunks while w is below the current count; a worker above it finishes its
    // chunk and ends, and is started again if the count grows back.
    detail::BootstrapConcurrency concurrency(std::clamp<int>(int(chunks.size()), 1, max_workers));
    std::atomic<int> target{concurrency.Target()};
    std::mutex mu;
    std::condition_variable cv;
    std::vector<char> running(size_t(max_workers), 0);
    int active = 0;
    std::vector<std::jthread> pool;  // joined on the way out
    const auto start_workers = [&] {  // with mu held
      for (int w = 0; w < target.load(); ++w) {
        if (running[size_t(w)]) continue;
        running[size_t(w)] = 1;
        ++active;
        pool.emplace_back([&, w] {
          launcherlog::Recover("bootstrap", [&] {
            const auto token = child.get_token();
            while (!token.stop_requested() && w < target.load()) {
              const size_t i = next.fetch_add(1);
              if (i >= chunks.size()) return;
              if (auto st = DownloadBootstrapChunkWithRetry(job, chunks[i], token); !st) {
                if (slot.Offer(st.error())) child.request_stop();
                return;
              }
            }
          });
          std::lock_guard lock(mu);
          running[size_t(w)] = 0;
          --active;
          cv.notify_all();
        });
      }
    };
    std::unique_lock lock(mu);
    start_workers();
    const auto interval = std::max(options_.bootstrap_probe_interval, std::chrono::milliseconds(1));
    int64_t last_bytes = counter.load();
    auto last_time = detail::Clock::now();
    while (active > 0) {
      if (concurrency.Settled() || child.stop_requested()) {
        cv.wait(lock, [&] { return active == 0; });
        break;
      }
      if (cv.wait_until(lock, last_time + interval, [&] { return active == 0; })) break;
      const auto now = detail::Clock::now();
      const int64_t bytes = counter.load();
      if (bytes == last_bytes) {  // nothing arrived yet (a slow start): no evidence either way
        last_time = now;
        continue;
      }
      const double rate = double(bytes - last_bytes) / std::chrono::duration<double>(now - last_time).count();
      last_bytes = bytes;
      last_time = now;
      const int before = target.load();
      const double intervals_left = double(std::max<int64_t>(0, expected_size - bytes)) / rate /
                                    std::chrono::duration<double>(interval).count();
      target = concurrency.Next(rate, intervals_left);
      if (target.load() != before) {
        launcherlog::Write(Level::kInfo, "bootstrap", "bootstrap download streams changed",
                           {{"from", before}, {"to", target.load()}, {"bytes_per_second", int64_t(rate)}});
        start_workers();
      }
    }
  }  // all workers joined (worker 0 never stops for a smaller count, so every chunk is taken)
  if (reporter.joinable()) {
    reporter.request_stop();
    reporter.join();
  }
  if (auto err = slot.Take()) return core::Fail(*err);
  if (stop.stop_requested()) return core::Fail(core::Cancelled());
  if (counter.load() != expected_size) {
    return core::Fail(core::ErrorKind::kIntegrity, fmt::format("incomplete bootstrap download: got {}, expected {}",
                                                               counter.load(), expected_size));
  }
  launcherlog::Infof("bootstrap", "assembling bootstrap chunks path={} chunks={}", archive_path.string(), chunks.size());
  RETURN_IF_ERROR(detail::AssembleBootstrapParts(archive_path, chunks));
  // The archive holds every byte now; the parts would only double the disk space in use.
  detail::RemoveBootstrapParts(archive_path);
  launcherlog::Infof("bootstrap", "bootstrap chunks assembled path={} bytes={}", archive_path.string(), expected_size);
  return core::Ok();
}

core::Status Service::EnsureBootstrap(std::stop_token stop, std::string_view server_code, const Manifest& manifest,
                                      const ProgressCallback& progress) const {
  const auto start = detail::Clock::now();
  const std::string code(server_code);
  if (!manifest.bootstrap) {
    launcherlog::Debugf("bootstrap", "bootstrap skipped because manifest has no bootstrap server={}", code);
    return core::Ok();
  }
  const Bootstrap& b = *manifest.bootstrap;
  // The release id names files in the game root: it must be one plain name.
  if (manifest.id.empty() || manifest.id.find_first_of("/\\") != std::string::npos || manifest.id == "." ||
      manifest.id == "..") {
    return core::Fail(core::ErrorKind::kInvalidArgument,
                      fmt::format("invalid bootstrap release id: {:?}", manifest.id));
  }
  const auto root = TRY(GameRoot(code));
  const fs::path archive = root / ("_bootstrap_" + manifest.id + ".zip");
  const fs::path scratch = root / ("_bootstrap_extract_" + manifest.id);
  const std::string url = BootstrapURL(code, b);
  if (const int removed = detail::RemoveLeftovers(root, manifest); removed > 0) {
    launcherlog::Infof("bootstrap", "leftovers of interrupted runs removed server={} count={}", code, removed);
  }
  const int64_t need = detail::BootstrapDiskNeed(root, manifest);
  auto free = options_.free_bytes ? options_.free_bytes(root) : detail::FreeBytes(root);
  if (free && *free < need) {
    launcherlog::Write(Level::kWarn, "bootstrap", "not enough disk space for the bootstrap archive; files are synchronised one by one",
                       {{"server", code}, {"free_bytes", *free}, {"needed_bytes", need}});
    return core::Fail(launcher::kNoRoomForBootstrap);
  }
  launcherlog::Write(Level::kInfo, "bootstrap", "bootstrap installation started",
                     {{"server", code},
                      {"release_id", manifest.id},
                      {"url", launcherlog::SafeURL(url)},
                      {"archive_path", archive},
                      {"expected_size", b.size},
                      {"expected_sha256", b.sha256}});
  const auto existing = detail::ValidateFile(archive, b.sha256, b.size, stop);
  if (existing.cancelled()) return core::Fail(core::Cancelled());
  if (existing.valid) {
    launcherlog::Infof("bootstrap", "valid bootstrap archive already exists server={} path={}", code, archive.string());
  } else if (auto st = DownloadFileParallelResume(stop, url, archive, b.size, progress); !st) {
    launcherlog::Errorf("bootstrap", "bootstrap download failed server={} release={} error={}", code, manifest.id,
                        st.error());
    return core::FailWrap("download bootstrap", st.error());
  }
  const auto assembled = detail::ValidateFile(archive, b.sha256, b.size, stop);
  if (assembled.cancelled()) return core::Fail(core::Cancelled());
  if (!assembled.valid) {
    std::error_code ec;
    fs::remove(archive, ec);
    detail::RemoveBootstrapParts(archive);
    return core::Fail(core::ErrorKind::kIntegrity, "bad bootstrap sha256");
  }
  launcherlog::Infof("bootstrap", "bootstrap archive verified server={} path={}", code, archive.string());
  RETURN_IF_ERROR(core::CheckCancelled(stop));

  std::error_code ec;
  fs::remove_all(scratch, ec);
  launcherlog::Infof("bootstrap", "bootstrap extraction started server={} archive={} target={}", code,
                     archive.string(), scratch.string());
  if (auto st = Unzip(archive, scratch, stop); !st) {
    fs::remove_all(scratch, ec);
    launcherlog::Errorf("bootstrap", "bootstrap extraction failed server={} error={}", code, st.error());
    return core::FailWrap("unzip bootstrap", st.error());
  }
  if (stop.stop_requested()) {
    fs::remove_all(scratch, ec);
    return core::Fail(core::Cancelled());
  }
  launcherlog::Infof("bootstrap", "bootstrap merge started server={} source={} target={}", code, scratch.string(),
                     root.string());
  if (auto st = detail::MergeTree(scratch, root, stop); !st) {
    fs::remove_all(scratch, ec);
    launcherlog::Errorf("bootstrap", "bootstrap merge failed server={} error={}", code, st.error());
    return core::FailWrap("merge bootstrap", st.error());
  }
  fs::remove_all(scratch, ec);
  if (::unlink(archive.c_str()) != 0 && errno != ENOENT) {
    launcherlog::Warnf("bootstrap", "remove bootstrap archive failed path={} error={}", archive.string(),
                       core::Error::FromErrno("remove " + archive.string(), errno));
  }
  detail::RemoveBootstrapParts(archive);
  // The marker says the client is complete: only when the archive brought every file. Otherwise
  // the synchronisation that follows fetches the rest and the marker is written after it.
  auto rest = CollectMissingFiles(stop, code, manifest);
  if (!rest) return core::FailWrap("check bootstrap result", rest.error());
  if (rest->pending.empty()) {
    // The extracted files reach the disk before the marker that vouches for them.
    if (auto st = core::SyncFileSystem(root); !st) return core::FailWrap("flush bootstrap files", st.error());
    RETURN_IF_ERROR(WriteInstallMarker(code, manifest));
  } else {
    launcherlog::Infof("bootstrap", "bootstrap archive left files to synchronise server={} files={} bytes={}", code,
                       rest->pending.size(), rest->pending_bytes);
  }
  launcherlog::Write(Level::kInfo, "bootstrap", "bootstrap installation completed",
                     {{"server", code}, {"release_id", manifest.id}, {"duration_ms", MillisSince(start)}});
  return core::Ok();
}

}  // namespace launcher
