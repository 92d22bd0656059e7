/*
 * Checks the JSON string encoder against exact outputs, then the key prefix built on it. The table
 * goes from plain bytes through control characters to valid and broken UTF-8, and ends with longer
 * inputs whose special byte falls inside or just after the first 16-byte block. The key test grows
 * one object in place, because the comma depends on what the buffer already ends with.
 */
#include "log/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace logging {
namespace {

TEST(AppendQuotedTest, EscapingTable) {
  struct Case {
    // A std::string rather than a C string, so the case built with an explicit length of 3 keeps
    // its leading zero byte.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text ~!@#$%^&*[]", R"("plain text ~!@#$%^&*[]")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"\x7f", R"("\u007f")"},
      {"<a href='x'>&</a>", R"("<a href='x'>&</a>")"},  // no HTML escapes
      {"\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80", "\"\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},  // U+2028 copied
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is copied
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated sequence: each byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"tail\xe2", R"("tail\ufffd")"},
      // Longer than one 16-byte block: escapes inside the first block and in the tail.
      {"abc\x7f"
       "defghijklmnopqrstu",
       R"("abc\u007fdefghijklmnopqrstu")"},
      {"0123456789abcdef\"", R"("0123456789abcdef\"")"},
      {"0123456789abcdef\xc3\xa9", "\"0123456789abcdef\xc3\xa9\""},
      {"\xc3\xa9"
       "0123456789abcdefgh",
       "\"\xc3\xa9"
       "0123456789abcdefgh\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << "input bytes: " << testing::PrintToString(c.in);
  }
}

TEST(AppendKeyTest, CommaOnlyAfterAField) {
  std::string out = "{";
  AppendKey(out, "a");
  out += "1";
  // The buffer now ends in 1, not an opening brace, so a comma goes first; the quote inside the
  // key forces the escaping path.
  AppendKey(out, "k\"ey");
  out += "2";
  EXPECT_EQ(out, R"({"a":1,"k\"ey":2)");
}

}  // namespace
}  // namespace logging
