/*
 * Pins the balance arithmetic with exact values, without a client or a server. Decimal strings
 * become big integers, pass through the comparison or the quotient it rests on, and the result is
 * checked against a literal or against the same division done in doubles. The parsing and
 * call-data tests check both the accepted forms and the exact error texts, since the deposit
 * checks put those texts into their own messages. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "internal/depositcheck/balance_internal.h"

namespace depositcheck::internal {
namespace {

// Takes a string because many of the balances, up to 2^256 - 1, do not fit an integer literal.
BigInt Dec(const std::string& s) { return BigInt(s); }

TEST(CompareBalance, RoundingAndEdges) {
  struct Case {
    std::string balance;
    int decimals;
    double required;
    bool want;
  };
  // Neighbouring rows pin the edges. 1500000 / 10^6 covers 1.5 while 1499999 / 10^6 = 1.499999
  // does not, as six decimals stay well within a double's precision. With 18 decimals one unit
  // below the half is lost in rounding, so that row passes.
  const Case cases[] = {
      {"500000000000000000", 18, 0.5, true},
      // 0.499999999999999999 reads as 0.5 once rounded to a double.
      {"499999999999999999", 18, 0.5, true},
      {"490000000000000000", 18, 0.5, false},
      {"0", 18, 0, true},
      {"0", 18, -1, true},
      {"-1", 18, 0, false},
      {"-1", 18, -5, false},
      {"0", 18, 1e-18, false},
      {"1", 18, 1e-18, true},
      {"1", 30, 1e-30, true},
      {"1500000", 6, 1.5, true},
      {"1499999", 6, 1.5, false},
      {"7", 0, 7, true},
      {"7", 0, 7.000001, false},
      // Every 256-bit balance converts; nothing overflows.
      {"115792089237316195423570985008687907853269984665640564039457584007913129639935", 0,
       1.1579208923731619e77, true},
      {"115792089237316195423570985008687907853269984665640564039457584007913129639935", 30,
       1.1579208923731619e47, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareBalance(Dec(c.balance), c.decimals, c.required), c.want)
        << c.balance << " / 10^" << c.decimals << " vs " << c.required;
  }
  // NaN compares false with everything, so neither the "required <= 0" case nor the final
  // "required <= quotient" may accept it.
  EXPECT_FALSE(compareBalance(Dec("5"), 0, std::nan("")));
}

TEST(CompareBalance, RoundsTwiceAsDocumented) {
  // balance / 10^30 lies a hair above the midpoint between 1 and the next double, 1 + 2^-52.
  // Rounded once, the quotient would be 1 + 2^-52; rounded first to 100 bits (the width of
  // 10^30) it lands on the midpoint exactly, and ties-to-even then gives 1.
  BigInt midpoint_scaled = (BigInt(1) << 53) + 1;  // (1 + 2^-53) * 2^53
  BigInt scale = BigInt("1000000000000000000000000000000");
  // Adding 2^53 - 1 before the shift rounds up. The product has just 30 factors of two (10^30 =
  // 2^30 * 5^30, the other factor is odd), so the division by 2^53 is never exact and the ceiling
  // lies strictly above the midpoint, by less than one smallest unit.
  BigInt balance = (midpoint_scaled * scale + (BigInt(1) << 53) - 1) >> 53;  // ceiling
  // Both sides are multiplied by 2^53 so that the check stays in exact integers.
  ASSERT_GT(balance * (BigInt(1) << 53), midpoint_scaled * scale);           // strictly above
  EXPECT_EQ(QuotientToDouble(balance, scale), 1.0);
  // A change to a single rounding would make this amount pass, so this line guards the documented
  // behaviour.
  EXPECT_FALSE(compareBalance(balance, 30, 1.0 + std::ldexp(1.0, -52)));
  EXPECT_TRUE(compareBalance(balance, 30, 1.0));
}

TEST(QuotientToDouble, MatchesExactDivisionForSmallOperands) {
  // Both operands are exact doubles here, so the hardware division is itself correctly rounded and
  // serves as the reference.
  EXPECT_EQ(QuotientToDouble(1, 3), 1.0 / 3.0);
  EXPECT_EQ(QuotientToDouble(2, 3), 2.0 / 3.0);
  EXPECT_EQ(QuotientToDouble(10, 4), 2.5);
  // Powers of two need one bit of mantissa, so the wide operands must come back without any loss.
  EXPECT_EQ(QuotientToDouble(BigInt(1) << 200, 1), std::ldexp(1.0, 200));
  EXPECT_EQ(QuotientToDouble(1, BigInt(1) << 90), std::ldexp(1.0, -90));
  EXPECT_EQ(QuotientToDouble(123456789, 1000000000), 0.123456789);
}

TEST(ParseHexQuantity, AcceptsAndRejects) {
  struct Good {
    std::string text;
    std::string want;
  };
  // The limit applies to the value, not to the digit count: 100 zeros before "ff" still give 255.
  // In "0x0X1a" both prefixes go, in that order.
  const Good good[] = {
      {"0x", "0"},
      {"", "0"},
      {" 0x1a\n", "26"},
      {"0X1A", "26"},
      {"0x0X1a", "26"},
      {"0x" + std::string(100, '0') + "ff", "255"},
      {"0x" + std::string(64, 'f'),
       "115792089237316195423570985008687907853269984665640564039457584007913129639935"},
  };
  for (const Good& g : good) {
    auto v = ParseHexQuantity(g.text);
    ASSERT_TRUE(v.has_value()) << g.text << ": " << v.error().Message();
    EXPECT_EQ(v->str(), g.want) << g.text;
  }
  struct Bad {
    std::string text;
    std::string want;
  };
  // "0x0x1" loses one prefix and the rest, "0x1", is quoted as invalid. A 1 followed by 64 zeros
  // is 2^256, the smallest value that no longer fits.
  const Bad bad[] = {
      {"0xzz", "invalid hex \"zz\""},
      {"0x0x1", "invalid hex \"0x1\""},
      {"12 34", "invalid hex \"12 34\""},
      {"0x-5", "invalid hex \"-5\""},
      {"-5", "invalid hex \"-5\""},
      {"0x1" + std::string(64, '0'), "hex quantity exceeds 256 bits"},
      {"0x" + std::string(1 << 20, 'f'), "hex quantity exceeds 256 bits"},
  };
  for (const Bad& b : bad) {
    auto v = ParseHexQuantity(b.text);
    ASSERT_FALSE(v.has_value()) << b.text.substr(0, 80);
    EXPECT_EQ(v.error().Message(), b.want);
  }
  // A long bad text is quoted only in part.
  auto v = ParseHexQuantity(std::string(1000, 'z'));
  ASSERT_FALSE(v.has_value());
  EXPECT_LT(v.error().Message().size(), 220u);
}

TEST(BalanceOfCallData, EncodesTheHolder) {
  auto data = BalanceOfCallData("0xAbCdEf0123456789aBcDeF0123456789AbCdEf01");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, "0x70a08231000000000000000000000000abcdef0123456789abcdef0123456789abcdef01");
  // After "0x" come 8 selector digits, 24 zeros and 40 holder digits: 72 digits, or 36 bytes.
  EXPECT_EQ(data->size(), 2u + 72u);
  EXPECT_EQ(*BalanceOfCallData("0X" + std::string(40, '1')),
            "0x70a08231" + std::string(24, '0') + std::string(40, '1'));

  // The length is counted after the prefix is stripped, so these 41 characters are reported as 39.
  EXPECT_EQ(BalanceOfCallData("0x" + std::string(39, 'a')).error().Message(),
            "depositcheck: ERC-20 holder address: invalid address length 39 (want 40 hex chars)");
  EXPECT_EQ(BalanceOfCallData("").error().Message(),
            "depositcheck: ERC-20 holder address: invalid address length 0 (want 40 hex chars)");
  // With the "g" the text has 40 characters, so it passes the length check and reaches the digit
  // check.
  core::Error err = BalanceOfCallData("0x" + std::string(39, 'a') + "g").error();
  EXPECT_TRUE(err.Message().starts_with("depositcheck: ERC-20 holder address: invalid hex: "))
      << err.Message();
}

}  // namespace
}  // namespace depositcheck::internal
