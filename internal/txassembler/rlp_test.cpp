// RLP encoding of integers, byte strings and lists, and Keccak-256 with the original padding.
#include "internal/txassembler/rlp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/random.h"
#include "internal/txassembler/keccak.h"

namespace txassembler {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string IntHex(const BigInt& v) {
  std::vector<uint8_t> out;
  rlp::AppendInt(out, v);
  return core::HexEncode(out);
}

// The cases sit around the one-byte limit: 0x7f is its own encoding, while 0x80 needs the header
// 81. 0x400 shows big-endian order without a leading zero byte.
TEST(RLP, Integers) {
  struct Case {
    BigInt v;
    std::string want;
  } cases[] = {
      {0, "80"},
      {1, "01"},
      {0x7f, "7f"},
      {0x80, "8180"},
      {0xff, "81ff"},
      {0x400, "820400"},
      {BigInt("1000000000000000000"), "880de0b6b3a7640000"},
      // 2^256 - 1: 32 bytes, the widest EVM word.
      {(BigInt(1) << 256) - 1, "a0" + std::string(64, 'f')},
  };
  for (const auto& c : cases) EXPECT_EQ(IntHex(c.v), c.want) << c.v;

  // The 64-bit encoder must agree byte for byte with the big-integer one, from zero up to the full
  // eight bytes.
  for (uint64_t v : {uint64_t{0}, uint64_t{0x7f}, uint64_t{0x80}, uint64_t{21000}, ~uint64_t{0}}) {
    std::vector<uint8_t> out;
    rlp::AppendUint(out, v);
    EXPECT_EQ(core::HexEncode(out), IntHex(v)) << v;
  }
}

// The lengths lie on both sides of each change of form: 55 still fits the prefix (0x80+55 = b7),
// 56 needs one length byte (b8 38), 256 needs two (b9 01 00) and 70000, which is 0x011170, needs
// three.
TEST(RLP, StringLengthBoundaries) {
  struct Case {
    size_t len;
    std::string header;
  } cases[] = {
      {0, "80"},     {2, "82"},       {55, "b7"},          {56, "b838"},
      {255, "b8ff"}, {256, "b90100"}, {70000, "ba011170"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> in(c.len, 0xaa), out;
    rlp::AppendString(out, in);
    // Two hex digits make one header byte. A wrong size ends the test here, before the next check
    // reads that many bytes from `out`.
    ASSERT_EQ(out.size(), c.header.size() / 2 + c.len) << c.len;
    EXPECT_EQ(core::HexEncode(std::span<const uint8_t>(out.data(), c.header.size() / 2)), c.header)
        << c.len;
  }
  std::vector<uint8_t> out;
  rlp::AppendString(out, Bytes("dog"));
  EXPECT_EQ(core::HexEncode(out), "83646f67");
  out.clear();
  rlp::AppendString(out, std::vector<uint8_t>{0x00});  // a single byte below 0x80 is itself
  EXPECT_EQ(core::HexEncode(out), "00");
}

TEST(RLP, Lists) {
  std::vector<uint8_t> payload;
  EXPECT_EQ(core::HexEncode(rlp::WrapList(payload)), "c0");
  rlp::AppendString(payload, Bytes("cat"));
  rlp::AppendString(payload, Bytes("dog"));
  // Each word encodes to 4 bytes (83 and three letters), so the payload has 8 bytes and the prefix
  // is 0xc0+8 = c8.
  EXPECT_EQ(core::HexEncode(rlp::WrapList(payload)), "c88363617483646f67");

  // Each 0x01 is a complete item by itself, so the payload is a valid list body at any length. 55
  // is the last short length: 0xc0+55 = f7.
  std::vector<uint8_t> long_payload(55, 0x01);
  EXPECT_EQ(core::HexEncode(rlp::WrapList(long_payload)).substr(0, 2), "f7");
  // The 56th byte switches to the long form: f8 announces one length byte, 38.
  long_payload.push_back(0x01);
  EXPECT_EQ(core::HexEncode(rlp::WrapList(long_payload)).substr(0, 4), "f838");
  long_payload.resize(1024, 0x01);
  EXPECT_EQ(core::HexEncode(rlp::WrapList(long_payload)).substr(0, 6), "f90400");
}

TEST(Keccak256, IsTheOriginalKeccakNotSha3) {
  // The empty input leaves only the padding to be hashed, so a mix-up with SHA3-256 shows at once.
  EXPECT_EQ(core::HexEncode(Keccak256({})),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  const std::vector<uint8_t> abc = Bytes("abc");
  EXPECT_EQ(core::HexEncode(Keccak256(abc)),
            "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  // Longer than one 136-byte block.
  const std::vector<uint8_t> block(200, 'a');
  // The inputs share their whole first block and differ only in length, so equal digests would
  // mean that later bytes were ignored.
  EXPECT_NE(Keccak256(block), Keccak256(std::vector<uint8_t>(199, 'a')));
}

}  // namespace
}  // namespace txassembler
