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

}  // namespace
}  // namespace core
