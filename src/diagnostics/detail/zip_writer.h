// A ZIP archive assembled in memory with libzip. Entries are Deflate-compressed, carry the Unix
// permission bits 0600 and a fixed time (1970-01-01 00:00:00 UTC in the extended-timestamp field;
// the DOS fields, which cannot go below 1980, hold 1980-01-01 00:00:00), so the same contents
// always give the same entry headers whatever the source files' own times.
#pragma once

#include <zip.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace diagnostics::detail {

class ZipWriter {
 public:
  static core::Result<ZipWriter> Create();

  // Adds an entry; "\" in the name becomes "/". The data is kept until Finish.
  core::Status Add(std::string_view name, std::string data);
  // Writes the central directory and returns the archive's bytes. The writer is spent afterwards.
  core::Result<std::string> Finish();

 private:
  struct SourceFree {
    void operator()(zip_source_t* s) const { zip_source_free(s); }
  };
  struct Discard {
    void operator()(zip_t* z) const { zip_discard(z); }
  };

  ZipWriter() = default;

  // Declared first so that it outlives the sources that point into it; a deque never moves its
  // elements, not even when the deque itself is moved.
  std::deque<std::string> data_;
  std::unique_ptr<zip_source_t, SourceFree> buffer_;  // the archive's bytes, kept past zip_close
  std::unique_ptr<zip_t, Discard> zip_;
};

}  // namespace diagnostics::detail
