// Safe relative paths, managed directories and their clean-up, the install marker.
#include <fmt/format.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/beneath.h"
#include "core/fileio.h"
#include "core/timefmt.h"
#include "launcher/detail/internal.h"
#include "launcher/detail/strings.h"
#include "launcher/launcher.h"

namespace launcher {

using detail::MillisSince;
using launcherlog::Level;
namespace fs = std::filesystem;

namespace {

// Cleans a "/"-separated relative path: "." and empty elements dropped, ".." resolved.
std::string CleanRel(std::string_view p) {
  // The parts are views into p, so nothing is copied until the result is joined below.
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The bound is inclusive: a trailing "/" yields one last empty part, which is dropped, and pos
  // then moves past the end and stops the loop. "a//b/../c/" becomes "a/c".
  while (pos <= p.size()) {
    size_t next = p.find('/', pos);
    if (next == std::string_view::npos) next = p.size();
    std::string_view part = p.substr(pos, next - pos);
    if (part == "..") {
      // A ".." with nothing left to cancel is kept, so a path that climbs out stays recognisable:
      // "a/../../b" gives "../b", which SafeRelPath then refuses.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  // A path that cancels itself out, such as "a/..", becomes "." and not an empty string.
  return out.empty() ? "." : out;
}

bool IsDriveSpec(std::string_view first) {
  // The cast is needed because isalpha is undefined for negative char values, which bytes outside
  // ASCII can have.
  return first.size() == 2 && first[1] == ':' && std::isalpha(static_cast<unsigned char>(first[0]));
}

// Works on the text of the paths and resolves no links. The result has the same "/"-separated form
// as SafeRelPath's, so it can be looked up directly in the AllowedFiles set: root "/g" and path
// "/g/mods/a.jar" give "mods/a.jar".
std::string RelativeTo(const fs::path& root, const fs::path& path) {
  return CleanRel(path.lexically_relative(root).generic_string());
}

// Entries are stored cleaned, so "./mods//a.jar" in a manifest protects "mods/a.jar" on disk. With
// strict set, one invalid path fails the whole call; otherwise that path is just left out of the
// set.
core::Result<std::set<std::string>> AllowedFiles(const Manifest& manifest, bool strict) {
  std::set<std::string> allowed;
  for (const auto& f : manifest.files) {
    auto rel = SafeRelPath(f.path);
    if (rel) {
      allowed.insert(*rel);
    } else if (strict) {
      return core::Fail(core::ErrorKind::kInvalidArgument, fmt::format("invalid manifest file path: {}", f.path));
    }
  }
  return allowed;
}

}  // namespace

// Backslashes become "/" before cleaning, so "mods\..\..\x" is judged like its slash form. Leading
// slashes are dropped, not refused: "/mods/a.jar" yields "mods/a.jar". Callers must use the
// returned string and not their input, since only the cleaned form has been checked.
std::optional<std::string> SafeRelPath(std::string_view path) {
  std::string p = detail::Trim(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  const size_t lead = p.find_first_not_of('/');
  p = lead == std::string::npos ? "" : p.substr(lead);
  if (p.empty()) return std::nullopt;
  // The tests below run on the cleaned path because cleaning can bring a forbidden start to the
  // front: "a/../C:/x" becomes "C:/x". After cleaning, ".." can only stand at the start, so
  // testing the beginning is enough.
  const std::string clean = CleanRel(p);
  if (clean == "." || clean == ".." || clean.starts_with("../")) return std::nullopt;
  // A drive-qualified name ("C:/...") is absolute where manifests are written for Windows too.
  if (IsDriveSpec(std::string_view(clean).substr(0, clean.find('/')))) return std::nullopt;
  return clean;
}

namespace detail {

// A depth-first walk in lexical order that does not follow symbolic links. visit gets each entry
// below root (not root itself) with whether it is a directory, or a directory's read error; an error
// returned by visit ends the walk with it.
core::Status WalkDir(const fs::path& dir, const Visit& visit) {
  // readdir's entry types spare a stat per entry; one lstat is made only where the file system
  // leaves the type unknown.
  struct Entry {
    std::string name;
    // False for a symbolic link, even one to a directory, so visitors treat links as files and the
    // walk does not descend into them.
    bool is_dir;
  };
  // The whole listing is read and the handle closed before the first visit. A visitor may
  // therefore delete entries without disturbing the iteration, and deep trees do not hold one open
  // descriptor per level.
  std::vector<Entry> entries;
  int read_errno = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    for (;;) {
      // readdir returns null both at the end and on an error. Only errno tells them apart, so it
      // must be cleared before each call.
      errno = 0;
      const dirent* de = ::readdir(d);
      if (de == nullptr) {
        read_errno = errno;
        break;
      }
      const std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = de->d_type == DT_DIR;
      if (de->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      entries.push_back({std::string(name), is_dir});
    }
    ::closedir(d);
  } else {
    read_errno = errno;
  }
  // After a read error the entries gathered so far are not visited. The visitor gets the error and
  // its return value decides: CollectManagedExtras returns it and ends the walk, while
  // CleanManagedDirs returns Ok and the walk goes on with the next sibling.
  if (read_errno != 0) {
    const core::Error err = core::Error::FromErrno("read directory " + dir.string(), read_errno);
    return visit(dir, true, &err);
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  // A directory is reported before its contents, so a visitor cannot tell at that point whether it
  // will end up empty. That is why empty directories are removed in a separate pass.
  for (const auto& e : entries) {
    const fs::path path = dir / e.name;
    RETURN_IF_ERROR(visit(path, e.is_dir, nullptr));
    if (e.is_dir) RETURN_IF_ERROR(WalkDir(path, visit));
  }
  return core::Ok();
}

// clean_rel must have come through SafeRelPath: joining an absolute path with "/" would discard
// root altogether.
fs::path LocalPath(const fs::path& root, std::string_view clean_rel) { return root / std::string(clean_rel); }

// Children go before their parent, so a chain of empty directories disappears in one call: for
// "a/b/c" with no files, c, b and a are removed and the count is 3. dir itself is removed too if
// it ends up empty. A directory that cannot be opened counts as 0.
int RemoveEmptyDirsCount(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  int count = 0;
  // Subdirectories are collected first so that nothing is removed while the iterator is still
  // reading the parent.
  std::vector<fs::path> subdirs;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    // symlink_status does not follow links, so a linked directory is not entered, and the link
    // itself keeps its parent from being empty.
    if (it->symlink_status(ec).type() == fs::file_type::directory) subdirs.push_back(it->path());
  }
  for (const auto& sub : subdirs) count += RemoveEmptyDirsCount(sub);
  // rmdir refuses a directory with entries, so a file created after the emptiness check is not
  // lost.
  if (fs::is_empty(dir, ec) && !ec && ::rmdir(dir.c_str()) == 0) ++count;
  return count;
}

}  // namespace detail

// The strict, read-only counterpart of CleanManagedDirs: an invalid path, a directory outside the
// root or a read error fails the call, because a partial list would make a client look cleaner
// than it is.
core::Result<std::vector<std::string>> Service::CollectManagedExtras(std::string_view server_code,
                                                                     const Manifest& manifest) const {
  std::vector<std::string> extras;
  if (manifest.managed_dirs.empty()) return extras;
  const auto root = TRY(GameRoot(server_code));
  const auto allowed = TRY(AllowedFiles(manifest, true));
  // Managed directories may overlap. With "mods" and "mods/extra" both listed, a file in the inner
  // one is met twice but reported once.
  std::set<std::string> found;
  for (const auto& entry : manifest.managed_dirs) {
    auto rel = SafeRelPath(entry);
    if (!rel) return core::Fail(core::ErrorKind::kInvalidArgument, fmt::format("invalid managed directory: {}", entry));
    const fs::path dir = detail::LocalPath(root, *rel);
    if (auto beneath = core::CheckBeneath(root, dir); !beneath) {
      return core::FailWrap(fmt::format("scan managed directory {}", *rel), beneath.error());
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      // A managed directory that does not exist has no extras. Other lstat errors leave its
      // contents unknown and so fail the scan.
      if (errno == ENOENT) continue;
      return core::Fail(core::Error::Wrap(fmt::format("stat managed directory {}", *rel),
                                          core::Error::FromErrno("lstat " + dir.string(), errno)));
    }
    if (!S_ISDIR(st.st_mode)) {  // a file or link in the place of the directory is itself unmanaged
      if (!allowed.contains(*rel)) found.insert(*rel);
      continue;
    }
    auto walked = detail::WalkDir(dir, [&](const fs::path& p, bool is_dir, const core::Error* err) -> core::Status {
      if (err) return core::Fail(*err);
      // Directories are not extras themselves, so an empty unlisted directory does not make a
      // client unhealthy.
      if (is_dir) return core::Ok();
      const std::string file = RelativeTo(root, p);
      if (!allowed.contains(file)) found.insert(file);
      return core::Ok();
    });
    if (!walked) return core::FailWrap(fmt::format("scan managed directory {}", *rel), walked.error());
  }
  extras.assign(found.begin(), found.end());  // a std::set is already in ascending byte order
  return extras;
}

// Lenient on purpose of the walk: invalid entries, unreadable directories and failed removals are
// logged and skipped, and the status can still be Ok. A caller that needs to know the result must
// collect the extras again, as RepairClient does.
core::Status Service::CleanManagedDirs(std::string_view server_code, const Manifest& manifest) const {
  const auto start = detail::Clock::now();
  const std::string code(server_code);
  if (manifest.managed_dirs.empty()) {
    launcherlog::Debugf("cleanup", "managed directory cleanup skipped server={}", code);
    return core::Ok();
  }
  const auto root = TRY(GameRoot(code));
  const auto allowed = TRY(AllowedFiles(manifest, false));
  std::string joined;
  for (const auto& d : manifest.managed_dirs) joined += (joined.empty() ? "" : ",") + d;
  launcherlog::Write(Level::kInfo, "cleanup", "managed directory cleanup started",
                     {{"server", code}, {"managed_dirs", joined}, {"allowed_files", allowed.size()}});
  // scanned counts files met, including those kept or not removable, and overlapping managed
  // directories count a file again. deleted grows only after a successful unlink.
  int64_t scanned = 0, deleted = 0, deleted_dirs = 0;
  for (const auto& entry : manifest.managed_dirs) {
    auto rel = SafeRelPath(entry);
    if (!rel) {
      launcherlog::Warnf("cleanup", "invalid managed directory skipped server={} path={}", code, entry);
      continue;
    }
    const fs::path dir = detail::LocalPath(root, *rel);
    // A link above the managed directory leads out of the game root: nothing behind it is touched.
    if (auto beneath = core::CheckBeneath(root, dir); !beneath) {
      launcherlog::Warnf("cleanup", "managed directory skipped server={} path={} error={}", code, *rel,
                         beneath.error());
      continue;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) continue;
    // A link in the place of a managed directory is removed as a link: its target, which may lie
    // outside the game root, is never walked.
    if (!S_ISDIR(st.st_mode)) {
      ++scanned;
      if (allowed.contains(*rel)) continue;
      if (::unlink(dir.c_str()) != 0) {
        launcherlog::Warnf("cleanup", "remove unmanaged client file failed server={} path={} error={}", code,
                           dir.string(), core::Error::FromErrno("remove " + dir.string(), errno));
      } else {
        ++deleted;
        launcherlog::Debugf("cleanup", "unmanaged client file removed server={} path={}", code, *rel);
      }
      continue;
    }
    auto walked = detail::WalkDir(dir, [&](const fs::path& p, bool is_dir, const core::Error* err) -> core::Status {
      if (err) {
        launcherlog::Warnf("cleanup", "managed directory walk entry failed server={} path={} error={}", code,
                           p.string(), *err);
        // Returning Ok lets the remaining directories still be cleaned; an error here would end
        // the walk.
        return core::Ok();
      }
      if (is_dir) return core::Ok();
      ++scanned;
      const std::string file = RelativeTo(root, p);
      if (allowed.contains(file)) return core::Ok();
      // unlink removes a symbolic link itself and leaves its target alone.
      if (::unlink(p.c_str()) != 0) {
        launcherlog::Warnf("cleanup", "remove unmanaged client file failed server={} path={} error={}", code,
                           p.string(), core::Error::FromErrno("remove " + p.string(), errno));
        return core::Ok();
      }
      ++deleted;
      launcherlog::Debugf("cleanup", "unmanaged client file removed server={} path={}", code, file);
      return core::Ok();
    });
    if (!walked) {
      launcherlog::Errorf("cleanup", "managed directory cleanup failed server={} path={} error={}", code, *rel,
                          walked.error());
      return walked;
    }
    // Must follow the walk, since removing files is what empties directories. It also removes
    // directories that were empty before, and the managed directory itself if nothing is left in
    // it.
    deleted_dirs += detail::RemoveEmptyDirsCount(dir);
  }
  launcherlog::Write(Level::kInfo, "cleanup", "managed directory cleanup completed",
                     {{"server", code},
                      {"scanned_files", scanned},
                      {"deleted_files", deleted},
                      {"deleted_directories", deleted_dirs},
                      {"duration_ms", MillisSince(start)}});
  return core::Ok();
}

core::Result<fs::path> Service::InstallMarkerPath(std::string_view server_code) const {
  auto root = TRY(GameRoot(server_code));
  // The marker sits directly in the game root; WriteInstallMarker relies on this when it takes the
  // parent path to find the bootstrap archive.
  return root / ".install.json";
}

core::Status Service::WriteInstallMarker(std::string_view server_code, const Manifest& manifest) const {
  const std::string code(server_code);
  const auto path = TRY(InstallMarkerPath(code));
  const std::string bootstrap = manifest.bootstrap ? manifest.bootstrap->path : "";
  core::Json j = core::Json::object();
  j["releaseId"] = manifest.id;
  j["sequence"] = manifest.sequence;
  j["manifestSha256"] = manifest.signed_digest;
  j["installedAt"] = core::FormatRFC3339(std::chrono::system_clock::now());
  if (!bootstrap.empty()) j["bootstrap"] = bootstrap;
  // A failed write returns before the archive and its parts are deleted below, so they remain
  // available to a later run.
  if (auto st = detail::WriteFileAtomic(path, core::DumpIndented(j) + "\n", 0600); !st) {
    launcherlog::Errorf("bootstrap", "write install marker failed server={} path={} error={}", code, path.string(),
                        st.error());
    return st;
  }
  launcherlog::Write(Level::kInfo, "bootstrap", "install marker written",
                     {{"server", code}, {"release_id", manifest.id}, {"path", path}, {"bootstrap", bootstrap}});
  // A complete client needs no bootstrap archive: what an interrupted bootstrap left goes now.
  if (!manifest.id.empty() && manifest.id.find_first_of("/\\") == std::string::npos) {
    // The id becomes part of a file name, so an id that is empty or holds a path separator skips
    // this step. The name must stay the same as the one built in RemoveLeftovers and
    // BootstrapDiskNeed.
    const fs::path archive = path.parent_path() / ("_bootstrap_" + manifest.id + ".zip");
    ::unlink(archive.c_str());
    detail::RemoveBootstrapParts(archive);
  }
  return core::Ok();
}

// Any problem, from an unreadable file to malformed JSON, answers false and not an error, so
// MarkInstalled simply writes a new marker. A true answer speaks only for the recorded release;
// the client files are not looked at.
bool Service::HasInstallMarker(std::string_view server_code, const Manifest& manifest) const {
  const std::string code(server_code);
  if (manifest.signed_digest.empty()) return false;
  auto path = InstallMarkerPath(code);
  if (!path) {
    launcherlog::Debugf("bootstrap", "resolve install marker path failed server={} error={}", code, path.error());
    return false;
  }
  auto text = core::ReadFile(*path);
  if (!text) {
    launcherlog::Debugf("bootstrap", "install marker is missing server={} path={}", code, path->string());
    return false;
  }
  detail::InstallMarker marker;
  // The lambda is called at once and gives TRY and RETURN_IF_ERROR a function returning a Status
  // to leave, which this bool function could not offer.
  auto decoded = [&]() -> core::Status {
    auto doc = TRY(core::ParseJson(*text));
    RETURN_IF_ERROR(detail::ReadString(doc, "releaseId", marker.release_id));
    RETURN_IF_ERROR(detail::ReadUint64(doc, "sequence", marker.sequence));
    RETURN_IF_ERROR(detail::ReadString(doc, "manifestSha256", marker.manifest_sha256));
    RETURN_IF_ERROR(detail::ReadString(doc, "installedAt", marker.installed_at));
    RETURN_IF_ERROR(detail::ReadString(doc, "bootstrap", marker.bootstrap));
    return core::Ok();
  }();
  if (!decoded) {
    launcherlog::Warnf("bootstrap", "decode install marker failed server={} path={} error={}", code, path->string(),
                       decoded.error());
    return false;
  }
  // Release id, sequence and digest must all agree, so a manifest signed anew under the same id
  // does not match. Letter case in the digest is ignored: "AB12" equals "ab12". The install time
  // and bootstrap path are read but not compared.
  const bool matches = marker.release_id == manifest.id && marker.sequence == manifest.sequence &&
                       detail::Lower(marker.manifest_sha256) == detail::Lower(manifest.signed_digest);
  launcherlog::Debugf("bootstrap",
                      "install marker checked server={} marker_release={} expected_release={} marker_sequence={} "
                      "expected_sequence={} matches={}",
                      code, marker.release_id, manifest.id, marker.sequence, manifest.sequence, matches);
  return matches;
}

core::Status Service::MarkInstalled(std::string_view server_code, const Manifest& manifest) const {
  // A marker that already names this release stays: it records when the release was installed.
  if (!HasInstallMarker(server_code, manifest)) RETURN_IF_ERROR(WriteInstallMarker(server_code, manifest));
  // Runs whether the marker was kept or just written, but not after a failed write, so trust in a
  // manifest is not committed without its marker.
  return CommitManifestTrust(server_code, manifest);
}

}  // namespace launcher
