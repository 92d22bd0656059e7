#include "core/strings.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Strings, Quote) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"foo", "\"foo\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r", "\"\\n\\t\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},  // valid UTF-8 kept
      {"\xff", "\"\\xff\""},         // invalid byte escaped
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(Strings, TrimAndFold) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_TRUE(EqualFold("Health", "hEALTH"));
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_EQ(ToLower("AbC-1"), "abc-1");
}

TEST(Strings, Utf8SequenceLength) {
  EXPECT_EQ(Utf8SequenceLength("\xC3\xA9", 0), 2u);
  EXPECT_EQ(Utf8SequenceLength("\xE2\x80\xA8", 0), 3u);
  EXPECT_EQ(Utf8SequenceLength("\xF0\x9F\x98\x80", 0), 4u);
  EXPECT_EQ(Utf8SequenceLength("\xC0\x80", 0), 0u);      // overlong
  EXPECT_EQ(Utf8SequenceLength("\xED\xA0\x80", 0), 0u);  // surrogate
  EXPECT_EQ(Utf8SequenceLength("\xE2\x80", 0), 0u);      // truncated
}

TEST(Strings, Excerpts) {
  // "é" is two bytes: a cut after 4 bytes of "abcé" (5 bytes) falls inside it.
  const std::string kE = "\xC3\xA9";
  const std::string kDots = "\xE2\x80\xA6";
  struct Case {
    std::string text;
    size_t max;
    std::string bytes, utf8;
  } cases[] = {
      {"", 0, "", ""},
      {"abc", 3, "abc", "abc"},                   // fits exactly: no ellipsis
      {"abcd", 3, "abc" + kDots, "abc" + kDots},  // plain ASCII: both cut at max
      // Inside "é": only the UTF-8 cut backs off.
      {"abc" + kE, 4, "abc\xC3" + kDots, "abc" + kDots},
      {"abc" + kE + "d", 5, "abc" + kE + kDots, "abc" + kE + kDots},  // on a boundary
      {kE + kE, 1, "\xC3" + kDots, kDots},                            // backs off to nothing
      {"abc", 0, kDots, kDots},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.text) + " max " + std::to_string(c.max));
    EXPECT_EQ(ExcerptBytes(c.text, c.max), c.bytes);
    EXPECT_EQ(ExcerptUtf8(c.text, c.max), c.utf8);
  }
}

}  // namespace
}  // namespace core
