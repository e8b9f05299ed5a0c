// SHA-256 of bytes and files (OpenSSL), streaming.
#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(std::string_view bytes);
  std::string Digest();     // 32 raw bytes; the hasher is finished afterwards
  std::string HexDigest();  // 64 lower-case hex digits

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string Sha256Hex(std::string_view bytes);
std::string Sha256Raw(std::string_view bytes);

struct FileDigest {
  std::string hex;
  uint64_t size = 0;
};
// Streams the file through SHA-256; checks the token between blocks.
Result<FileDigest> Sha256File(const std::filesystem::path& path, std::stop_token token = {});

}  // namespace core
