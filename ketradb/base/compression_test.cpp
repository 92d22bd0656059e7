/*
 * Sends generated data through Compress and Decompress for each type and compares the bytes, then
 * feeds in truncated, oversized, empty and unknown-type input that must come back as an error. The
 * 300000-byte case is far above the blockSize of 4096, so Zstandard output has to outgrow its
 * first buffer.
 */
#include "ketradb/base/compression.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ketradb {
namespace {

using options::CompressionType;

std::vector<uint8_t> Sample(size_t n) {
  std::mt19937 rng(7);
  std::vector<uint8_t> v(n);
  // Each seventh byte is random and the rest cycle through 'a' to 'm', so the data compresses but
  // is not trivial.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i % 7 == 0 ? rng() : 'a' + i % 13);
  return v;
}

TEST(CompressionTest, RoundTripsEachType) {
  for (auto type : {CompressionType::kNone, CompressionType::kSnappy, CompressionType::kZSTD}) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{4096}, size_t{300000}}) {
      const auto src = Sample(n);
      std::vector<uint8_t> dst(MaxCompressedLen(type, n));
      auto len = Compress(type, src, dst, 1);
      ASSERT_TRUE(len) << len.error().Message();
      auto back = Decompress(type, {dst.data(), *len}, 4096, size_t{1} << 30);
      ASSERT_TRUE(back) << int(type) << " " << n << ": " << back.error().Message();
      ASSERT_EQ(back->size, n);
      EXPECT_TRUE(std::equal(src.begin(), src.end(), back->data.get()));
    }
  }
}

TEST(CompressionTest, DamagedInputIsAnError) {
  const auto src = Sample(10000);
  for (auto type : {CompressionType::kSnappy, CompressionType::kZSTD}) {
    std::vector<uint8_t> dst(MaxCompressedLen(type, src.size()));
    auto len = Compress(type, src, dst, 1);
    ASSERT_TRUE(len);
    // Cut short.
    auto cut = Decompress(type, {dst.data(), *len / 2}, 4096, size_t{1} << 30);
    EXPECT_FALSE(cut);
    if (!cut) {
      EXPECT_TRUE(cut.error().Message().starts_with("failed to decompress err: "));
    }
    // Bounded output.
    EXPECT_FALSE(Decompress(type, {dst.data(), *len}, 4096, 100));
  }
  // A Snappy header that claims far more than the input can hold.
  const uint8_t bomb[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00};
  // The header is a varint for 2^32 - 1, which passes the maxSize of 2^32, so it is the limit
  // derived from the input length (148 for these 6 bytes) that refuses it.
  EXPECT_FALSE(Decompress(CompressionType::kSnappy, bomb, 4096, size_t{1} << 32));
  EXPECT_FALSE(Decompress(CompressionType::kZSTD, {}, 4096, size_t{1} << 30));
  auto bad = Decompress(CompressionType(9), bomb, 4096, 100);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrUnsupportedCompression));
}

}  // namespace
}  // namespace ketradb
