// Amounts in the smallest unit, addresses, and the ABI call data of token transfers.
#include "internal/txassembler/encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/random.h"

namespace txassembler {
namespace {

// Integer powers keep the expected values exact beyond the range of a double.
BigInt Pow10(int n) {
  BigInt v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

// The table mixes ordinary amounts with ones whose nearest double lies just above or below the
// decimal written, because the conversion must follow the double.
TEST(FloatToWei, RoundsTheExactBinaryValueToTwelvePlaces) {
  struct Case {
    double amount;
    int decimals;
    BigInt want;
  } cases[] = {
      {0.1, 18, Pow10(17)},
      {1.0000000000004, 18, Pow10(18)},  // the 13th decimal is rounded away
      {0.25, 18, 25 * Pow10(16)},
      {0.000001, 6, 1},
      {123.456789, 6, 123456789},
      {0.3, 6, 300000},  // 0.2999999999999999888… rounds up at 6 places
      {1.005, 2, 100},   // 1.00499999999999989… rounds down: exact value, not text
      {2.5, 0, 2},       // a true tie goes to even
      {3.5, 0, 4},
      {1e-13, 18, 0},
      {0, 18, 0},
      {-0.0, 18, 0},
      {1.0, 30, Pow10(30)},
      {0.1, 30, Pow10(29)},  // only 12 places survive, then zeros
      {1e20, 18, Pow10(38)},
      {7, 0, 7},
  };
  // 1e-13 shows the lower limit: at 12 places it prints as all zeros and becomes 0, not an error.
  for (const auto& c : cases) {
    core::Result<BigInt> got = floatToWei(c.amount, c.decimals);
    ASSERT_TRUE(got) << c.amount << " " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.amount << " with " << c.decimals << " decimals";
  }
  // Huge amounts keep every integer digit of the binary value.
  core::Result<BigInt> huge = floatToWei(1e300, 18);
  ASSERT_TRUE(huge);
  // The integer part has 301 digits and the 18 decimals follow it, so nothing was cut or put in
  // exponent form.
  EXPECT_EQ(huge->str().size(), 301u + 18u);
}

// Covers the three checks in order: sign, decimals, digits. Negative infinity and -1e-300 stop at
// the sign, although the latter would round to zero.
TEST(FloatToWei, Refusals) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double amount;
    int decimals;
    std::string want;
  } cases[] = {
      {-1, 18, "txassembler: amount must be non-negative"},
      {-1e-300, 18, "txassembler: amount must be non-negative"},
      {-inf, 18, "txassembler: amount must be non-negative"},
      {1, 31, "txassembler: invalid decimals 31"},
      {1, -1, "txassembler: invalid decimals -1"},
      {std::nan(""), 18, R"(txassembler: floatToWei: parse "NaN000000000000000000" failed)"},
      {inf, 6, R"(txassembler: floatToWei: parse "+Inf000000" failed)"},
  };
  // The quoted texts include the appended zeros, 18 for NaN and 6 for infinity, because padding
  // comes before the digit check.
  for (const auto& c : cases) {
    core::Result<BigInt> got = floatToWei(c.amount, c.decimals);
    ASSERT_FALSE(got) << c.amount;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ParseAddress, PrefixesCaseAndLength) {
  // The uppercase prefix is accepted like the lowercase one.
  core::Result<Address> a = parseAddress("0X3535353535353535353535353535353535353535");
  ASSERT_TRUE(a);
  EXPECT_EQ(core::HexEncode(*a), "3535353535353535353535353535353535353535");
  core::Result<Address> mixed = parseAddress("0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48");
  ASSERT_TRUE(mixed);  // no checksum validation
  // Case is lost in parsing, so the bytes encode back to lowercase only.
  EXPECT_EQ(core::HexEncode(*mixed), "a0b86991c6218b36c1d19d4a2e9eb0ce3606eb48");
  EXPECT_TRUE(parseAddress("a0b86991c6218b36c1d19d4a2e9eb0ce3606eb48"));  // prefix optional

  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"0x" + std::string(41, 'a'),
       "txassembler: invalid address \"" + std::string(41, 'a') + "\": want 40 hex chars, got 41"},
      {"", "txassembler: invalid address \"\": want 40 hex chars, got 0"},
      {"0x", "txassembler: invalid address \"\": want 40 hex chars, got 0"},
      {"0x" + std::string(39, 'a') + "g",
       "txassembler: invalid hex char in address \"" + std::string(39, 'a') + "g\""},
      // Only one prefix is stripped.
      {"0x0x" + std::string(38, 'a'),
       "txassembler: invalid hex char in address \"0x" + std::string(38, 'a') + "\""},
  };
  // Length is judged before digits. The doubled prefix leaves exactly 40 characters, passes the
  // length test, and fails on its "x".
  for (const auto& c : cases) {
    core::Result<Address> got = parseAddress(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(BuildABIWordCall, LayoutAndWidth) {
  Address to{};
  // Distinct bytes 1 to 20 would expose a reversed or shifted address, which a repeated digit
  // would hide.
  for (size_t i = 0; i < to.size(); ++i) to[i] = static_cast<uint8_t>(i + 1);
  // 1500000 is 0x16e360, three bytes, so 29 zero bytes must stand before it in the last word.
  core::Result<std::vector<uint8_t>> data = buildABIWordCall(kTransferSelector, to, 1500000);
  ASSERT_TRUE(data);
  EXPECT_EQ(core::HexEncode(*data), "a9059cbb" + std::string(24, '0') +
                                        "0102030405060708090a0b0c0d0e0f1011121314" +
                                        std::string(58, '0') + "16e360");

  // The largest amount that fits fills its word completely, leaving no padding.
  const BigInt max = (BigInt(1) << 256) - 1;
  core::Result<std::vector<uint8_t>> widest = buildABIWordCall(kTransferSelector, to, max);
  ASSERT_TRUE(widest);
  // Skips 72 hex digits, the 4-byte selector and the 32-byte recipient word, to reach the amount.
  EXPECT_EQ(core::HexEncode(*widest).substr(72), std::string(64, 'f'));

  // One more needs 257 bits and must be refused, not wrapped round to zero.
  core::Result<std::vector<uint8_t>> over = buildABIWordCall(kTransferSelector, to, max + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            "txassembler: amount " + BigInt(max + 1).str() + " exceeds uint256");
}

}  // namespace
}  // namespace txassembler
