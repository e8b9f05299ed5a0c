// What interrupted runs leave in a game root (download temporaries, extraction scratch, parts of
// other releases' bootstrap archives), and whether the disk can hold the bootstrap path at all.
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "launcher/detail/internal.h"
#include "launcher/launcher.h"
#include "transfer/transfer.h"

namespace launcher {

namespace fs = std::filesystem;

namespace detail {

core::Result<int64_t> FreeBytes(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return core::Fail(core::Error::FromErrno("statvfs " + dir.string(), errno));
  return int64_t(st.f_bavail) * int64_t(st.f_frsize);
}

int RemoveLeftovers(const fs::path& root, const Manifest& manifest) {
  int removed = 0;
  auto remove = [&](const fs::path& p) {
    std::error_code ec;
    if (fs::remove_all(p, ec) > 0 && !ec) {
      ++removed;
      launcherlog::Debugf("cleanup", "leftover of an interrupted run removed path={}", p.string());
    } else if (ec) {
      launcherlog::Warnf("cleanup", "remove leftover failed path={} error={}", p.string(), ec.message());
    }
  };
  // The current release's archive and parts stay: a later run resumes from them.
  const std::string keep = "_bootstrap_" + manifest.id + ".zip";
  const std::string temp_prefix(transfer::kTempPattern.substr(0, transfer::kTempPattern.find('*')));
  auto is_download_temp = [&](const std::string& name) { return name.starts_with(temp_prefix) && name.ends_with(".tmp"); };
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("_bootstrap_extract_")) {
      remove(it->path());
    } else if (name.starts_with("_bootstrap_") && name.find(".zip") != std::string::npos) {
      const bool current = !manifest.id.empty() && (name == keep || name.starts_with(keep + ".part."));
      if (!current) remove(it->path());
    } else if (is_download_temp(name) || (name.starts_with(".options-") && name.ends_with(".tmp"))) {
      remove(it->path());  // a download or an atomic write (install marker) cut short
    }
  }
  // Download temporaries sit next to the files they were meant for.
  std::set<fs::path> dirs;
  for (const auto& f : manifest.files) {
    if (auto rel = SafeRelPath(f.path)) dirs.insert(fs::path(*rel).parent_path());
  }
  dirs.erase(fs::path());
  for (const auto& rel : dirs) {
    const fs::path dir = root / rel;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (is_download_temp(it->path().filename().string()) && it->symlink_status(ec).type() == fs::file_type::regular) {
        remove(it->path());
      }
    }
  }
  return removed;
}

int64_t BootstrapDiskNeed(const fs::path& root, const Manifest& manifest) {
  if (!manifest.bootstrap) return 0;
  const int64_t size = manifest.bootstrap->size;
  int64_t client = 0;
  for (const auto& f : manifest.files) client += std::max<int64_t>(0, f.size);
  // Parts and the assembled archive exist together for a moment; later the archive and what it
  // extracts to. Whatever is already on disk of the archive counts as held.
  const fs::path archive = root / ("_bootstrap_" + manifest.id + ".zip");
  constexpr int64_t kMargin = 64 << 20;
  if (FileSizeMatches(archive, size)) return client + kMargin;  // only the extraction is left
  int64_t held = 0;
  std::error_code ec;
  const std::string prefix = archive.filename().string() + ".part.";
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) held += int64_t(it->file_size(ec));
  }
  return std::max<int64_t>(0, std::max(2 * size, size + client) - held) + kMargin;
}

}  // namespace detail

}  // namespace launcher
