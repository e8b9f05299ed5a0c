/*
 * Turns text into Json values and back, and reads typed members out of objects. ParseJson bounds
 * size and nesting before the library's parser runs and turns its exceptions into errors. The
 * typed readers look a member up through Member, check its type and report a mismatch through
 * FieldTypeError. An absent or null member is a success that leaves out unchanged, so callers set
 * their defaults beforehand.
 */
#include "core/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace core {

// Works in one pass without recursion and does not validate: kinds of brackets are not matched up.
// The text {"a":[1,"]"]} gives 2, as the bracket inside the string is skipped.
int JsonNestingDepth(std::string_view text, int stop_above) {
  int depth = 0, deepest = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    switch (*p++) {
      case '"':
        // Jump to the closing quote: one preceded by an even number of backslashes.
        for (;;) {
          const auto* quote = static_cast<const char*>(std::memchr(p, '"', size_t(end - p)));
          if (quote == nullptr) return deepest;  // unterminated: the parser reports it
          size_t backslashes = 0;
          // In \" the single backslash escapes the quote and the search goes on; in \\" the two
          // form an escaped backslash and the quote closes the string.
          for (const char* b = quote; b > p && b[-1] == '\\'; --b) ++backslashes;
          p = quote + 1;
          if (backslashes % 2 == 0) break;
        }
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          // With a limit of 64 the scan ends at 65, which is enough for the comparison in
          // ParseJson.
          if (deepest > stop_above) return deepest;
        }
        break;
      case ']':
      case '}':
        // A stray closing bracket must not push depth below 0, or later opening ones would be
        // undercounted.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

Result<Json> ParseJson(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes) {
    return Fail(ErrorKind::kInvalidArgument,
                fmt::format("json: document of {} bytes exceeds the limit of {} bytes", text.size(), limits.max_bytes));
  }
  if (JsonNestingDepth(text, limits.max_depth) > limits.max_depth) {
    return Fail(ErrorKind::kInvalidArgument,
                fmt::format("json: nesting exceeds the limit of {} levels", limits.max_depth));
  }
  // Json::exception and std::bad_alloc both derive from std::exception, so the general handler has
  // to come last.
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // Syntax errors, numbers out of range ("1e400") and invalid UTF-8 alike.
    return Fail(ErrorKind::kInvalidArgument, e.what());
  } catch (const std::bad_alloc&) {
    return Fail(ErrorKind::kInvalidArgument, "json: out of memory while parsing");
  } catch (const std::exception& e) {
    return Fail(ErrorKind::kInvalidArgument, fmt::format("json: {}", e.what()));
  }
}

std::string DumpIndented(const Json& value) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the library's default would throw.
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string DumpCompact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Checks only the object's own members; nested objects need their own call.
Status RejectUnknownKeys(const Json& object, std::initializer_list<std::string_view> known) {
  if (!object.is_object()) return Fail(ErrorKind::kInvalidArgument, "json: expected an object");
  for (const auto& [key, _] : object.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return Fail(ErrorKind::kInvalidArgument, fmt::format("json: unknown field \"{}\"", key));
    }
  }
  return Ok();
}

// The result points into object and can dangle once members are added or removed.
const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Json* Member(Json& object, std::string_view key) {
  // as_const selects the const overload; without it this function would call itself endlessly. The
  // cast is valid because object arrived as non-const.
  return const_cast<Json*>(Member(std::as_const(object), key));
}

std::string JsonKind(const Json& value) {
  if (value.is_number()) return "number";
  // The library's own name for this type is "boolean".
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

Status TakeString(Json& object, std::string_view key, std::string& out) {
  Json* v = Member(object, key);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(FieldTypeError(key, *v, "string"));
  // get_ref throws on another type, so the check above must come first. The member stays in the
  // object as a string with unspecified content.
  out = std::move(v->get_ref<std::string&>());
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
  // IntegerAs refuses 1.5, 1.0 and 9223372036854775808 alike, so out never gets a rounded or
  // wrapped value.
  const auto i = IntegerAs<int64_t>(*v);
  if (!i) return Fail(FieldTypeError(key, *v, "int64"));
  out = *i;
  return Ok();
}

Status ReadUint64(const Json& object, std::string_view key, uint64_t& out) {
  const Json* v = Member(object, key);
  if (!v) return Ok();
  const auto u = IntegerAs<uint64_t>(*v);
  if (!u) return Fail(FieldTypeError(key, *v, "uint64"));
  out = *u;
  return Ok();
}

Status ReadStrings(const Json& object, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Member(object, key);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(FieldTypeError(key, *v, "[]string"));
  // Cleared only once the value is known to be an array. From ["a",null,"b"] come "a", "" and "b";
  // an item of another type fails with the earlier ones already in out.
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
