/*
 * Compares the appended text with exact strings, around both notation limits and at the extremes
 * of the integer types.
 */
#include "core/number.h"

#include <gtest/gtest.h>

#include <limits>

namespace core {
namespace {

TEST(Number, ShortestFloat) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5, "-2.5"},
  };
  for (const auto& c : cases) {
    std::string s;
    AppendFloat(s, c.v);
    EXPECT_EQ(s, c.want);
  }
}

TEST(Number, Float32UsesItsOwnShortestForm) {
  std::string s;
  // Widened to double, 0.1f is 0.10000000149011612; passing 32 narrows it again, so the digits are
  // the shortest for a float.
  AppendFloat(s, static_cast<double>(0.1f), 32);
  EXPECT_EQ(s, "0.1");
}

TEST(Number, Integers) {
  std::string s;
  // Both extremes take 20 characters, the longest integer text.
  AppendInt(s, std::numeric_limits<int64_t>::min());
  s += ' ';
  AppendUint(s, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(s, "-9223372036854775808 18446744073709551615");
}

}  // namespace
}  // namespace core
