/*
 * Table-driven checks of duration parsing, its error texts and formatting. Expected values come
 * from chrono literals, so they are independent of the parser's own unit table.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(Duration, ParseAccepts) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", 0s},
      {"300ms", 300ms},
      {"15s", 15s},
      {"1m30s", 90s},
      {"1h", 1h},
      {"-1.5h", -90min},
      {"+2s", 2s},
      {"1.5s", 1500ms},
      {"10ns", 10ns},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},
      {".5s", 500ms},
      {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
      {"2562047h", 2562047h},
  };
  // The table's last entry, 2562047h, is the largest whole number of hours that fits the
  // nanosecond count.
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // Stops the test on failure, because dereferencing a result without a value is undefined.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(Duration, ParseRefuses) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"15", "time: missing unit in duration \"15\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  // The entries leave the parser at different points: "15" lacks a unit, ".s" has no digit around
  // its dot, and "9999999999h" reads as a number but exceeds the limit for hours.
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

TEST(Duration, Format) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {300ms, "300ms"},
      {15s, "15s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1500ms, "1.5s"},
      {-2s, "-2s"},
      {26h + 3min + 4s, "26h3m4s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace core
