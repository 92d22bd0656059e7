#include "core/random.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Random, FillsAndDiffers) {
  std::vector<uint8_t> a(32), b(32);
  ASSERT_FALSE(RandomBytes(a));
  ASSERT_FALSE(RandomBytes(b));
  EXPECT_NE(a, b);
}

TEST(Hex, RoundTripAndErrors) {
  std::vector<uint8_t> bytes = {0x00, 0x0f, 0xab, 0xff};
  EXPECT_EQ(HexEncode(bytes), "000fabff");
  auto back = HexDecode("000FabFF");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, bytes);
  EXPECT_EQ(HexDecode("abc").error().Message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().Message(), "encoding/hex: invalid byte in hex string");
  EXPECT_TRUE(HexDecode("")->empty());
}

}  // namespace
}  // namespace core
