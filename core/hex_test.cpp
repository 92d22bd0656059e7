/*
 * Checks HexEncode, HexDecode and HexDigitValue against fixed texts and over the whole byte range.
 */
#include "core/hex.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Hex, RoundTripAndErrors) {
  // The low bytes 0x00 and 0x0f show that leading zeros survive encoding.
  std::vector<uint8_t> bytes = {0x00, 0x0f, 0xab, 0xff};
  EXPECT_EQ(HexEncode(bytes), "000fabff");
  auto back = HexDecode("000FabFF");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, bytes);
  EXPECT_EQ(HexDecode("abc").error().Message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().Message(), "encoding/hex: invalid byte in hex string");
  EXPECT_TRUE(HexDecode("")->empty());
}

TEST(Hex, DigitValue) {
  // Every byte: the 22 digits map to their values, everything else (neighbours of the digit
  // ranges, high bytes) to -1.
  int digits = 0;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const int v = HexDigitValue(c);
    if (v < 0) {
      EXPECT_EQ(v, -1) << b;
      continue;
    }
    ++digits;
    // A digit's position in its alphabet is its value: 'B' is found at 11. The alphabet follows
    // the case of c because find is case-sensitive.
    const std::string_view kDigits =
        (c >= 'A' && c <= 'F') ? "0123456789ABCDEF" : "0123456789abcdef";
    EXPECT_EQ(kDigits.find(c), static_cast<size_t>(v)) << b;
  }
  // Without this count, a digit wrongly reported as -1 would go unnoticed.
  EXPECT_EQ(digits, 22);
  static_assert(HexDigitValue('f') == 15 && HexDigitValue('G') == -1 && HexDigitValue('/') == -1);
}

}  // namespace
}  // namespace core
