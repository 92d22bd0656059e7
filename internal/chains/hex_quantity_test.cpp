// The quoting of an offending byte in the hex quantity parsers' messages.
#include "internal/chains/hex_quantity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace chains {
namespace {

TEST(HexQuantity, QuotedCharacters) {
  struct Case {
    uint8_t c;
    std::string want;
  } cases[] = {
      {'g', "'g'"},          {' ', "' '"},          {'\'', R"('\'')"},    {'\\', R"('\\')"},
      {'\n', R"('\n')"},     {0x00, R"('\x00')"},   {0x7f, R"('\x7f')"},  {0x85, R"('\u0085')"},
      {0xa0, R"('\u00a0')"}, {0xad, R"('\u00ad')"}, {0xe9, "'\xC3\xA9'"}, {0xff, "'\xC3\xBF'"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteChar(c.c), c.want) << int{c.c};
}

}  // namespace
}  // namespace chains
