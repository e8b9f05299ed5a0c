/*
 * Fetches an artifact over HTTP and puts it at its destination only if its size and SHA-256 match
 * the expected values. The arguments are checked before any request is made. The header handler
 * then screens the response and creates a temporary file, and the body handler hashes and writes
 * each block into it. After the transfer come the size check, the digest check, the sync and the
 * rename, in that order, so a failure before the rename leaves an existing destination untouched.
 */
#include "verifieddownload/verifieddownload.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <limits>
#include <optional>

#include "core/cancel.h"
#include "core/encoding.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "core/sha256.h"

namespace verifieddownload {
namespace {

// Returned by the body sink once expected size + 1 bytes are in: ends the transfer without error.
constexpr core::Sentinel kLimitReached{"download limit reached", core::ErrorKind::kOther};

// Accepts only a whole, non-negative decimal number: "120" gives 120, while "", "-1", "12a" and
// "+5" give nullopt. The caller then skips the early length check and relies on the final byte
// count.
std::optional<int64_t> ParseLength(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

// The temporary file: deleted on every way out unless it was committed.
struct TempFile {
  core::Fd fd;
  std::filesystem::path path;
  bool committed = false;
  // An empty path means that no file was created yet, so there is nothing to unlink.
  ~TempFile() {
    fd.Reset();
    if (!path.empty() && !committed) ::unlink(path.c_str());
  }
};

}  // namespace

DownloadResult Download(std::stop_token stop, const http::Client* client, std::string_view url,
                        const std::filesystem::path& destination, std::string_view expected_sha256,
                        int64_t expected_size, const ProgressSink& progress) {
  auto fail = [](int64_t written, core::Error e) { return DownloadResult{written, core::Fail(std::move(e))}; };
  // The maximum is refused because the limit below adds 1 and would overflow.
  if (expected_size < 0 || expected_size == std::numeric_limits<int64_t>::max()) {
    return fail(0, core::Error(core::ErrorKind::kInvalidArgument,
                               fmt::format("invalid expected download size: {}", expected_size)));
  }
  if (expected_sha256.size() != 64) {
    return fail(0, core::Error(core::ErrorKind::kInvalidArgument, "invalid expected SHA-256 length"));
  }
  auto want_digest = core::HexDecode(expected_sha256);
  if (!want_digest) {
    return fail(0, core::Error::Wrap("invalid expected SHA-256", want_digest.error(), core::ErrorKind::kInvalidArgument));
  }
  if (stop.stop_requested()) return fail(0, core::Cancelled());

  static const http::Client default_client;
  if (client == nullptr) client = &default_client;

  // The one extra byte tells an oversized body from an exact one without reading the rest. With an
  // expected size of 10 the limit is 11: two blocks of 8 bytes are taken as 8 and 3, and the size
  // check then sees 11 instead of 10.
  const int64_t limit = expected_size + 1;
  TempFile temp;
  core::Sha256 hasher;
  int64_t written = 0;

  http::StreamHandlers handlers;
  handlers.on_headers = [&](int status, const http::Headers& headers) -> core::Status {
    if (status != 200) {
      return core::Fail(core::ErrorKind::kProtocol, fmt::format("artifact download returned HTTP {}", status));
    }
    // A transparently decoded body has another length than the one stated on the wire.
    const std::string encoding = headers.Get("content-encoding");
    if (headers.Has("content-length") && (encoding.empty() || encoding == "identity")) {
      if (auto stated = ParseLength(headers.Get("content-length")); stated && *stated != expected_size) {
        return core::Fail(core::ErrorKind::kIntegrity,
                          fmt::format("artifact length mismatch: got {}, expected {}", *stated, expected_size));
      }
    }
    std::filesystem::path dir = destination.parent_path();
    // A bare file name such as "a.bin" has no parent path and belongs in the current directory.
    if (dir.empty()) dir = ".";
    RETURN_IF_ERROR(core::MakeDirs(dir));
    // Created beside the destination so that the final rename stays within one directory and can
    // replace the file atomically.
    auto created = TRY(core::CreateTempFile(dir, kTempPattern, 0644));
    temp.fd = core::Fd(created.fd);
    temp.path = std::move(created.path);
    return core::Ok();
  };
  handlers.on_body = [&](std::string_view block) -> core::Status {
    // Cannot go negative, because the handler ends the transfer as soon as written reaches the
    // limit.
    const auto room = size_t(limit - written);
    if (block.size() > room) block = block.substr(0, room);
    // The callback sees bytes that are not verified yet and may still be discarded.
    if (progress) progress(block);
    hasher.Update(block);
    if (auto st = core::WriteAll(temp.fd.get(), block); !st) {
      return core::Fail(core::Error::Wrap("write " + temp.path.string(), st.error()));
    }
    written += int64_t(block.size());
    if (written >= limit) return core::Fail(kLimitReached);
    return core::Ok();
  };

  http::Request request;
  request.url = std::string(url);
  auto response = client->Stream(request, handlers, stop);
  // Reaching the limit is let through here so that the size check below reports it as a mismatch.
  if (!response && !response.error().Is(kLimitReached)) {
    // Without a temporary file the failure came before the body was accepted, so the error, such
    // as a wrong status, is returned as it is.
    if (!temp.fd) return fail(0, std::move(response).error());
    return fail(written, core::Error::Wrap("artifact download incomplete", std::move(response).error()));
  }
  if (stop.stop_requested()) return fail(written, core::Cancelled());
  if (written != expected_size) {
    return fail(written, core::Error(core::ErrorKind::kIntegrity,
                                     fmt::format("artifact size mismatch: got {}, expected {}", written, expected_size)));
  }
  if (!core::ConstantTimeEqual(hasher.Digest(), *want_digest)) {
    return fail(written, core::Error(core::ErrorKind::kIntegrity, "artifact SHA-256 mismatch"));
  }
  // Flushed before the rename so that the final name does not appear ahead of the data it stands
  // for.
  if (::fsync(temp.fd.get()) != 0) {
    return fail(written, core::Error::Wrap("sync verified artifact", core::Error::FromErrno("fsync", errno)));
  }
  if (auto st = temp.fd.Close(); !st) return fail(written, core::Error::Wrap("close verified artifact", st.error()));
  if (stop.stop_requested()) return fail(written, core::Cancelled());
  if (::rename(temp.path.c_str(), destination.c_str()) != 0) {
    return fail(written, core::Error::Wrap("commit verified artifact",
                                           core::Error::FromErrno("rename " + temp.path.string() + " " +
                                                                      destination.string(),
                                                                  errno)));
  }
  // Set only after the rename succeeded; on a failed rename the destructor still removes the
  // temporary file.
  temp.committed = true;
  return {written, core::Ok()};
}

}  // namespace verifieddownload
