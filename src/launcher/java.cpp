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
// Finds, installs, checks and repairs the Java runtime a manifest names, with one folder per
// server code under the data root. EnsureJava accepts a runtime as soon as its executable exists
// and otherwise calls InstallJava; RepairJava calls it only when RuntimeDamage gives a reason. An
// install verifies the archive, extracts it into a scratch folder, records the files there and
// then renames the result into place, so extraction never writes into the install folder. PathsFor
// gives these methods the same paths for the same manifest.
constexpr std::string_view kJavaNames[] = {"javaw.exe", "java.exe", "java"};
#else
constexpr std::string_view kJavaNames[] = {"java"};
#endif

// stat follows links, so a dangling link counts as absent, as does a path that cannot be examined.
// Neither the file type nor its execute permission is looked at.
bool Exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

void RemoveQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

// Tries bin, then current/bin, then bin in each direct subfolder. A missing or unreadable dir
// yields nullopt rather than an error.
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
  // Directory order is unspecified; sorting makes the choice repeatable. If jdk-17 and jdk-21 both
  // hold java, jdk-17 is taken.
  std::sort(subdirs.begin(), subdirs.end());
  for (const auto& sub : subdirs) {
    for (auto name : kJavaNames) {
      fs::path candidate = sub / "bin" / std::string(name);
      if (Exists(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

// Plain files do not count, so a folder with jdk/ and a README still yields jdk. No subfolder,
// several of them or a listing error give nullopt.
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

namespace {

struct RuntimePaths {
  std::string server;
  std::string runtime_id;
  fs::path runtime_root, install_dir, archive, scratch;
};

// For the server code abc the paths are runtime/abc, runtime/abc.zip and runtime/_extract_tmp_abc.
// An empty code becomes default in the paths only; server itself stays empty. The scratch and
// install folders share a parent, which keeps the final rename inside runtime_root.
RuntimePaths PathsFor(const fs::path& data_root, const Manifest& manifest) {
  RuntimePaths p;
  p.server = manifest.server_code;
  p.runtime_id = p.server.empty() ? "default" : p.server;
  p.runtime_root = data_root / "runtime";
  p.install_dir = p.runtime_root / p.runtime_id;
  p.archive = p.runtime_root / (p.runtime_id + ".zip");
  p.scratch = p.runtime_root / ("_extract_tmp_" + p.runtime_id);
  return p;
}

}  // namespace

core::Result<fs::path> Service::EnsureJava(std::stop_token stop, const Manifest& manifest,
                                           const ProgressCallback& progress) const {
  const auto start = detail::Clock::now();
  const RuntimePaths p = PathsFor(TRY(LauncherRoot()), manifest);
  launcherlog::Write(Level::kInfo, "java", "Java runtime preparation started",
                     {{"server", p.server},
                      {"runtime_id", p.runtime_id},
                      {"install_dir", p.install_dir},
                      {"archive_path", p.archive},
                      {"expected_size", manifest.runtime.size},
                      {"expected_sha256", manifest.runtime.sha256}});

  // Only the presence of the executable is tested here, which keeps an ordinary launch quick; the
  // contents are the business of CheckJava and RepairJava.
  if (auto java = FindJavaExecutable(p.install_dir)) {
    std::error_code ec;
    // An archive can remain when its removal at the end of an install failed. With a runtime in
    // place it is no longer needed.
    fs::remove(p.archive, ec);
    launcherlog::Write(Level::kInfo, "java", "installed Java runtime found",
                       {{"server", p.server}, {"java", *java}, {"duration_ms", MillisSince(start)}});
    return *java;
  }
  return InstallJava(stop, manifest, progress);
}

// An empty string means no damage was found, which is how RepairJava reads the same result; any
// other text is the reason.
core::Result<std::string> Service::CheckJava(std::stop_token stop, const Manifest& manifest) const {
  const RuntimePaths p = PathsFor(TRY(LauncherRoot()), manifest);
  return detail::RuntimeDamage(p.install_dir, stop);
}

core::Result<JavaRepair> Service::RepairJava(std::stop_token stop, const Manifest& manifest,
                                             const ProgressCallback& progress) const {
  const auto start = detail::Clock::now();
  const RuntimePaths p = PathsFor(TRY(LauncherRoot()), manifest);
  const std::string damage = TRY(detail::RuntimeDamage(p.install_dir, stop));
  if (damage.empty()) {
    launcherlog::Write(Level::kInfo, "java", "Java runtime verified",
                       {{"server", p.server}, {"install_dir", p.install_dir}, {"duration_ms", MillisSince(start)}});
    return JavaRepair{.java = *FindJavaExecutable(p.install_dir), .reinstalled = false};
  }
  launcherlog::Write(Level::kWarn, "java", "Java runtime damaged, installing it again",
                     {{"server", p.server}, {"install_dir", p.install_dir}, {"reason", damage}});
  const fs::path java = TRY(InstallJava(stop, manifest, progress));
  // The launch workflow starts the game a second time only when reinstalled is true.
  return JavaRepair{.java = java, .reinstalled = true};
}

core::Result<fs::path> Service::InstallJava(std::stop_token stop, const Manifest& manifest,
                                            const ProgressCallback& progress) const {
  const auto start = detail::Clock::now();
  const RuntimePaths paths = PathsFor(TRY(LauncherRoot()), manifest);
  const std::string& server = paths.server;
  const fs::path& runtime_root = paths.runtime_root;
  const fs::path& install_dir = paths.install_dir;
  const fs::path& archive = paths.archive;
  const fs::path& scratch = paths.scratch;

  // An archive left by an install that failed after the download is used again when its size and
  // digest still match, which saves fetching it.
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
    // The archive is hashed again from disk before it is unpacked, and one that does not match is
    // removed.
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

  // Files left by an earlier extraction would mix with the new ones and could change what
  // SingleSubdir finds.
  RemoveQuietly(scratch);
  launcherlog::Infof("java", "Java runtime extraction started server={} archive={}", server, archive.string());
  if (auto st = Unzip(archive, scratch, stop); !st) {
    RemoveQuietly(scratch);
    launcherlog::Errorf("java", "Java runtime extraction failed server={} error={}", server, st.error());
    return core::Fail(std::move(st).error());
  }
  // This test comes while the old runtime is still in place, so an archive without java fails
  // without touching what is installed.
  if (!FindJavaExecutable(scratch)) {
    RemoveQuietly(scratch);
    return core::Fail(core::ErrorKind::kNotFound, "java executable not found after runtime unzip");
  }
  // An archive that wraps everything in one top folder is unwrapped: scratch/jdk-21/bin ends up as
  // install_dir/bin. With several top folders the scratch folder itself is moved.
  const fs::path source = SingleSubdir(scratch).value_or(scratch);
  // What every file holds now, kept beside them: later checks and repairs compare against it.
  const core::Status recorded = [&]() -> core::Status {
    const detail::RuntimeRecord record = TRY(detail::RecordRuntime(source, manifest.runtime.sha256, stop));
    return core::WriteFileAtomic(source / std::string(kRuntimeRecordName), detail::EncodeRuntimeRecord(record),
                                 {.temp_pattern = ".tavrolin-runtime-*.tmp", .mode = 0644, .create_parents = false});
  }();
  if (!recorded) {
    RemoveQuietly(scratch);
    // A stop is passed on without the added text, as elsewhere in this method.
    if (recorded.error().Is(core::ErrorKind::kCancelled)) return core::Fail(recorded.error());
    return core::FailWrap("record Java runtime", recorded.error());
  }
  // A rename cannot replace a folder that has contents, so the old runtime must go first. By now
  // its replacement is extracted and recorded.
  RemoveQuietly(install_dir);
  std::error_code ec;
  fs::rename(source, install_dir, ec);
  // The archive is still there after a failed rename, so the next install can begin from it
  // without a download.
  if (ec) {
    RemoveQuietly(scratch);
    return core::Fail(core::Error::Wrap("move runtime into place",
                                        core::Error::FromErrno("rename " + source.string(), ec.value())));
  }
  // When source was a subfolder, the scratch folder around it remains after the rename; when
  // source was scratch itself, there is nothing left to remove.
  RemoveQuietly(scratch);

  // Searched again because the path returned must lie in install_dir; the one found before the
  // rename no longer exists.
  auto java = FindJavaExecutable(install_dir);
  if (!java) return core::Fail(core::ErrorKind::kNotFound, "java executable not found after install");
  // A leftover archive does not fail the install: it is only logged, and EnsureJava tries to
  // remove it at the next launch.
  if (!fs::remove(archive, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    launcherlog::Warnf("java", "remove Java archive failed path={} error={}", archive.string(), ec.message());
  }
  launcherlog::Write(Level::kInfo, "java", "Java runtime installed",
                     {{"server", server}, {"java", *java}, {"install_dir", install_dir}, {"duration_ms", MillisSince(start)}});
  return *java;
}

}  // namespace launcher
