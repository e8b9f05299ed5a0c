/*
 * Stateless conversions between raw bytes and their text forms (hex, base64 and URL query text),
 * with a UTF-8 check and a comparison for secret values. Encoders accept any bytes. Decoders are
 * strict: malformed input gives an error or nullopt, never a partial result. QueryValue builds on
 * QueryUnescape and skips the pairs that it rejects.
 */
#include "core/encoding.h"

#include <openssl/crypto.h>

#include <array>

namespace core {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns -1 for anything that is not a hex digit, which callers must test before shifting or
// combining the value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsURL(Base64 v) { return v == Base64::kURL || v == Base64::kURLRaw; }
bool IsPadded(Base64 v) { return v == Base64::kStd || v == Base64::kURL; }

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a plain char of 0x80 or more could be negative and index outside
  // kHex. Byte 0xAF gives "af".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

// Accepts both letter cases, so "4F" and "4f" both give byte 79. Empty text decodes to empty
// bytes.
Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Fail(ErrorKind::kInvalidArgument, "hex text has odd length");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]);
    const int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return Fail(ErrorKind::kInvalidArgument, "invalid hex digit");
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::string Base64Encode(std::string_view bytes, Base64 variant) {
  const std::string_view alphabet = IsURL(variant) ? kURLAlphabet : kStdAlphabet;
  std::string out;
  // Rounds up to whole groups of four characters, which is exact with padding and slightly too
  // much without.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                       uint32_t(uint8_t(bytes[i + 2]));
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const size_t rest = bytes.size() - i;
  // One left-over byte needs two characters and two bytes need three, the missing low bits being
  // zero. "M" gives "TQ==" and "Ma" gives "TWE="; the unpadded variants stop before the "=".
  if (rest > 0) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
    if (IsPadded(variant)) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64 variant) {
  const std::string_view alphabet = IsURL(variant) ? kURLAlphabet : kStdAlphabet;
  std::array<int, 256> table;
  table.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) table[uint8_t(alphabet[i])] = int(i);

  // At most two "=" are stripped. One that remains, as in "A===", is not in the table and fails in
  // the loop below, as does any "=" given to an unpadded variant.
  if (IsPadded(variant)) {
    if (text.size() % 4 != 0) return Fail(ErrorKind::kInvalidArgument, "illegal base64 data: bad length");
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  } else if (text.size() % 4 == 1) {
    return Fail(ErrorKind::kInvalidArgument, "illegal base64 data: bad length");
  }
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int v = table[uint8_t(text[i])];
    if (v < 0) return Fail(ErrorKind::kInvalidArgument, "illegal base64 data at input byte " + std::to_string(i));
    // acc is never cleared: bits already written out drop off the top or are masked away. At most
    // 12 bits are pending at a time, so 32 are ample.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Left-over bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Fail(ErrorKind::kInvalidArgument, "illegal base64 data: non-zero trailing bits");
  }
  return out;
}

// CRYPTO_memcmp takes one length for both inputs, hence the size test first. Its running time
// doesn't depend on where the bytes differ, which == doesn't promise.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string QueryEscape(std::string_view text) {
  constexpr std::string_view kUpperHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: 0xC3 0xA9 gives
  // "%C3%A9". A literal "+" becomes "%2B", which keeps it distinct from an escaped space.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
  return out;
}

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must exist: "%4" at the end of the text fails, while "%41" gives "A".
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexDigitValue(s[i + 1]);
      const int lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Returns the first pair whose name matches after unescaping; in "n=%zz&n=2" the broken pair is
// passed over and n is "2". An absent name and an empty value both return "", so callers can't
// tell them apart. A leading "?" is not removed and would become part of the first name.
std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    // Only the first "=" separates, so "a=b=c" gives "b=c". A name without "=" has an empty value.
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    return *value;
  }
  return "";
}

bool IsValidUTF8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end is invalid
    // and nothing past the end is touched.
    if (i + len > bytes.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point allowed for each sequence length, indexed by that length. It refuses
    // overlong forms: 0xC0 0x80 decodes to 0, below the 0x80 needed for two bytes. The next line
    // also refuses surrogates and values above 0x10FFFF.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace core
