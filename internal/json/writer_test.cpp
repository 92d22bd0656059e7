/*
 * Pins the exact bytes the JSON writer produces: string escapes, number texts, comma placement and
 * the null written for a non-finite float. The free functions are checked through tables of input
 * and expected text, the Writer through one long run of nested calls. The last test also goes
 * through Append, to show that a failed encoding leaves the caller's buffer alone.
 */
#include "internal/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "internal/json/encode.h"

namespace json {
namespace {

// Starts from an empty string, so the result is exactly what one AppendString call adds, quotes
// included.
std::string Str(std::string_view s, bool html = true) {
  std::string out;
  AppendString(out, s, Options{.escape_html = html});
  return out;
}

TEST(JsonAppendString, EscapingTable) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The text with \x00 is built with an explicit length of 3, because a plain literal would end at
  // its first zero byte. Expected texts in raw literals hold the backslashes as output; the ones
  // in ordinary literals hold the raw bytes that must pass through unchanged.
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"\x7f", "\"\x7f\""},  // DEL is copied as is
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A is not a separator
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                              // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong: each byte replaced
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x80", R"("\ufffd\ufffd")"},                      // truncated U+2028
  };
  for (const Case& c : cases) EXPECT_EQ(Str(c.in), c.want) << c.in;
}

TEST(JsonAppendString, WithoutHTMLEscaping) {
  EXPECT_EQ(Str("<a>&", false), R"("<a>&")");
  // Everything else is escaped the same way.
  EXPECT_EQ(Str("\n\xe2\x80\xa8\xff\"", false), R"("\n\u2028\ufffd\"")");
}

TEST(JsonAppendNumber, ShortestFloats) {
  struct Case {
    double in;
    const char* want;
  };
  // The pairs 1e20/1e21 and 1e-6/1e-7 sit on both sides of the switch between plain digits and an
  // exponent. Negative zero keeps its sign, and 5e-324 and 1.797...e308 are the smallest and
  // largest positive doubles.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {123456789, "123456789"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5, "-2.5"},
      {1.5e-10, "1.5e-10"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendNumber(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
  }
  std::string f32;
  // Widened to double, 0.1f is about 0.10000000149; passing 32 asks for the shortest text that
  // identifies the float, which is "0.1".
  AppendNumber(f32, static_cast<float>(0.1f), 32);
  EXPECT_EQ(f32, "0.1");
}

TEST(JsonWriter, PlacesCommasAndKeepsStructure) {
  // The existing text must survive, and it must not cause a comma before the first value.
  std::string out = "prefix:";
  Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.Int(-3);
  w.Key("b");
  w.BeginArray();
  // The largest uint64_t, which a detour through int64_t would turn into -1.
  w.Uint(18446744073709551615u);
  w.Bool(true);
  w.Null();
  // An empty container is the edge case for commas: opening clears the pending comma and closing
  // sets it again, so "{}" is still followed by ",".
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.String("<");
  w.Raw(R"({"x":1})");
  w.Raw("");
  w.EndArray();
  w.Key("t");
  w.Timestamp(core::Time());
  w.EndObject();
  EXPECT_TRUE(w.err().ok());
  EXPECT_EQ(out,
            R"(prefix:{"a":-3,"b":[18446744073709551615,true,null,{},[],"\u003c",{"x":1},null],)"
            R"("t":"0001-01-01T00:00:00Z"})");
}

TEST(JsonWriter, NonFiniteFloatsFailLikeTheStandardEncoder) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"}};
  for (const Case& c : cases) {
    std::string out;
    Writer w(out);
    w.BeginArray();
    // A finite value goes first so that the null has to be preceded by a comma.
    w.Float(1);
    w.Float(c.v);
    w.Float(std::nan(""));  // only the first error is kept
    w.EndArray();
    EXPECT_EQ(w.err().Message(), c.want);
    EXPECT_EQ(out, "[1,null,null]");  // still well-formed

    // Append leaves the buffer as it was.
    std::string buf = "keep";
    // The bad value is the second element, so the failure comes after a valid one has already been
    // handled.
    EXPECT_EQ(Append(buf, std::vector<double>{1, c.v}).Message(), c.want);
    EXPECT_EQ(buf, "keep");
  }
}

}  // namespace
}  // namespace json
