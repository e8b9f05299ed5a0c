#include "core/json.h"

#include <fmt/format.h>

#include <algorithm>

namespace core {

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    return Fail(ErrorKind::kInvalidArgument, e.what());
  }
}

std::string DumpIndented(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string DumpCompact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Status RejectUnknownKeys(const Json& object, std::initializer_list<std::string_view> known) {
  if (!object.is_object()) return Fail(ErrorKind::kInvalidArgument, "json: expected an object");
  for (const auto& [key, _] : object.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return Fail(ErrorKind::kInvalidArgument, fmt::format("json: unknown field \"{}\"", key));
    }
  }
  return Ok();
}

}  // namespace core
