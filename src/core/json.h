// JSON on nlohmann's ordered_json: members keep their order, output uses two-space indentation
// (the launcher's files), and strict decoding rejects members a format does not know.
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace core {

using Json = nlohmann::ordered_json;

Result<Json> ParseJson(std::string_view text);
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
std::string JsonKind(const Json& value);                        // "number", "string", "bool", "array", …
Error FieldTypeError(std::string_view key, const Json& value, std::string_view type);
Status ReadString(const Json& object, std::string_view key, std::string& out);
Status ReadBool(const Json& object, std::string_view key, bool& out);
Status ReadInt64(const Json& object, std::string_view key, int64_t& out);
Status ReadUint64(const Json& object, std::string_view key, uint64_t& out);
Status ReadStrings(const Json& object, std::string_view key, std::vector<std::string>& out);

}  // namespace core
