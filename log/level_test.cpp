/*
 * Checks the level conversions against fixed tables and over the whole 8-bit range. The cases sit
 * mostly on edges: the ends of the name table, the limits of int8_t and of 64-bit integers, and
 * the bounds of the scale mapping. Error texts are compared in full, so changing a message in the
 * parser fails here.
 */
#include "log/level.h"

#include <gtest/gtest.h>

namespace logging {
namespace {

// The last three values lie outside the name table, on both sides of it, and print as numbers; -2
// is the nearest one below trace.
TEST(LevelTest, Names) {
  EXPECT_EQ(LevelString(Level::kTrace), "trace");
  EXPECT_EQ(LevelString(Level::kInfo), "info");
  EXPECT_EQ(LevelString(Level::kPanic), "panic");
  EXPECT_EQ(LevelString(Level::kNoLevel), "");
  EXPECT_EQ(LevelString(Level::kDisabled), "disabled");
  EXPECT_EQ(LevelString(static_cast<Level>(42)), "42");
  EXPECT_EQ(LevelString(static_cast<Level>(-128)), "-128");
  EXPECT_EQ(LevelString(static_cast<Level>(-2)), "-2");
}

TEST(ParseLevelTest, Table) {
  struct Case {
    const char* text;
    Level want;
    const char* err;  // nullptr: success
  };
  // The rows follow the parser's stages. "+-1" fails because one sign is removed and the next
  // character is no digit. "200" and "-129" parse as numbers and fail the 8-bit range. The two
  // 64-bit extremes still reach that range check, while one more than the maximum is refused
  // earlier and gets the other message.
  const Case cases[] = {
      {"trace", Level::kTrace, nullptr},
      {"DEBUG", Level::kDebug, nullptr},
      {"Info", Level::kInfo, nullptr},
      {"warn", Level::kWarn, nullptr},
      {"error", Level::kError, nullptr},
      {"fatal", Level::kFatal, nullptr},
      {"panic", Level::kPanic, nullptr},
      {"disabled", Level::kDisabled, nullptr},
      {"", Level::kNoLevel, nullptr},
      {"3", Level::kError, nullptr},
      {"-1", Level::kTrace, nullptr},
      {"+5", Level::kPanic, nullptr},
      {"127", static_cast<Level>(127), nullptr},
      {"-128", static_cast<Level>(-128), nullptr},
      {"x", Level::kNoLevel, "Unknown Level String: 'x', defaulting to NoLevel"},
      {"warning", Level::kNoLevel, "Unknown Level String: 'warning', defaulting to NoLevel"},
      {" 1", Level::kNoLevel, "Unknown Level String: ' 1', defaulting to NoLevel"},
      {"+-1", Level::kNoLevel, "Unknown Level String: '+-1', defaulting to NoLevel"},
      {"-", Level::kNoLevel, "Unknown Level String: '-', defaulting to NoLevel"},
      {"200", Level::kNoLevel, "Out-Of-Bounds Level: '200', defaulting to NoLevel"},
      {"-129", Level::kNoLevel, "Out-Of-Bounds Level: '-129', defaulting to NoLevel"},
      {"9223372036854775807", Level::kNoLevel,
       "Out-Of-Bounds Level: '9223372036854775807', defaulting to NoLevel"},
      {"-9223372036854775808", Level::kNoLevel,
       "Out-Of-Bounds Level: '-9223372036854775808', defaulting to NoLevel"},
      // Does not fit in 64 bits: not a number at all.
      {"9223372036854775808", Level::kNoLevel,
       "Unknown Level String: '9223372036854775808', defaulting to NoLevel"},
  };
  for (const Case& c : cases) {
    auto got = ParseLevel(c.text);
    if (c.err == nullptr) {
      // ASSERT ends the test here, before a result without a value is dereferenced below. Rows
      // with an error compare the message alone; their `want` is not read.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(ParseLevelTest, RoundTripsEveryValue) {
  // The counter is an int because an int8_t could not pass 127 to end the loop. Value 3 travels as
  // "error", 6 as the empty text and 42 as "42".
  for (int v = -128; v <= 127; ++v) {
    auto level = static_cast<Level>(static_cast<int8_t>(v));
    auto got = ParseLevel(LevelString(level));
    ASSERT_TRUE(got.has_value()) << v;
    EXPECT_EQ(*got, level);
  }
}

TEST(UnmarshalLevelTextTest, NilTargetAndErrors) {
  EXPECT_EQ(UnmarshalLevelText(nullptr, "info").Message(), "can't unmarshal a nil *Level");
  // The target moves from info to warn, then to kNoLevel, which shows that a failed parse
  // overwrites the earlier value.
  Level l = Level::kInfo;
  EXPECT_TRUE(UnmarshalLevelText(&l, "WARN").ok());
  EXPECT_EQ(l, Level::kWarn);
  EXPECT_FALSE(UnmarshalLevelText(&l, "nope").ok());
  EXPECT_EQ(l, Level::kNoLevel);
}

TEST(LevelFromScaleTest, Boundaries) {
  struct Case {
    int scale;
    Level want;
  };
  // Each bound is paired with its neighbour, such as -8 with -7 and 8 with 9, so a shifted
  // comparison fails a row.
  const Case cases[] = {
      {-100, Level::kTrace}, {-8, Level::kTrace}, {-7, Level::kDebug}, {-4, Level::kDebug},
      {-3, Level::kInfo},    {0, Level::kInfo},   {1, Level::kWarn},   {4, Level::kWarn},
      {5, Level::kError},    {8, Level::kError},  {9, Level::kFatal},  {1000, Level::kFatal},
  };
  for (const Case& c : cases) EXPECT_EQ(LevelFromScale(c.scale), c.want) << c.scale;
}

}  // namespace
}  // namespace logging
