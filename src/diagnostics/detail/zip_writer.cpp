/*
 * Builds a ZIP in a libzip memory buffer and hands it back as one string. Create opens an archive
 * over the buffer, Add queues entries that only point at strings held in data_, and Finish makes
 * libzip read and compress them, then copies the buffer out. The strings therefore have to stay in
 * place until the archive is closed. After Finish, whether it worked or not, further calls return
 * kClosed.
 */
#include "diagnostics/detail/zip_writer.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

namespace diagnostics::detail {
namespace {

constexpr zip_uint16_t kExtendedTimestampId = 0x5455;
// Flags byte "modification time present", then the time as a little-endian Unix time: 0.
constexpr zip_uint8_t kExtendedTimestampEpoch[] = {0x01, 0x00, 0x00, 0x00, 0x00};
// DOS date 1980-01-01 (year offset 0, month 1, day 1) and time 00:00:00.
constexpr zip_uint16_t kDosDate = (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint32_t kUnixMode = S_IFREG | 0600;

core::Error ZipError(zip_error_t* error) { return core::Error(zip_error_strerror(error)); }

}  // namespace

core::Result<ZipWriter> ZipWriter::Create() {
  ZipWriter w;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) {
    // Wrapped before zip_error_fini, which frees the text zip_error_strerror returned.
    auto e = core::Error::Wrap("create zip buffer", ZipError(&error));
    zip_error_fini(&error);
    return core::Fail(std::move(e));
  }
  w.buffer_.reset(buffer);
  zip_source_keep(buffer);  // one reference for the archive, one for reading the bytes back
  zip_t* zip = zip_open_from_source(buffer, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) {
    zip_source_free(buffer);  // the archive's reference
    auto e = core::Error::Wrap("open zip writer", ZipError(&error));
    zip_error_fini(&error);
    return core::Fail(std::move(e));
  }
  zip_error_fini(&error);
  w.zip_.reset(zip);
  return w;
}

core::Status ZipWriter::Add(std::string_view name, std::string data) {
  if (!zip_) return core::Fail(core::ErrorKind::kClosed, "zip writer is closed");
  std::string entry(name);
  std::replace(entry.begin(), entry.end(), '\\', '/');
  zip_t* zip = zip_.get();
  auto fail = [&](std::string_view step) {
    return core::FailWrap(fmt::format("{} of zip entry {}", step, entry), ZipError(zip_get_error(zip)));
  };

  const std::string& bytes = data_.emplace_back(std::move(data));
  // The last argument 0 leaves the bytes in our hands: libzip neither copies nor frees them. Even
  // a short string stored inside its own object keeps its address, as a deque does not relocate
  // elements on emplace_back.
  zip_source_t* source = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
  if (source == nullptr) return fail("create source");
  const zip_int64_t index = zip_file_add(zip, entry.c_str(), source, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    // The archive takes over the source only when the add succeeds; after a failure it is still
    // ours to free.
    zip_source_free(source);
    return fail("add");
  }
  const auto i = zip_uint64_t(index);
  if (zip_set_file_compression(zip, i, ZIP_CM_DEFLATE, 0) != 0) return fail("set compression");
  if (zip_file_set_dostime(zip, i, kDosTime, kDosDate, 0) != 0) return fail("set time");
  // Set in both the local and the central header, so readers of either see the same time.
  if (zip_file_extra_field_set(zip, i, kExtendedTimestampId, ZIP_EXTRA_FIELD_NEW, kExtendedTimestampEpoch,
                               sizeof kExtendedTimestampEpoch, ZIP_FL_LOCAL | ZIP_FL_CENTRAL) != 0) {
    return fail("set timestamp");
  }
  // The Unix mode sits in the upper 16 bits of the attributes: octal 100600 is 0x8180, which gives
  // 0x81800000.
  if (zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX, kUnixMode << 16) != 0) return fail("set mode");
  return core::Ok();
}

core::Result<std::string> ZipWriter::Finish() {
  if (!zip_) return core::Fail(core::ErrorKind::kClosed, "zip writer is closed");
  // A successful zip_close frees the handle, so the smart pointer must give it up first. A failed
  // one leaves it allocated, hence the discard, after the error text has been read from it.
  zip_t* zip = zip_.release();
  if (zip_close(zip) != 0) {
    auto e = ZipError(zip_get_error(zip));
    zip_discard(zip);
    return core::Fail(std::move(e));
  }
  zip_source_t* buffer = buffer_.get();
  if (zip_source_open(buffer) != 0) return core::FailWrap("open zip buffer", ZipError(zip_source_error(buffer)));
  std::string out;
  char chunk[65536];
  for (;;) {
    const zip_int64_t n = zip_source_read(buffer, chunk, sizeof chunk);
    if (n < 0) {
      auto e = core::Error::Wrap("read zip buffer", ZipError(zip_source_error(buffer)));
      zip_source_close(buffer);
      return core::Fail(std::move(e));
    }
    if (n == 0) break;
    out.append(chunk, size_t(n));
  }
  zip_source_close(buffer);
  data_.clear();
  return out;
}

}  // namespace diagnostics::detail
