/*
 * Converts text and floating-point input into the exact bytes and integers of a transaction.
 * Amounts go through decimal text: the double is printed in fixed form, padded to the wanted
 * number of digits, and read back as a big integer. The call-data builder relies on the 256-bit
 * range check to keep an amount within its word.
 */
#include "internal/txassembler/encoding.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "core/hex.h"
#include "core/strings.h"

namespace txassembler {
namespace {

// The amount in the fixed-point form described at floatToWei ("NaN" and "+Inf" for those).
std::string FixedText(double amount, int precision) {
  if (std::isnan(amount)) return "NaN";
  if (std::isinf(amount)) return amount > 0 ? "+Inf" : "-Inf";
  // Negative zero equals zero, so this assignment replaces it and no minus sign reaches the digit
  // check.
  if (amount == 0) amount = 0;  // -0 is written as 0
  char buf[512];                // 309 integer digits + point + 12 fraction digits at most
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, amount, std::chars_format::fixed, precision);
  if (ec != std::errc()) return "?";
  return std::string(buf, end);
}

}  // namespace

core::Result<Address> parseAddress(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.size() != 40) {
    return core::Fail(core::New("txassembler: invalid address " + core::Quote(text) +
                                ": want 40 hex chars, got " + std::to_string(text.size())));
  }
  Address out{};
  for (size_t i = 0; i < 20; ++i) {
    int hi = core::HexDigitValue(text[2 * i]), lo = core::HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return core::Fail(core::New("txassembler: invalid hex char in address " + core::Quote(text)));
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

core::Result<BigInt> floatToWei(double amount, int decimals) {
  // NaN passes this test, since its comparisons are false; the digit check below stops it.
  if (amount < 0) return core::Fail(core::New("txassembler: amount must be non-negative"));
  if (decimals < 0 || decimals > 30) {
    return core::Fail(core::New("txassembler: invalid decimals " + std::to_string(decimals)));
  }
  const std::string text = FixedText(amount, std::min(decimals, 12));
  const size_t point = text.find('.');
  std::string digits = text.substr(0, point);
  // With 0 decimals no point is printed, so the whole text is the integer part.
  std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
  // The printed fraction is never longer than decimals, so the subtraction can't wrap. For 1.5 at
  // 6 decimals, "1" and "500000" join to 1500000.
  fraction.append(static_cast<size_t>(decimals) - fraction.size(), '0');
  digits += fraction;
  // Leading zeros must go because Boost reads them as an octal prefix: 0.25 at 2 decimals gives
  // "025", which would become 21. All zeros collapse to "0".
  const size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "0" : digits.substr(first);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return core::Fail(
        core::New("txassembler: floatToWei: parse " + core::Quote(digits) + " failed"));
  }
  return BigInt(digits.c_str());
}

bool FitsUint256(const BigInt& v) {
  // msb is not defined for zero, so bit 0 is set first; that never moves the top bit of a positive
  // value. Negatives stop at the sign test.
  return v.sign() >= 0 && boost::multiprecision::msb(v | 1) < 256;
}

core::Result<std::vector<uint8_t>> buildABIWordCall(const Selector& selector,
                                                    const Address& recipient,
                                                    const BigInt& amount) {
  if (!FitsUint256(amount)) {
    return core::Fail(core::New("txassembler: amount " + amount.str() + " exceeds uint256"));
  }
  std::vector<uint8_t> out(4 + 32 + 32, 0);
  std::copy(selector.begin(), selector.end(), out.begin());
  std::copy(recipient.begin(), recipient.end(), out.begin() + 4 + 12);
  const std::vector<uint8_t> word = BigEndianBytes(amount);
  // Right-aligned over the zero fill. The range check above keeps it from running back into the
  // recipient.
  std::copy(word.begin(), word.end(), out.end() - static_cast<ptrdiff_t>(word.size()));
  return out;
}

}  // namespace txassembler
