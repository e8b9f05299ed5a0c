#include "core/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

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

const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string JsonKind(const Json& value) {
  if (value.is_number()) return "number";
  if (value.is_boolean()) return "bool";
  return value.type_name();  // "string", "array", "object", "null"
}

Error FieldTypeError(std::string_view key, const Json& value, std::string_view type) {
  return Error(ErrorKind::kInvalidArgument,
               fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", JsonKind(value), key, type));
}

Status ReadString(const Json& object, std::string_view key, std::string& out) {
  const Json* v = Member(object, key);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(FieldTypeError(key, *v, "string"));
  out = v->get<std::string>();
  return Ok();
}

Status ReadBool(const Json& object, std::string_view key, bool& out) {
  const Json* v = Member(object, key);
  if (!v) return Ok();
  if (!v->is_boolean()) return Fail(FieldTypeError(key, *v, "bool"));
  out = v->get<bool>();
  return Ok();
}

Status ReadInt64(const Json& object, std::string_view key, int64_t& out) {
  const Json* v = Member(object, key);
  if (!v) return Ok();
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return Fail(FieldTypeError(key, *v, "int64"));
    out = int64_t(u);
    return Ok();
  }
  if (!v->is_number_integer()) return Fail(FieldTypeError(key, *v, "int64"));
  out = v->get<int64_t>();
  return Ok();
}

Status ReadUint64(const Json& object, std::string_view key, uint64_t& out) {
  const Json* v = Member(object, key);
  if (!v) return Ok();
  if (!v->is_number_unsigned()) return Fail(FieldTypeError(key, *v, "uint64"));
  out = v->get<uint64_t>();
  return Ok();
}

Status ReadStrings(const Json& object, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Member(object, key);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(FieldTypeError(key, *v, "[]string"));
  out.clear();
  for (const auto& item : *v) {
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      return Fail(FieldTypeError(key, item, "string"));
    }
  }
  return Ok();
}

}  // namespace core
