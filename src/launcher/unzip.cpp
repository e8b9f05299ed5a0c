// Zip extraction (libzip) for the Java runtime and the bootstrap archive.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/beneath.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "launcher/launcher.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// Unpacks a zip archive into a directory and refuses entries whose names or link targets lead out
// of it. Unzip takes the entries in archive order: directories and regular files are written at
// once, the latter through ExtractFile, while link targets are read by ReadEntry and only
// collected. The links are created after the last entry and then resolved on disk. The first error
// ends the run and leaves what was already written, so clearing the destination falls to the
// caller. The archive is only read, so discarding its handle loses nothing.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
// Drops the result of zip_fclose; ExtractFile needs that result and therefore closes its entry by
// hand.
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

core::Error IllegalPath(std::string_view name) {
  return core::Error(core::ErrorKind::kInvalidArgument, fmt::format("illegal zip path: {}", name));
}

// True when path (already lexically normal) is root itself or lies below it.
bool Within(const fs::path& root, const fs::path& path) {
  const std::string r = root.string();
  const std::string p = path.string();
  if (p == r || p == r + "/") return true;
  // The slash keeps siblings out: with root "/a/rt", "/a/rt/x" passes and "/a/rt-old/x" does not.
  // A root of "/" already ends in one.
  const std::string prefix = r.ends_with('/') ? r : r + "/";
  return p.starts_with(prefix);
}

// Reads a whole entry (used for symbolic link targets).
core::Result<std::string> ReadEntry(zip_t* z, zip_uint64_t index, std::string_view name) {
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z, index, 0));
  if (!f) return core::Fail(fmt::format("open zip entry {}: {}", name, zip_strerror(z)));
  std::string out;
  char buf[4096];
  for (;;) {
    const zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    if (n < 0) return core::Fail(fmt::format("read zip entry {}: {}", name, zip_file_strerror(f.get())));
    if (n == 0) break;
    out.append(buf, size_t(n));
    // Tested after each block, so a longer entry is given up early instead of being read whole;
    // exactly 4096 bytes still pass.
    if (out.size() > 4096) return core::Fail(fmt::format("read zip entry {}: link target too long", name));
  }
  return out;
}

core::Status ExtractFile(zip_t* z, zip_uint64_t index, std::string_view name, const fs::path& target, mode_t mode) {
  // An archive may list a file before its directory, or not list the directory at all.
  RETURN_IF_ERROR(core::MakeDirs(target.parent_path(), 0755));
  std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(z, index, 0));
  if (!entry) return core::Fail(fmt::format("open zip entry {}: {}", name, zip_strerror(z)));
  // O_NOFOLLOW makes the open fail if the last path component is a link. An existing regular file
  // is truncated, so of two entries with the same name the later one wins.
  core::Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!out) return core::Fail(core::Error::FromErrno("create " + target.string(), errno));
  // open applies the umask and ignores the mode of a file that already exists; this sets the exact
  // bits. With umask 022, 0775 would otherwise become 0755.
  if (::fchmod(out.get(), mode) != 0) return core::Fail(core::Error::FromErrno("chmod " + target.string(), errno));
  std::vector<char> buf(1 << 20);
  std::optional<core::Error> copy_error;
  for (;;) {
    const zip_int64_t n = zip_fread(entry.get(), buf.data(), buf.size());
    if (n < 0) {
      copy_error = core::Error(fmt::format("read zip entry {}: {}", name, zip_file_strerror(entry.get())));
      break;
    }
    if (n == 0) break;
    if (auto st = core::WriteAll(out.get(), std::string_view(buf.data(), size_t(n))); !st) {
      copy_error = core::Error::Wrap("write " + target.string(), st.error());
      break;
    }
  }
  // Released first so that the unique_ptr does not close it again. Both handles are closed before
  // any error is returned, and a copy error takes precedence over a close error.
  const int entry_close = zip_fclose(entry.release());
  auto out_close = out.Close("close " + target.string());
  if (copy_error) return core::Fail(*copy_error);
  if (entry_close != 0) return core::Fail(fmt::format("close zip entry {}: {}", name, zip_error_strerror(zip_get_error(z))));
  return out_close;
}

}  // namespace

core::Status Unzip(const fs::path& archive, const fs::path& destination) {
  int zerr = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY, &zerr));
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    // Copied into a string because zip_error_fini frees what the error object holds.
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return core::Fail(fmt::format("open zip {}: {}", archive.string(), text));
  }
  RETURN_IF_ERROR(core::MakeDirs(destination, 0755));
  std::error_code ec;
  // Within compares text, so the root has to be absolute and normalised like the targets built
  // from it.
  const fs::path root = fs::absolute(destination, ec).lexically_normal();

  struct Link {
    fs::path path;
    std::string target;
  };
  std::vector<Link> links;  // created last, so no entry is ever written through one
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw_name = zip_get_name(z.get(), zip_uint64_t(i), ZIP_FL_ENC_GUESS);
    if (!raw_name) return core::Fail(fmt::format("read zip entry {}: {}", i, zip_strerror(z.get())));
    const std::string name = raw_name;
    // Names from Windows tools may use backslashes; they separate directories there as well.
    std::string norm = name;
    std::replace(norm.begin(), norm.end(), '\\', '/');
    // Appending an absolute path would discard root altogether. Tested after the conversion, so a
    // leading backslash is caught too.
    if (norm.starts_with('/')) return core::Fail(IllegalPath(name));
    const fs::path target = (root / norm).lexically_normal();
    // Under "/d/rt", "a/../x" becomes "/d/rt/x" and passes; "a/../../x" becomes "/d/x" and is
    // refused.
    if (!Within(root, target)) return core::Fail(IllegalPath(name));

    zip_uint8_t opsys = ZIP_OPSYS_DEFAULT;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(z.get(), zip_uint64_t(i), 0, &opsys, &attributes);
    // Unix archivers keep st_mode in the upper 16 bits: 0x81ED0000 gives 0100755, a regular file
    // with mode 0755. Zero there means no mode was stored.
    const bool unix_mode = opsys == ZIP_OPSYS_UNIX && (attributes >> 16) != 0;
    const mode_t mode = mode_t(attributes >> 16);
    // The trailing slash marks a directory even when the entry carries no Unix mode.
    const bool is_dir = norm.ends_with('/') || (unix_mode && S_ISDIR(mode));

    if (is_dir) {
      RETURN_IF_ERROR(core::MakeDirs(target, 0755));
    } else if (unix_mode && S_ISLNK(mode)) {
      auto read = ReadEntry(z.get(), zip_uint64_t(i), name);
      if (!read) return core::Fail(std::move(read).error());
      const std::string link_target = *read;
      // Checked step by step, not only where the target ends: "../<scratch name>/x" ends inside the
      // extraction directory but leaves the tree the archive is merged into.
      if (link_target.empty() || link_target[0] == '/' ||
          !core::LinkTargetStaysInside(target.parent_path().lexically_relative(root), link_target) ||
          !Within(root, (target.parent_path() / link_target).lexically_normal())) {
        return core::Fail(IllegalPath(name));
      }
      links.push_back({target, link_target});
    } else {
      // Only the permission bits travel: no set-id or sticky bits from an archive.
      const mode_t perms = unix_mode ? (mode & 0777) : 0644;
      // A stored mode of 0104755 arrives as 0755; an entry without a Unix mode gets 0644.
      RETURN_IF_ERROR(ExtractFile(z.get(), zip_uint64_t(i), name, target, perms));
    }
  }
  for (const auto& link : links) {
    RETURN_IF_ERROR(core::MakeDirs(link.path.parent_path(), 0755));
    // symlink never replaces anything: a name already taken by a file, a directory or an earlier
    // link ends the run with EEXIST.
    if (::symlink(link.target.c_str(), link.path.c_str()) != 0) {
      return core::Fail(core::Error::FromErrno("create symbolic link " + link.path.string(), errno));
    }
  }
  // A link may lead through other links; where it really ends must still be inside.
  const fs::path real_root = fs::canonical(root, ec);
  for (const auto& link : links) {
    // Resolved only once all links exist, so a chain is followed whatever the order of its links
    // in the archive. The result is compared with real_root because root itself may be reached
    // through a link.
    const fs::path resolved = fs::weakly_canonical(link.path, ec);
    if (ec || !Within(real_root, resolved)) {
      return core::Fail(IllegalPath(link.path.lexically_relative(root).generic_string()));
    }
  }
  return core::Ok();
}

}  // namespace launcher
