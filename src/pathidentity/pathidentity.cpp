/*
 * Compares paths and rewrites their spelling. Same asks the file system first and falls back on
 * comparing text, passing both sides through Absolute. Absolute cleans the spelling alone, so
 * symbolic links stay unresolved. StripExtendedLengthPrefix stands apart and touches no file.
 */
#include "pathidentity/pathidentity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pathidentity {
namespace fs = std::filesystem;

namespace {
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}
}  // namespace

core::Result<fs::path> Absolute(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return core::Fail(core::Error::FromErrno("resolve absolute path " + path.string(), ec.value()));
  fs::path clean = abs.lexically_normal();
  // Normalizing keeps one trailing slash, so "/a/b/" still has to become "/a/b"; the size check
  // leaves the root "/" whole.
  std::string s = clean.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

bool Same(const fs::path& a, const fs::path& b) {
  if (a.empty() || b.empty()) return false;
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  }
  auto aa = Absolute(a);
  auto ab = Absolute(b);
  if (!aa || !ab) return false;
  return *aa == *ab;
}

std::string StripExtendedLengthPrefix(std::string_view path) {
  // Tested before the shorter prefix it begins with: \\?\UNC\srv\share loses 8 characters and
  // becomes \\srv\share.
  if (StartsWithNoCase(path, "\\\\?\\UNC\\")) return "\\\\" + std::string(path.substr(8));
  if (StartsWithNoCase(path, "\\\\?\\")) return std::string(path.substr(4));
  if (StartsWithNoCase(path, "\\??\\")) return std::string(path.substr(4));
  return std::string(path);
}

}  // namespace pathidentity
