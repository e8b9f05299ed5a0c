// Builds zip archives for tests with libzip, with Unix modes, directories and symbolic links.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

struct ZipEntry {
  std::string name;
  std::string content;  // the target for a link
  unsigned mode = 0644;  // permission bits; S_IFLNK / S_IFDIR may be or-ed in
};

inline void WriteZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    zip_int64_t idx;
    if ((e.mode & S_IFMT) == S_IFDIR) {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The buffer must live until zip_close: libzip copies it when freep is set.
      char* copy = static_cast<char*>(::malloc(e.content.size() + 1));
      memcpy(copy, e.content.data(), e.content.size());
      zip_source_t* src = zip_source_buffer(z, copy, e.content.size(), 1);
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    }
    if (idx < 0) throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(z));
    unsigned mode = e.mode;
    if ((mode & S_IFMT) == 0) mode |= S_IFREG;
    zip_file_set_external_attributes(z, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, zip_uint32_t(mode) << 16);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

}  // namespace testsupport
