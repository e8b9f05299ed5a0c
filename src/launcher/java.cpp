// The server's Java runtime: found in place, or downloaded, extracted and moved into place.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/cancel.h"
#include "core/fileio.h"
#include "launcher/detail/internal.h"
#include "launcher/detail/strings.h"
#include "launcher/launcher.h"

namespace launcher {

using detail::MillisSince;
using launcherlog::Level;
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr std::string_view kJavaNames[] = {"javaw.exe", "java.exe", "java"};
#else
constexpr std::string_view kJavaNames[] = {"java"};
#endif

bool Exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

void RemoveQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

std::optional<fs::path> FindJavaExecutable(const fs::path& dir) {
  for (const char* prefix : {"bin", "current/bin"}) {
    for (auto name : kJavaNames) {
      fs::path candidate = dir / prefix / std::string(name);
      if (Exists(candidate)) return candidate;
    }
  }
  std::error_code ec;
  std::vector<fs::path> subdirs;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) subdirs.push_back(it->path());
  }
  std::sort(subdirs.begin(), subdirs.end());
  for (const auto& sub : subdirs) {
    for (auto name : kJavaNames) {
      fs::path candidate = sub / "bin" / std::string(name);
      if (Exists(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> SingleSubdir(const fs::path& dir) {
  std::error_code ec;
  std::optional<fs::path> only;
  int count = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) {
      ++count;
      only = it->path();
    }
  }
  if (ec || count != 1) return std::nullopt;
  return only;
}

core::Result<fs::path> Service::EnsureJava(std::stop_token stop, const Manifest& manifest,
                                           const ProgressCallback& progress) const {
  const auto start = detail::Clock::now();
  const std::string server = manifest.server_code;
  const std::string runtime_id = server.empty() ? "default" : server;
  const auto data_root = TRY(LauncherRoot());
  const fs::path runtime_root = data_root / "runtime";
  const fs::path install_dir = runtime_root / runtime_id;
  const fs::path archive = runtime_root / (runtime_id + ".zip");
  const fs::path scratch = runtime_root / ("_extract_tmp_" + runtime_id);
  launcherlog::Write(Level::kInfo, "java", "Java runtime preparation started",
                     {{"server", server},
                      {"runtime_id", runtime_id},
                      {"install_dir", install_dir},
                      {"archive_path", archive},
                      {"expected_size", manifest.runtime.size},
                      {"expected_sha256", manifest.runtime.sha256}});

  if (auto java = FindJavaExecutable(install_dir)) {
    std::error_code ec;
    fs::remove(archive, ec);
    launcherlog::Write(Level::kInfo, "java", "installed Java runtime found",
                       {{"server", server}, {"java", *java}, {"duration_ms", MillisSince(start)}});
    return *java;
  }

  const auto existing = detail::ValidateFile(archive, manifest.runtime.sha256, manifest.runtime.size, stop);
  if (existing.cancelled()) return core::Fail(core::Cancelled());
  if (!existing.valid) {
    RETURN_IF_ERROR(core::MakeDirs(runtime_root, 0755));
    launcherlog::Infof("java", "Java runtime download required server={} archive={}", server, archive.string());
    auto dl = DownloadFileWithContext(stop, ClientFileURL(server, manifest.runtime.sha256), archive,
                                      manifest.runtime.sha256, manifest.runtime.size, progress);
    if (!dl.status) {
      launcherlog::Errorf("java", "Java runtime download failed server={} error={}", server, dl.status.error());
      return core::Fail(std::move(dl.status).error());
    }
    const auto downloaded = detail::ValidateFile(archive, manifest.runtime.sha256, manifest.runtime.size, stop);
    if (downloaded.cancelled()) return core::Fail(core::Cancelled());
    if (!downloaded.valid) {
      std::error_code ec;
      fs::remove(archive, ec);
      return core::Fail(core::ErrorKind::kIntegrity, "bad runtime sha256");
    }
    launcherlog::Infof("java", "Java runtime archive verified server={} path={}", server, archive.string());
  }
  RETURN_IF_ERROR(core::CheckCancelled(stop));

  RemoveQuietly(scratch);
  launcherlog::Infof("java", "Java runtime extraction started server={} archive={}", server, archive.string());
  if (auto st = Unzip(archive, scratch); !st) {
    RemoveQuietly(scratch);
    launcherlog::Errorf("java", "Java runtime extraction failed server={} error={}", server, st.error());
    return core::Fail(std::move(st).error());
  }
  if (!FindJavaExecutable(scratch)) {
    RemoveQuietly(scratch);
    return core::Fail(core::ErrorKind::kNotFound, "java executable not found after runtime unzip");
  }
  const fs::path source = SingleSubdir(scratch).value_or(scratch);
  RemoveQuietly(install_dir);
  std::error_code ec;
  fs::rename(source, install_dir, ec);
  if (ec) {
    RemoveQuietly(scratch);
    return core::Fail(core::Error::Wrap("move runtime into place",
                                        core::Error::FromErrno("rename " + source.string(), ec.value())));
  }
  RemoveQuietly(scratch);

  auto java = FindJavaExecutable(install_dir);
  if (!java) return core::Fail(core::ErrorKind::kNotFound, "java executable not found after install");
  if (!fs::remove(archive, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    launcherlog::Warnf("java", "remove Java archive failed path={} error={}", archive.string(), ec.message());
  }
  launcherlog::Write(Level::kInfo, "java", "Java runtime installed",
                     {{"server", server}, {"java", *java}, {"install_dir", install_dir}, {"duration_ms", MillisSince(start)}});
  return *java;
}

}  // namespace launcher
