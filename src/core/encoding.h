// Hexadecimal and base64 (standard and URL-safe alphabets, with or without padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

std::string HexEncode(std::string_view bytes);  // lower-case
Result<std::string> HexDecode(std::string_view hex);  // either case

enum class Base64 { kStd, kStdRaw, kURL, kURLRaw };  // *Raw: no padding
std::string Base64Encode(std::string_view bytes, Base64 variant = Base64::kStd);
// Decoding is strict for the chosen alphabet; padding must match the variant.
Result<std::string> Base64Decode(std::string_view text, Base64 variant = Base64::kStd);

// A query component as browsers send it: unreserved characters kept, a blank as "+", the rest
// as %XX.
std::string QueryEscape(std::string_view text);
// Percent-decoding of a query component ("+" is a blank); nullopt on a broken escape.
std::optional<std::string> QueryUnescape(std::string_view text);
// The decoded first value of a query parameter ("" when absent); pairs that cannot be decoded, or
// hold a ";", are skipped.
std::string QueryValue(std::string_view query, std::string_view name);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUTF8(std::string_view bytes);

// Compares two byte strings in time independent of where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace core
