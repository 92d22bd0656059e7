/*
 * Parses hex quantities into a uint64_t or a BigInt, and quotes an offending byte for the error
 * text. Both parsers first drop the prefix through StripHexPrefix, then check digits with
 * core::HexDigitValue; failures come back as a core::Result error.
 */
#include "internal/chains/hex_quantity.h"

#include <cstdio>

#include "core/hex.h"
#include "core/strings.h"
#include "internal/chains/text.h"

namespace chains {
namespace {

// The order matters: "0x0X1a" becomes "1a", but "0X0x1a" keeps "0x1a", whose 'x' the parsers then
// reject.
std::string_view StripHexPrefix(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  if (text.starts_with("0X")) text.remove_prefix(2);
  return text;
}

}  // namespace

std::string QuoteChar(uint8_t c) {
  char buf[16];
  switch (c) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7f) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  } else if (c < 0x80) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else if (c < 0xa1 || c == 0xad) {
    // The byte read as a code point: C1 controls, no-break space and soft hyphen are escaped.
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
  } else {
    // The byte read as a code point, written in UTF-8.
    std::snprintf(buf, sizeof buf, "'%c%c'", static_cast<char>(0xc0 | (c >> 6)),
                  static_cast<char>(0x80 | (c & 0x3f)));
  }
  return buf;
}

core::Result<uint64_t> ParseHexUint64(std::string_view text) {
  text = StripHexPrefix(text);
  uint64_t v = 0;
  for (char c : text) {
    const int d = core::HexDigitValue(c);
    if (d < 0) {
      return core::Fail(core::New("invalid hex char " + QuoteChar(static_cast<uint8_t>(c))));
    }
    // Checked before the shift, which would push a nonzero top nibble out. Sixteen 'f' digits
    // pass, since v is 0x0fffffffffffffff before the last one; a seventeenth fails.
    if (v > 0x0fffffffffffffffULL) return core::Fail(core::New("nonce overflow"));
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

core::Result<BigInt> ParseHexBig(std::string_view text) {
  const std::string_view digits_text = StripHexPrefix(text);
  std::string_view digits = digits_text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
    if (digits.empty()) {
      return core::Fail(core::New("invalid hex " + core::Quote(CutText(digits_text))));
    }
  }
  for (char c : digits) {
    if (core::HexDigitValue(c) < 0) {
      return core::Fail(core::New("invalid hex " + core::Quote(CutText(digits_text))));
    }
  }
  // Leading zeros go first so that the 64-digit limit counts significant digits only. For all
  // zeros find_first_not_of returns npos, which std::min turns into the full size, leaving no
  // digits and a result of 0.
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.size() > 64) return core::Fail(core::New("hex quantity exceeds 256 bits"));
  uint8_t bytes[32] = {};
  size_t n = (digits.size() + 1) / 2;
  // Right-align the digits: an odd count leaves the first byte's high nibble zero.
  for (size_t i = 0; i < digits.size(); ++i) {
    // For "abc", n is 2 and pos runs 1, 2, 3, giving bytes 0x0a 0xbc.
    const size_t pos = 2 * n - digits.size() + i;
    bytes[pos / 2] |=
        static_cast<uint8_t>(core::HexDigitValue(digits[i]) << (pos % 2 == 0 ? 4 : 0));
  }
  BigInt v = FromBigEndian(bytes, n);
  if (negative) v = -v;
  return v;
}

}  // namespace chains
