/*
 * Checks AES-CTR encryption against published vectors and against a keystream built separately
 * from Crypto++ AES in ECB mode. The whole-buffer form is then the expected result for the
 * streaming form and for a prepared cipher that is used twice. The other tests fix the refusals:
 * which key, IV and buffer shapes are rejected, with which message, and that a bad key leaves the
 * destination untouched. Random data comes from a fixed seed, so a failure repeats on the next
 * run.
 */
#include "ketradb/base/cipher.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/random.h"

namespace ketradb {
namespace {

// Malformed text records a test failure and yields an empty vector, so the caller goes on with a
// wrong length instead of stopping here.
std::vector<uint8_t> Hex(std::string_view s) {
  auto v = core::HexDecode(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v.value_or(std::vector<uint8_t>{});
}

// The last byte is 0xff, so the second block already needs a carry: a counter ending in feff is
// followed by one ending in ff00.
const std::vector<uint8_t> kNistCounter = Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
const std::vector<uint8_t> kNistPlain =
    Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");

// NIST SP 800-38A, F.5.1 (AES-128), F.5.3 (AES-192) and F.5.5 (AES-256), CTR encryption.
TEST(CipherTest, MatchesPublishedCounterModeVectors) {
  struct Case {
    const char* name;
    std::string key;
    std::string cipher;
  };
  const Case cases[] = {
      {"F.5.1 AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"F.5.3 AES-192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
       "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
      {"F.5.5 AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = Hex(c.key);
    const auto want = Hex(c.cipher);
    auto got = XORBlockAllocate(kNistPlain, key, kNistCounter);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, want);
    // Decryption is the same operation, here in place.
    std::vector<uint8_t> buf = want;
    // A core::Error converts to true when it holds a failure, so ASSERT_FALSE here means that the
    // call succeeded.
    ASSERT_FALSE(XORBlock(buf, buf, key, kNistCounter));
    EXPECT_EQ(buf, kNistPlain);
  }
}

// The counter is one 128-bit big-endian integer: a carry out of the low 8 bytes reaches the high
// ones, and the all-ones counter wraps to zero. Log files rely on this (IV = base IV + offset).
TEST(CipherTest, CounterCarriesAcrossTheWholeBlock) {
  const auto key = Hex("000102030405060708090a0b0c0d0e0f");
  // A CTR keystream is the AES encryption of each counter value in turn, so single-block ECB gives
  // the expected bytes without using the code under test.
  CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption ecb(key.data(), key.size());
  auto keystream_block = [&](std::string_view counter) {
    const auto c = Hex(counter);
    std::vector<uint8_t> out(16);
    ecb.ProcessData(out.data(), c.data(), 16);
    return out;
  };
  struct Case {
    const char* iv;
    const char* second_counter;
  };
  const Case cases[] = {
      {"0000000000000000ffffffffffffffff", "00000000000000010000000000000000"},
      {"00000000ffffffffffffffffffffffff", "00000001000000000000000000000000"},
      {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iv);
    // XOR with zeros leaves the bare keystream: two blocks, the first for the IV itself and the
    // second for the IV plus one.
    std::vector<uint8_t> zeros(32, 0);
    auto stream = XORBlockAllocate(zeros, key, Hex(c.iv));
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(std::vector<uint8_t>(stream->begin(), stream->begin() + 16), keystream_block(c.iv));
    EXPECT_EQ(std::vector<uint8_t>(stream->begin() + 16, stream->end()),
              keystream_block(c.second_counter));
  }
}

TEST(CipherTest, StreamAgreesWithWholeBufferForm) {
  std::mt19937 rng(7);
  std::vector<uint8_t> key(32), iv(16);
  for (auto& b : key) b = static_cast<uint8_t>(rng());
  for (auto& b : iv) b = static_cast<uint8_t>(rng());
  // Sizes around the 16-byte block and the 32 KiB stream chunk.
  for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{32767},
                      size_t{32768}, size_t{32769}, size_t{100000}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> src(size);
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    auto whole = XORBlockAllocate(src, key, iv);
    ASSERT_TRUE(whole.has_value());
    std::vector<uint8_t> streamed;
    size_t writes = 0;
    ASSERT_FALSE(XORBlockStream(
        [&](std::span<const uint8_t> chunk) {
          EXPECT_LE(chunk.size(), 32u * 1024);
          ++writes;
          streamed.insert(streamed.end(), chunk.begin(), chunk.end());
          return core::Error();
        },
        src, key, iv));
    EXPECT_EQ(streamed, *whole);
    // Division rounded up: 32768 bytes take one write, 32769 take two, 100000 take four, and an
    // empty source takes none.
    EXPECT_EQ(writes, (size + 32767) / 32768);
    // A prepared cipher reused with the same IV gives the same bytes again.
    auto cipher = CtrCipher::New(key);
    ASSERT_TRUE(cipher.has_value());
    std::vector<uint8_t> again(size);
    ASSERT_FALSE(cipher->XOR(again, src, iv));
    // This second result would differ from the first if the cipher carried an advanced counter
    // over from one call to the next.
    ASSERT_FALSE(cipher->XOR(again, src, iv));
    EXPECT_EQ(again, *whole);
  }
}

TEST(CipherTest, RefusesBadInputsBeforeProducingBytes) {
  const std::vector<uint8_t> iv(16, 1), src(32, 2);
  for (size_t len : {0, 1, 8, 15, 17, 20, 31, 33, 64}) {
    SCOPED_TRACE(len);
    const std::vector<uint8_t> key(len, 3);
    // The 0xAA fill makes a byte written before the refusal show up in the comparison below.
    std::vector<uint8_t> dst(32, 0xAA);
    core::Error err = XORBlock(dst, src, key, iv);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "invalid AES key length " + std::to_string(len) + " (must be 16, 24 or 32 bytes)");
    EXPECT_EQ(dst, std::vector<uint8_t>(32, 0xAA));
    EXPECT_FALSE(XORBlockAllocate(src, key, iv).has_value());
    EXPECT_FALSE(CtrCipher::New(key).has_value());
  }
  const std::vector<uint8_t> key(16, 3);
  for (size_t len : {0, 12, 15, 17, 32}) {
    const std::vector<uint8_t> bad_iv(len, 1);
    std::vector<uint8_t> dst(32);
    EXPECT_EQ(XORBlock(dst, src, key, bad_iv).Message(),
              "invalid AES IV length " + std::to_string(len) + " (must be 16 bytes)");
  }
  // One byte short of the 32-byte source.
  std::vector<uint8_t> short_dst(31);
  EXPECT_TRUE(XORBlock(short_dst, src, key, iv));
  // In place is allowed; a shifted overlap is not.
  std::vector<uint8_t> buf(64, 5);
  EXPECT_FALSE(XORBlock(std::span(buf).first(32), std::span(buf).first(32), key, iv));
  // Destination bytes 1 to 32 share 31 bytes with source bytes 0 to 31, so writing output would
  // change input that is not yet read.
  EXPECT_EQ(XORBlock(std::span(buf).subspan(1, 32), std::span(buf).first(32), key, iv).Message(),
            "XOR destination partly overlaps the source");
}

// The 70000 bytes make three chunks (32768, 32768 and 4464), so a sink that fails on its second
// call shows that the third chunk is not delivered.
TEST(CipherTest, StreamWrapsEveryError) {
  const core::Error sink_full = core::New("sink full");
  const std::vector<uint8_t> key(24, 1), iv(16, 2), src(70000, 3);
  size_t calls = 0;
  core::Error err = XORBlockStream(
      [&](std::span<const uint8_t>) { return ++calls == 2 ? sink_full : core::Error(); }, src, key,
      iv);
  EXPECT_EQ(calls, 2u);  // stops at the first failure
  EXPECT_EQ(err.Message(), "XORBlockStream err: sink full");
  // The sink's own error must remain the cause, so that a caller can still recognise it behind the
  // added text.
  EXPECT_TRUE(err.Is(sink_full));

  const std::vector<uint8_t> bad_key(20, 1);
  err = XORBlockStream([](std::span<const uint8_t>) { return core::Error(); }, src, bad_key, iv);
  EXPECT_EQ(err.Message(),
            "XORBlockStream err: invalid AES key length 20 (must be 16, 24 or 32 bytes)");
  // A null writer has to come back as an error value, not be called.
  EXPECT_EQ(XORBlockStream(nullptr, src, key, iv).Message(), "XORBlockStream err: no writer given");
}

}  // namespace
}  // namespace ketradb
