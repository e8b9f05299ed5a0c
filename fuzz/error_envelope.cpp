/*
 * Fuzzes the decoding of error responses: the first input byte picks the status, the rest becomes
 * the body, and the run traps when the decoded error has no text.
 */
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api/api.h"

namespace {

class Bytes final : public api::Body {
 public:
  explicit Bytes(std::string data) : data_(std::move(data)) {}
  core::Result<size_t> Read(std::string& out, size_t max) override {
    const size_t n = std::min(max, data_.size() - pos_);
    out.append(data_, pos_, n);
    pos_ += n;
    return n;
  }
  core::Status Close() override { return core::Ok(); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  api::Response response;
  // Stays within 400..599: byte 0 gives 400, 199 gives 599 and 200 gives 400 again.
  response.status = 400 + data[0] % 200;
  response.body = std::make_unique<Bytes>(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  const api::APIError e = api::DecodeAPIError(&response);
  if (e.Error().empty()) __builtin_trap();
  (void)e.ToError();
  return 0;
}
