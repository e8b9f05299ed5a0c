/*
 * Builds the path of the canonical launcher executable and that of the running one, and compares a
 * given executable with the former.
 */
#include "install/canonical.h"

#include "pathidentity/pathidentity.h"
#include "platform/platform.h"

namespace install {
namespace fs = std::filesystem;

core::Result<fs::path> targetExecutablePath(const fs::path& root) {
  // Joined to an empty root, the name would be a relative path and would depend on the working
  // directory.
  if (root.empty()) return core::Fail(core::ErrorKind::kInvalidArgument, "abs target exe: launcher root is empty");
  auto abs = pathidentity::Absolute(root / std::string(kCanonicalExecutableName));
  if (!abs) return core::FailWrap("abs target exe", abs.error());
  return *abs;
}

core::Result<fs::path> currentExecutablePath() {
  auto exe = platform::ExecutablePath();
  if (!exe) return core::FailWrap("resolve current exe", exe.error());
  auto abs = pathidentity::Absolute(*exe);
  if (!abs) return core::FailWrap("abs current exe", abs.error());
  return *abs;
}

core::Result<bool> IsCanonical(const fs::path& root, const fs::path& executable) {
  const fs::path target = TRY(targetExecutablePath(root));
  return pathidentity::Same(executable, target);
}

}  // namespace install
