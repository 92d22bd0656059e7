/*
 * Exercises Time through its public methods: text to instant and back, refusal of malformed text,
 * arithmetic across a second boundary, and the local zone of Now.
 */
#include "core/time.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Time, ZeroTime) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  // Parsing must land on exactly kZeroUnix, as otherwise a stored unset time would read back as
  // set.
  auto parsed = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
}

TEST(Time, FormatFractionAndOffset) {
  struct Case {
    int64_t sec;
    int32_t nsec;
    int32_t off;
    const char* nano;
    const char* whole;
  } cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {1767323045, 500000000, 3600, "2026-01-02T04:04:05.5+01:00", "2026-01-02T04:04:05+01:00"},
      {1767323045, 123456789, -19800, "2026-01-01T21:34:05.123456789-05:30",
       "2026-01-01T21:34:05-05:30"},
      {951782400, 1000, 0, "2000-02-29T00:00:00.000001Z", "2000-02-29T00:00:00Z"},
      {-1, 999999999, 0, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    Time t = Time::FromUnix(c.sec, c.nsec, c.off);
    EXPECT_EQ(t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(t.FormatRFC3339(), c.whole);
    // Only the text with nanoseconds is parsed back, since the whole-second form loses the
    // fraction. Equal ignores the offset, so that is compared separately.
    auto back = Time::ParseRFC3339(c.nano);
    ASSERT_TRUE(back.has_value()) << c.nano;
    EXPECT_TRUE(back->Equal(t));
    EXPECT_EQ(back->OffsetSeconds(), c.off);
  }
}

// Covers missing parts, impossible dates such as February 29 in 2026, fractions of no or ten
// digits, an offset without a colon, trailing characters and hour 24.
TEST(Time, ParseRefusesMalformed) {
  for (const char* bad :
       {"", "2026-01-02", "2026-01-02T03:04:05", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z",
        "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05.1234567890Z", "2026-01-02T03:04:05+0100",
        "2026-01-02T03:04:05Zjunk", "2026-01-02T24:00:00Z"}) {
    EXPECT_FALSE(Time::ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(Time, ArithmeticAndComparison) {
  // 100.9 s plus 0.2 s must carry into second 101.
  Time a = Time::FromUnix(100, 900000000);
  Time b = a.Add(std::chrono::milliseconds(200));
  EXPECT_EQ(b.UnixSeconds(), 101);
  EXPECT_EQ(b.Nanosecond(), 100000000);
  EXPECT_EQ(b.Sub(a), std::chrono::milliseconds(200));
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(a.In(3600).Equal(a));  // the offset is presentation only
  // One nanosecond before the epoch belongs to second -1.
  EXPECT_EQ(Time::FromUnixNano(-1).Nanosecond(), 999999999);
}

TEST(Time, NowIsInLocalZone) {
  Time t = Now();
  EXPECT_EQ(t.OffsetSeconds(), LocalOffset(t.UnixSeconds()));
  EXPECT_FALSE(t.IsZero());
}

}  // namespace
}  // namespace core
