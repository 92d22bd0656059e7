/*
 * Pins the CRC-32C and xxHash64 wrappers to known values and checks that a CRC fed in pieces
 * agrees with the one-shot function after every piece.
 */
#include "ketradb/base/checksum.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

#include "ketradb/base/bytes.h"

namespace ketradb {
namespace {

TEST(ChecksumTest, Crc32cKnownValues) {
  EXPECT_EQ(CRC32C(AsBytes("123456789")), 0xE3069283u);
  // With no input the initial value and the final xor cancel out, giving 0.
  EXPECT_EQ(CRC32C({}), 0u);
  // iSCSI test vectors.
  std::vector<uint8_t> b(32, 0x00);
  EXPECT_EQ(CRC32C(b), 0x8A9136AAu);
  std::fill(b.begin(), b.end(), 0xFF);
  EXPECT_EQ(CRC32C(b), 0x62A8AB43u);
  std::iota(b.begin(), b.end(), 0);
  EXPECT_EQ(CRC32C(b), 0x46DD794Eu);
}

TEST(ChecksumTest, RunningCrcEqualsOneShotOverAnySplit) {
  // The fixed seed makes a failing split repeatable.
  std::mt19937_64 rng(7);
  std::vector<uint8_t> data(1000);
  for (auto& x : data) x = uint8_t(rng());
  const uint32_t want = CRC32C(data);
  for (int i = 0; i < 50; ++i) {
    Crc32c crc;
    size_t pos = 0;
    while (pos < data.size()) {
      // Pieces are 0 to 69 bytes, cut to what is left. Empty updates are thus allowed, and a
      // length of 1 takes the UpdateByte path.
      const size_t n = std::min<size_t>(rng() % 70, data.size() - pos);
      if (n == 1) {
        crc.UpdateByte(data[pos]);
      } else {
        crc.Update(std::span<const uint8_t>(data).subspan(pos, n));
      }
      pos += n;
      ASSERT_EQ(crc.Sum(), CRC32C(std::span<const uint8_t>(data).first(pos)));  // Sum keeps state
    }
    EXPECT_EQ(crc.Sum(), want);
  }
}

TEST(ChecksumTest, XXH64) {
  EXPECT_EQ(XXH64Of({}), 0xEF46DB3751D8E999ull);
  const auto abc = AsBytes("abc");
  EXPECT_EQ(XXH64Of(abc), XXH64Of(abc, 0));
  EXPECT_NE(XXH64Of(abc, 1), XXH64Of(abc, 0));
}

}  // namespace
}  // namespace ketradb
