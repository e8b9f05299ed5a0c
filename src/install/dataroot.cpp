/*
 * Finds, checks and records the directory that holds the launcher's data. ResolveLauncherRoot
 * picks it at run time from an environment override, the location config or a per-user default, in
 * that order, and a development build skips the config. SaveLauncherRoot is the writing side: it
 * proves the directory usable, then stores it as JSON where loadConfiguredRoot will look. Both
 * sides pass the path through normalizeRoot, so a root that is read back meets the same rules as
 * one that is saved.
 */
#include "install/dataroot.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/strings.h"
#include "core/encoding.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "core/json.h"
#include "pathidentity/pathidentity.h"
#include "platform/platform.h"

namespace install {
namespace fs = std::filesystem;
namespace {

using core::IsBlank;
using core::Lower;
using core::Env;
using core::Trim;

}  // namespace

// Returns the absolute form of a root or an error, without touching the directory itself. The
// checks on the text come first, because they concern what was written; those for the disk root
// and the colon need the absolute path.
core::Result<fs::path> normalizeRoot(const fs::path& path) {
  if (path.empty()) return core::Fail(core::ErrorKind::kInvalidArgument, "launcher data directory is empty");
  // A root is taken exactly as written or refused: trimming or repairing it would put the data in
  // another directory than the one recorded, and the installation would be lost between them.
  const std::string& text = path.native();
  if (IsBlank(text)) return core::Fail(core::ErrorKind::kInvalidArgument, "launcher data directory is blank");
  if (text.find('\0') != std::string::npos) {
    return core::Fail(core::ErrorKind::kInvalidArgument, "launcher data directory contains a NUL character");
  }
  // The root is later stored as a JSON string, and JSON text has to be UTF-8.
  if (!core::IsValidUTF8(text)) {
    return core::Fail(core::ErrorKind::kInvalidArgument, "launcher data directory is not valid UTF-8");
  }
  if (core::Trim(text) != text) {
    return core::Fail(core::ErrorKind::kInvalidArgument,
                      fmt::format("launcher data directory begins or ends with blanks: {:?}", text));
  }
  auto abs = pathidentity::Absolute(path);
  if (!abs) return core::FailWrap("resolve launcher data directory", abs.error());
  // Compared after cleaning, so that a spelling such as "/tmp/.." is caught as well as a plain
  // "/".
  if (*abs == fs::path("/")) {
    return core::Fail(core::ErrorKind::kInvalidArgument, "choose a directory inside the disk, not the disk root");
  }
  // The game's class path and library path are lists joined by ":": a path holding one splits in
  // two, and Java finds neither half.
  if (abs->native().find(':') != std::string::npos) {
    return core::Fail(core::ErrorKind::kInvalidArgument,
                      fmt::format("launcher data directory contains \":\", which the game's class path cannot hold; "
                                  "choose another directory: {:?}",
                                  abs->string()));
  }
  return *abs;
}

// Tries the platform's roaming folder, then APPDATA, then the home directory. A source that is
// missing or blank is passed over, but once one is found its path is final: if normalizeRoot
// refuses it, that error is returned and the next source is not tried.
core::Result<fs::path> defaultLauncherRoot(bool development) {
  const std::string name(development ? kDevRootDirName : kRootDirName);
  if (auto roaming = platform::KnownFolderPath(platform::KnownFolder::kRoamingAppData); roaming && !roaming->empty()) {
    return normalizeRoot(*roaming / name);
  }
  if (const std::string appdata = Env("APPDATA"); !IsBlank(appdata)) return normalizeRoot(fs::path(appdata) / name);
  auto home = platform::HomeDir();
  if (!home) return core::FailWrap("resolve user home directory", home.error());
  return normalizeRoot(*home / name);
}

// The override names the config file itself, not its directory, and is made absolute; the other
// two branches append the same subdirectory and file name to a per-user folder.
core::Result<fs::path> locationConfigPath() {
  if (const std::string over = Env("TAVROLIN_LOCATION_CONFIG"); !over.empty()) {
    return pathidentity::Absolute(over);
  }
  if (auto local = platform::KnownFolderPath(platform::KnownFolder::kLocalAppData); local && !local->empty()) {
    return *local / "Tavrolin" / "launcher-location.json";
  }
  auto config = platform::UserConfigDir();
  if (!config) return core::FailWrap("resolve user config directory", config.error());
  return *config / "Tavrolin" / "launcher-location.json";
}

core::Result<fs::path> loadConfiguredRoot() {
  const fs::path path = TRY(locationConfigPath());
  // A small file written by the installer: anything larger, or not a regular file, is refused.
  constexpr size_t kMaxLocationConfigBytes = 64 * 1024;
  const std::string text = TRY(core::ReadFile(path, {.max_bytes = kMaxLocationConfigBytes}));
  return decodeLocationConfig(text);
}

core::Result<fs::path> decodeLocationConfig(std::string_view text) {
  // The limit is repeated here because this function also accepts text that did not come through
  // loadConfiguredRoot's bounded read.
  constexpr size_t kMaxLocationConfigBytes = 64 * 1024;
  auto doc = core::ParseJson(text, {.max_bytes = kMaxLocationConfigBytes});
  if (!doc) return core::FailWrap("decode launcher location config", doc.error());
  if (!doc->is_object()) {
    return core::FailWrap("decode launcher location config",
                          core::Error(core::ErrorKind::kInvalidArgument, "json: expected an object"));
  }
  const auto it = doc->find("root");
  // A missing, null or empty root means that nothing was configured, and ResolveLauncherRoot
  // answers that with the default. A root of another type is a damaged config and a different
  // error: {"root": ""} leads to the default, {"root": 5} stops the launcher's lookup.
  if (it == doc->end() || it->is_null()) return core::Fail(kNoConfiguredRoot);
  if (!it->is_string()) {
    return core::FailWrap("decode launcher location config",
                          core::Error(core::ErrorKind::kInvalidArgument, "json: \"root\" is not a string"));
  }
  const std::string root = it->get<std::string>();
  if (root.empty()) return core::Fail(kNoConfiguredRoot);
  return normalizeRoot(root);
}

core::Result<fs::path> ResolveLauncherRoot(bool development) {
  if (const std::string over = Env("TAVROLIN_DATA_ROOT"); !over.empty()) return normalizeRoot(over);
  if (development) return defaultLauncherRoot(true);
  auto configured = loadConfiguredRoot();
  if (configured) return configured;
  // Only a config that is absent or names no root leads to the default. Any other failure, such as
  // a denied read or broken JSON, is returned: falling back would quietly open a different
  // directory from the one recorded.
  if (configured.error().Is(kNoConfiguredRoot) || configured.error().IsErrno(ENOENT)) {
    return defaultLauncherRoot(false);
  }
  return configured;
}

// Creates the directory if needed and proves it writable by creating, writing, closing and
// removing a small file. Permission bits alone would not show a read-only mount or a full disk.
// Directories made here stay in place even when a later step fails.
core::Status ensureWritableRoot(const fs::path& path) {
  if (auto st = core::MakeDirs(path, 0755); !st) return core::FailWrap("create launcher data directory", st.error());
  auto probe = core::CreateTempFile(path, ".tavrolin-write-test-*", 0600);
  if (!probe) return core::FailWrap("launcher data directory is not writable", probe.error());
  core::Fd fd(probe->fd);
  if (auto st = core::WriteAll(fd.get(), "ok"); !st) {
    fd.Reset();
    ::unlink(probe->path.c_str());
    return core::FailWrap("write launcher data directory probe", st.error());
  }
  // Some file systems report a failed write only at close, so the result counts as part of the
  // test. The probe is removed on this path too.
  if (auto st = fd.Close("close"); !st) {
    ::unlink(probe->path.c_str());
    return core::FailWrap("close launcher data directory probe", st.error());
  }
  if (::unlink(probe->path.c_str()) != 0) {
    return core::Fail(core::Error::FromErrno("remove launcher data directory probe", errno));
  }
  return core::Ok();
}

core::Result<fs::path> ValidateLauncherRoot(const fs::path& root) {
  const fs::path normalized = TRY(normalizeRoot(root));
  RETURN_IF_ERROR(ensureWritableRoot(normalized));
  return normalized;
}

// A separate check, since normalizeRoot accepts "%": a root already configured with one still
// resolves, while a newly selected directory is refused.
core::Status refusePercentInRoot(const fs::path& root) {
  if (root.native().find('%') != std::string::npos) {
    return core::Fail(core::ErrorKind::kInvalidArgument, std::string(kPercentInRootError));
  }
  return core::Ok();
}

core::Result<fs::path> SuggestedRootForSelectedDirectory(const fs::path& directory) {
  const fs::path dir = TRY(normalizeRoot(directory));
  RETURN_IF_ERROR(refusePercentInRoot(dir));
  // A selected directory that already bears the root's name is taken as it is, so choosing an
  // existing root again does not nest a second one inside it. Any other choice gets the name
  // appended, and the longer path is normalized again.
  if (Lower(dir.filename().string()) == kRootDirName) return dir;
  return normalizeRoot(dir / std::string(kRootDirName));
}

core::Result<fs::path> SaveLauncherRoot(const fs::path& root) {
  // Validated before anything is written, so a directory that fails the write test leaves the
  // previous config untouched. What is stored is the absolute form, which does not depend on the
  // working directory of a later start.
  const fs::path normalized = TRY(ValidateLauncherRoot(root));
  const fs::path config = TRY(locationConfigPath());
  if (auto st = core::MakeDirs(config.parent_path(), 0700); !st) {
    return core::FailWrap("create launcher location config directory", st.error());
  }
  core::Json doc;
  doc["root"] = normalized.string();
  const std::string text = core::DumpIndented(doc);
  // A fresh temporary name in the directory (never followed through a link), synced, renamed over
  // the config and the directory synced: the config is the old one or the new one, never torn.
  if (auto st = core::WriteFileAtomic(config, text,
                                      {.temp_pattern = config.filename().string() + ".*.tmp", .mode = 0600,
                                       .create_parents = false});
      !st) {
    return core::FailWrap("write launcher location config", st.error());
  }
  return normalized;
}

}  // namespace install
