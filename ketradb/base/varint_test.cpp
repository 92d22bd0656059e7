/*
 * Checks the varint functions against hand-written encodings, malformed input and random data.
 * Writer, length function and reader are compared with the same expected bytes, so an error shared
 * by writer and reader cannot cancel out. Inputs are vectors of exact size, which lets ASan notice
 * a read past the end.
 */
#include "ketradb/base/varint.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

namespace ketradb {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> b) { return {b.begin(), b.end()}; }

TEST(UvarintTest, KnownEncodings) {
  // 127 and 128 sit on either side of the step from one byte to two. Nine groups of seven bits
  // cover bits 0 to 62, so 1 << 63 needs a tenth byte holding just its top bit.
  struct Case {
    uint64_t v;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {0, Bytes({0x00})},
      {1, Bytes({0x01})},
      {127, Bytes({0x7F})},
      {128, Bytes({0x80, 0x01})},
      {200, Bytes({0xC8, 0x01})},
      {300, Bytes({0xAC, 0x02})},
      {uint64_t{1} << 63, Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
      {std::numeric_limits<uint64_t>::max(),
       Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const Case& c : cases) {
    uint8_t buf[kMaxVarintLen64];
    const size_t n = PutUvarint(buf, c.v);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), c.bytes) << c.v;
    EXPECT_EQ(UvarintLen(c.v), c.bytes.size());
    // Starts non-empty: if AppendUvarint overwrote the string, substr(1) would drop an encoded
    // byte and the comparison would fail.
    std::string s = "x";
    AppendUvarint(&s, c.v);
    EXPECT_EQ(s.substr(1), std::string(c.bytes.begin(), c.bytes.end()));
    uint64_t got = 12345;
    EXPECT_EQ(GetUvarint(c.bytes, &got), c.bytes.size());
    EXPECT_EQ(got, c.v);
  }
}

TEST(UvarintTest, MalformedVarintsDecodeAsLengthZero) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"continuation at end", Bytes({0x80})},
      {"eleven bytes", std::vector<uint8_t>(11, 0x80)},
      {"ten continuation bytes", std::vector<uint8_t>(10, 0xFF)},
      {"tenth byte above one bit",
       Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})},
  };
  for (const Case& c : cases) {
    // Starts non-zero so that the check below proves the failure path writes 0.
    uint64_t v = 99;
    EXPECT_EQ(GetUvarint(c.bytes, &v), 0u) << c.name;
    EXPECT_EQ(v, 0u) << c.name;
  }
}

TEST(UvarintTest, RoundTripAndEveryTruncationFails) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 2000; ++i) {
    const uint64_t v = rng() >> (rng() % 64);
    uint8_t buf[kMaxVarintLen64];
    const size_t n = PutUvarint(buf, v);
    // Every byte before the last has its continuation bit set, so no proper prefix can end a
    // varint.
    for (size_t cut = 0; cut < n; ++cut) {
      // Exactly-sized heap copies let the address sanitizer catch any read past the end.
      std::vector<uint8_t> prefix(buf, buf + cut);
      uint64_t got;
      ASSERT_EQ(GetUvarint(prefix, &got), 0u);
    }
    std::vector<uint8_t> whole(buf, buf + n);
    uint64_t got;
    ASSERT_EQ(GetUvarint(whole, &got), n);
    ASSERT_EQ(got, v);
  }
}

TEST(UvarintTest, RandomBytesStayInBounds) {
  std::mt19937_64 rng(4);
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> b(rng() % 13);
    // At least two thirds of the bytes, on average, carry the continuation bit, so some inputs of
    // 10 to 12 bytes reach the ten-byte limit.
    for (auto& x : b) x = uint8_t(rng() % 3 == 0 ? rng() : 0x80 | rng());
    uint64_t v;
    const size_t n = GetUvarint(b, &v);
    ASSERT_LE(n, std::min(b.size(), kMaxVarintLen64));
    if (n > 0) {
      ASSERT_LT(b[n - 1], 0x80);
      // For example, {0x80, 0x00} decodes to 0 with n = 2, while UvarintLen(0) is 1.
      ASSERT_LE(UvarintLen(v), n);  // n may exceed it for non-minimal encodings
    }
  }
}

}  // namespace
}  // namespace ketradb
