// JSON on nlohmann's ordered_json: members keep their order, output uses two-space indentation
// (the launcher's files), and strict decoding rejects members a format does not know.
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <string_view>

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

}  // namespace core
