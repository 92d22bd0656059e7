#include "ketradb/base/bloom.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ketradb {
namespace {

TEST(HashTest, KnownValues) {
  EXPECT_EQ(Hash(""), 0xBC9F1D34u);
  // Every tail length goes through its own branch; the hash must depend on each byte.
  std::vector<uint32_t> seen;
  for (const char* s : {"a", "ab", "abc", "abcd", "abcde", "b", "ba"}) seen.push_back(Hash(s));
  for (size_t i = 0; i < seen.size(); ++i)
    for (size_t j = i + 1; j < seen.size(); ++j) EXPECT_NE(seen[i], seen[j]) << i << " " << j;
  // High bytes are read unsigned.
  EXPECT_NE(Hash(std::string("\xFF", 1)), Hash(std::string("\x7F", 1)));
}

TEST(BloomTest, HundredKeysAtOnePercent) {
  EXPECT_EQ(BloomBitsPerKey(100, 0.01), 7);
  std::vector<uint32_t> hashes;
  for (int i = 0; i < 100; ++i) hashes.push_back(Hash("key" + std::to_string(i)));
  std::vector<uint8_t> f;
  AppendFilter(f, hashes, BloomBitsPerKey(100, 0.01));
  ASSERT_EQ(f.size(), 89u);  // 700 bits -> 88 bytes, then k
  EXPECT_EQ(f.back(), 4);
  for (uint32_t h : hashes) EXPECT_TRUE(MayContain(f, h));
}

TEST(BloomTest, SmallFiltersAndProbeCounts) {
  std::vector<uint8_t> f;
  AppendFilter(f, std::vector<uint32_t>{Hash("x")}, 10);
  EXPECT_EQ(f.size(), 9u);  // raised to 64 bits
  EXPECT_TRUE(MayContain(f, Hash("x")));

  const std::vector<uint8_t> all(9, 0);
  std::vector<uint8_t> k31 = all;
  k31.back() = 31;
  EXPECT_TRUE(MayContain(k31, Hash("anything")));
  EXPECT_FALSE(MayContain(std::vector<uint8_t>{0xFF}, Hash("anything")));
  EXPECT_FALSE(MayContain({}, Hash("anything")));

  // Negative bits per key count as 0 (k clamps to 1).
  std::vector<uint8_t> neg;
  AppendFilter(neg, std::vector<uint32_t>{1, 2, 3}, -5);
  EXPECT_EQ(neg.size(), 9u);
  EXPECT_EQ(neg.back(), 1);
}

TEST(BloomTest, FalsePositiveRateIsNearTheTarget) {
  std::vector<uint32_t> hashes;
  for (int i = 0; i < 10000; ++i) hashes.push_back(Hash("present-" + std::to_string(i)));
  std::vector<uint8_t> f;
  AppendFilter(f, hashes, BloomBitsPerKey(10000, 0.01));
  int fp = 0;
  for (int i = 0; i < 10000; ++i) fp += MayContain(f, Hash("absent-" + std::to_string(i)));
  EXPECT_LT(fp, 500);  // 7 bits per key and 4 probes: about 3.6% in theory
  for (uint32_t h : hashes) ASSERT_TRUE(MayContain(f, h));
}

TEST(BloomTest, BitsPerKeyOfDegenerateRates) {
  EXPECT_EQ(BloomBitsPerKey(0, 0.01), 7);
  EXPECT_EQ(BloomBitsPerKey(10, 0), 1000);  // ln 0 = -inf: capped
  EXPECT_EQ(BloomBitsPerKey(10, 1.5), 0);
}

}  // namespace
}  // namespace ketradb
