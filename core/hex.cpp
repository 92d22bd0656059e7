/*
 * Converts bytes to lowercase hexadecimal and back. Both encoders go through AppendHex, while
 * decoding checks the length first and then each pair of digits.
 */
#include "core/hex.h"

namespace core {

void AppendHex(std::string& out, std::span<const uint8_t> bytes) {
  static const char kHex[] = "0123456789abcdef";
  for (uint8_t b : bytes) {
    // High half first: 0xAF gives 'a' (10), then 'f' (15).
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string s;
  s.reserve(bytes.size() * 2);
  AppendHex(s, bytes);
  return s;
}

std::string HexEncode(std::string_view bytes) {
  return HexEncode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Fail(New("encoding/hex: odd length hex string"));
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigitValue(text[2 * i]), lo = HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail(New("encoding/hex: invalid byte in hex string"));
    // The shift binds tighter than the or: "4f" gives 4 * 16 + 15 = 79.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace core
