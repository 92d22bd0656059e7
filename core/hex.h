#pragma once
// Hexadecimal text: bytes written as lowercase digits, digits of either letter case read back,
// and the value of one digit for callers that parse hex themselves (percent escapes, quantities).
//
// Thread safety: pure functions.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace core {

// The value (0..15) of the hexadecimal digit `c` in either letter case; -1 when `c` is not one.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lowercase hexadecimal of `bytes`, two digits per byte.
std::string HexEncode(std::span<const uint8_t> bytes);
std::string HexEncode(std::string_view bytes);
// Appends without an intermediate string.
void AppendHex(std::string& out, std::span<const uint8_t> bytes);

// Decodes hexadecimal text of even length (either letter case). Errors name the bad input shape.
Result<std::vector<uint8_t>> HexDecode(std::string_view text);

}  // namespace core
