/*
 * Creates a folder, then opens it on the desktop unless the creation failed.
 */
#include "folder/folder.h"

#include "core/fileio.h"
#include "platform/platform.h"

namespace folder {

core::Status Open(const std::filesystem::path& path) {
  RETURN_IF_ERROR(core::MakeDirs(path, 0755));
  return platform::OpenWithDesktop(path.string());
}

}  // namespace folder
