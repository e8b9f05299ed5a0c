// JSON on nlohmann's ordered_json: members keep their order, output uses two-space indentation
// (the launcher's files), and strict decoding rejects members a format does not know.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace core {

using Json = nlohmann::ordered_json;

// Bounds for text from outside the launcher. Every document the launcher reads nests far less
// than 64 levels; the depth bound keeps the recursive copies and dumps of the library safe.
inline constexpr size_t kJsonDefaultMaxBytes = 16u << 20;
inline constexpr int kJsonMaxDepth = 64;
struct JsonLimits {
  size_t max_bytes = kJsonDefaultMaxBytes;
  int max_depth = kJsonMaxDepth;
};

// The one way untrusted text becomes JSON: size and depth are checked before the parser runs and
// every failure of the library (syntax, a number out of range, memory) comes back as an error.
Result<Json> ParseJson(std::string_view text, const JsonLimits& limits = {});
// The deepest nesting of arrays and objects in text, counting only brackets outside strings;
// stops counting once `stop_above` is passed.
int JsonNestingDepth(std::string_view text, int stop_above = INT32_MAX);
// Two-space indentation, no trailing line feed, UTF-8 kept as is.
std::string DumpIndented(const Json& value);
// Compact single-line form (request bodies).
std::string DumpCompact(const Json& value);

// Fails with `json: unknown field "name"` for the first member not in `known`.
Status RejectUnknownKeys(const Json& object, std::initializer_list<std::string_view> known);

// Typed member reading for the launcher's own files. An absent or null member leaves `out` as it
// is; a member of another type fails with
// `json: cannot unmarshal <kind> into field "<key>" of type <type>`.
const Json* Member(const Json& object, std::string_view key);  // nullptr when absent, null or not an object
Json* Member(Json& object, std::string_view key);              // the same, for a document the caller owns
std::string JsonKind(const Json& value);                        // "number", "string", "bool", "array", …
Error FieldTypeError(std::string_view key, const Json& value, std::string_view type);
Status ReadString(const Json& object, std::string_view key, std::string& out);
// The same, moving the string out of a document the caller owns and no longer needs.
Status TakeString(Json& object, std::string_view key, std::string& out);
Status ReadBool(const Json& object, std::string_view key, bool& out);
Status ReadInt64(const Json& object, std::string_view key, int64_t& out);
Status ReadUint64(const Json& object, std::string_view key, uint64_t& out);
Status ReadStrings(const Json& object, std::string_view key, std::vector<std::string>& out);

// The value as an integer of type T: nothing for booleans, fractions, floats and integers that do
// not fit T (never wrapped or truncated).
template <typename T>
std::optional<T> IntegerAs(const Json& value) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<T>::max())) return std::nullopt;
    return T(u);
  }
  if (value.is_number_integer()) {
    const int64_t i = value.get<int64_t>();
    if (!std::in_range<T>(i)) return std::nullopt;
    return T(i);
  }
  return std::nullopt;
}

}  // namespace core
