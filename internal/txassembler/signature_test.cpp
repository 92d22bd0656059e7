// The signed half: ParseRSV (v forms, low-s rule, refusals), the EIP-155 signing hash and
// Finalize, checked against the published EIP-155 example and against libsecp256k1.
#include "internal/txassembler/signature.h"

#include <gtest/gtest.h>

#include <string>

#include "core/random.h"
#include "internal/txassembler/rlp.h"
#include "internal/txassembler/transaction.h"
#include "testing/secp256k1_signer.h"

namespace txassembler {
namespace {

// Pads on the left to 64 digits, since r and s have a fixed width in signature text. v must fit in
// 32 bytes; for a longer one the padding count would wrap around.
std::string Hex32(const BigInt& v) {
  std::vector<uint8_t> b = BigEndianBytes(v);
  std::string h = core::HexEncode(b);
  return std::string(64 - h.size(), '0') + h;
}

// Gives an integer as it appears inside the raw transaction: 37 is the single byte 25, and 169099
// becomes 8302948b, a length prefix and three bytes.
std::string RLPIntHex(const BigInt& v) {
  std::vector<uint8_t> out;
  rlp::AppendInt(out, v);
  return core::HexEncode(out);
}

// The EIP-155 example: nonce 9, 20 gwei, 21000 gas, to 0x3535…35, 1 ether, chain id 1.
Unsigned Eip155Example() {
  Unsigned u;
  u.Network = "ETHEREUM_MAINNET";
  u.ChainID = 1;
  u.Nonce = 9;
  u.GasPrice = BigInt("20000000000");
  u.GasLimit = 21000;
  u.To = *parseAddress("0x3535353535353535353535353535353535353535");
  u.Value = BigInt("1000000000000000000");
  // Comes last because the hash covers the fields set above. Data stays empty and is encoded as
  // 80.
  u.SigHash = SigningHash(u);
  return u;
}

// This s is already below n/2, so ParseRSV hands it back unchanged and the expected texts can use
// it directly.
const BigInt kExampleR("0x28ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276");
const BigInt kExampleS("0x67cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83");
const char kExampleRaw[] =
    "0xf86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a7640000"
    "8025a028ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f761aecb"
    "703304b3800ccf555c9f3dc64214b297fb1966a3b6d83";

// Covers encoding and hashing without any signer. Chain id 1 with recovery id 0 gives v = 37, the
// byte 25 just before the first a0 in kExampleRaw.
TEST(Eip155, SigningHashAndRawTransactionOfThePublishedExample) {
  const Unsigned u = Eip155Example();
  EXPECT_EQ(core::HexEncode(u.SigHash),
            "daf5a779ae972f972197303d7b574746c7ef83eadac0f2791ad23db92e4c8e53");
  core::Result<std::string> raw = Finalize(&u, kExampleR, kExampleS, 0);
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(*raw, kExampleRaw);
}

TEST(Eip155, SignedByLibsecp256k1WithTheExampleKey) {
  testkit::PrivateKey key;
  key.fill(0x46);
  const Unsigned u = Eip155Example();
  EXPECT_EQ(testkit::AddressOf(key), "0x9d8a62f656a8d1615c1294fd71e9cfb3e4855a4f");
  // Both spellings of v must end in the same raw transaction, because ParseRSV folds 27 and 28
  // into the 0 or 1 that Finalize accepts.
  for (int v_offset : {0, 27}) {
    core::Result<RSV> sig = ParseRSV("0x" + testkit::SignHex(key, u.SigHash, v_offset));
    ASSERT_TRUE(sig) << sig.error().Message();
    core::Result<std::string> raw = Finalize(&u, sig->R, sig->S, sig->RecoveryID);
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, kExampleRaw);  // RFC 6979 nonces make the example repeatable
  }
}

// Expected values follow chain id * 2 + 35 + recovery id: 84532 gives 169064 + 35 = 169099.
// Finalize does not compare the signature with the hash, so the example's r and s serve for every
// chain id.
TEST(Finalize, WritesEip155V) {
  struct Case {
    uint64_t chain_id;
    int recovery_id;
    BigInt v;
  } cases[] = {
      {1, 0, 37}, {1, 1, 38}, {11155111, 1, 22310258}, {11155111, 0, 22310257}, {84532, 0, 169099},
  };
  for (const auto& c : cases) {
    Unsigned u = Eip155Example();
    u.ChainID = c.chain_id;
    core::Result<std::string> raw = Finalize(&u, kExampleR, kExampleS, c.recovery_id);
    ASSERT_TRUE(raw);
    // Each a0 is the RLP prefix of a 32-byte string, 0x80 + 32. It fits because both example
    // values have a non-zero first byte.
    const std::string tail = RLPIntHex(c.v) + "a0" + Hex32(kExampleR) + "a0" + Hex32(kExampleS);
    EXPECT_TRUE(raw->ends_with(tail)) << c.chain_id << "/" << c.recovery_id << ": " << *raw;
  }
}

// Each call breaks one rule only, since the first failing check decides the message. 27 is refused
// too: folding it is ParseRSV's work.
TEST(Finalize, Refusals) {
  const Unsigned u = Eip155Example();
  EXPECT_EQ(Finalize(nullptr, kExampleR, kExampleS, 0).error().Message(),
            "txassembler: nil unsigned");
  EXPECT_EQ(Finalize(&u, kExampleR, kExampleS, 2).error().Message(),
            "txassembler: recoveryID must be 0 or 1, got 2");
  EXPECT_EQ(Finalize(&u, kExampleR, kExampleS, 27).error().Message(),
            "txassembler: recoveryID must be 0 or 1, got 27");
  EXPECT_EQ(Finalize(&u, 0, kExampleS, 0).error().Message(),
            "txassembler: signature r out of range");
  EXPECT_EQ(Finalize(&u, kExampleR, Secp256k1N(), 0).error().Message(),
            "txassembler: signature s out of range");
  EXPECT_EQ(Finalize(&u, kExampleR, -kExampleS, 0).error().Message(),
            "txassembler: signature s out of range");
  Unsigned bad = u;
  bad.ChainID = 0;
  EXPECT_EQ(Finalize(&bad, kExampleR, kExampleS, 0).error().Message(),
            "txassembler: ChainID must be positive");
  // Starts again from the valid copy; with ChainID still 0, that error would come first and hide
  // the one for Value.
  bad = u;
  bad.Value = -1;
  EXPECT_EQ(Finalize(&bad, kExampleR, kExampleS, 0).error().Message(),
            "txassembler: negative Value");
}

TEST(ParseRSV, RecoveryIdFormsAndLowS) {
  const std::string r = Hex32(kExampleR), s = Hex32(kExampleS);
  // The mirror image of the example's s, above n/2. Lowering it must give back kExampleS.
  const std::string high_s = Hex32(Secp256k1N() - kExampleS);
  struct Case {
    std::string text;
    BigInt want_s;
    int want_id;
  } cases[] = {
      {r + s + "00", kExampleS, 0},
      {"0x" + r + s + "01", kExampleS, 1},
      {"0X" + r + s + "1b", kExampleS, 0},    // 27
      {"0x0X" + r + s + "1c", kExampleS, 1},  // 28; both prefixes stripped
      {r + high_s + "1c", kExampleS, 0},      // s above n/2: n - s, id flipped
      {r + high_s + "00", kExampleS, 1},
      {r + Hex32(Secp256k1HalfN()) + "00", Secp256k1HalfN(), 0},  // n/2 itself is low
  };
  for (const auto& c : cases) {
    core::Result<RSV> got = ParseRSV(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->R, kExampleR);
    EXPECT_EQ(got->S, c.want_s) << c.text;
    EXPECT_EQ(got->RecoveryID, c.want_id) << c.text;
    EXPECT_LE(got->S, Secp256k1HalfN());
  }
}

// The sizes count what is left after the prefixes: a second "0x" is not stripped, so 130 + 2 =
// 132. The scalar cases try both ends of the range, with r = 0 and s = n.
TEST(ParseRSV, Refusals) {
  const std::string r = Hex32(kExampleR), s = Hex32(kExampleS);
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {r + s, "txassembler: signature must be 65 bytes (130 hex chars), got 128"},
      {"0x" + r + s + "0", "txassembler: signature must be 65 bytes (130 hex chars), got 129"},
      {"", "txassembler: signature must be 65 bytes (130 hex chars), got 0"},
      {"0x0x" + r + s + "00", "txassembler: signature must be 65 bytes (130 hex chars), got 132"},
      {r + s + "1d", "txassembler: unexpected recovery id 29 (want 0/1 or 27/28)"},
      {r + s + "02", "txassembler: unexpected recovery id 2 (want 0/1 or 27/28)"},
      {std::string(64, '0') + s + "00", "txassembler: signature r out of range"},
      {r + Hex32(Secp256k1N()) + "00", "txassembler: signature s out of range"},
      {r + std::string(64, 'f') + "00", "txassembler: signature s out of range"},
  };
  for (const auto& c : cases) {
    core::Result<RSV> got = ParseRSV(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // 64 + 62 + 2 + 2 = 130 characters, so the text passes the length check and fails only in
  // decoding. Just the prefix is compared, because the rest comes from the hex decoder.
  core::Result<RSV> bad_hex = ParseRSV(r + s.substr(0, 62) + "zz00");
  ASSERT_FALSE(bad_hex);
  EXPECT_TRUE(bad_hex.error().Message().starts_with("txassembler: decode signature hex: "))
      << bad_hex.error().Message();
}

}  // namespace
}  // namespace txassembler
