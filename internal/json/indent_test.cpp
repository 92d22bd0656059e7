// Indent: the layout of nested values, strings that look like structure, and reading back.
#include "internal/json/indent.h"

#include <gtest/gtest.h>

#include "internal/json/value.h"

namespace json {
namespace {

TEST(Indent, LaysOutNestedValues) {
  struct Case {
    const char* name;
    std::string_view compact;
    std::string_view want;
  };
  const Case cases[] = {
      {"scalar", "42", "42"},
      {"empty object", "{}", "{}"},
      {"empty array", "[]", "[]"},
      {"object",
       R"({"version":1,"wallets":{"A":{"name":"n","address":"0x1"},"B":{}},)"
       R"("list":[1,[],[true,null]]})",
       "{\n"
       "  \"version\": 1,\n"
       "  \"wallets\": {\n"
       "    \"A\": {\n"
       "      \"name\": \"n\",\n"
       "      \"address\": \"0x1\"\n"
       "    },\n"
       "    \"B\": {}\n"
       "  },\n"
       "  \"list\": [\n"
       "    1,\n"
       "    [],\n"
       "    [\n"
       "      true,\n"
       "      null\n"
       "    ]\n"
       "  ]\n"
       "}"},
      // Braces, commas, colons and escaped quotes or backslashes inside strings are content.
      {"structure inside strings", R"({"k{,:}[":"a\"},\\","z":"\\"})",
       "{\n  \"k{,:}[\": \"a\\\"},\\\\\",\n  \"z\": \"\\\\\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Indent(c.compact);
    EXPECT_EQ(got, c.want);
    // The layout changes white space only: both texts read as the same value.
    auto before = Parse(c.compact);
    auto after = Parse(got);
    ASSERT_TRUE(before.has_value() && after.has_value());
    EXPECT_EQ(*before, *after);
  }
}

TEST(Indent, UnbalancedInputKeepsItsBytes) {
  // Not valid JSON (a caller broke the REQUIRES): no crash, no indentation below zero.
  EXPECT_EQ(Indent("}]"), "\n}\n]");
  EXPECT_EQ(Indent(R"({"a":"unterminated)"), "{\n  \"a\": \"unterminated");
}

}  // namespace
}  // namespace json
