// The bearer token derived from a node identity file: a known answer computed outside this code
// (SHA-256 over the 64 seed bytes 00..3f followed by the label), and every malformed file.
#include "internal/mchain/identity.h"

#include <gtest/gtest.h>

#include <string>

#include "core/random.h"

namespace mchain {
namespace {

// Hex of the bytes 00, 01, ..., 3f.
std::string SeedHex(size_t n) {
  std::string hex;
  // Byte i has the value i, high digit first: i = 31 (0x1f) appends "1" and then "f". The table
  // lookup holds for i up to 255. `n` sets the seed's length, so 64 gives a valid seed, and 32 and
  // 65 the wrong lengths used below.
  for (size_t i = 0; i < n; ++i) {
    hex += "0123456789abcdef"[i >> 4];
    hex += "0123456789abcdef"[i & 0xf];
  }
  return hex;
}

std::string Identity(const std::string& private_key) {
  // The two other keys must be skipped by the parser. The key text is inserted without JSON
  // escaping, so it must not contain quotes or backslashes.
  return R"({"node_id":"n-1","private_key":")" + private_key + R"(","public_key":"x"})";
}

TEST(DeriveInternalKey, KnownAnswers) {
  // Computed independently: sha256(bytes(range(64)) + b"bridge-mpc-token").hexdigest().
  const std::string want = "f2ee04fdfaca839b0ab4833f375c2202b42eaca6111189d204b0a2a9579e4c92";
  core::Result<std::string> token = DeriveInternalKey(Identity(SeedHex(64)));
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*token, want);
  // Upper-case hex is the same seed.
  std::string upper = SeedHex(64);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A failed derivation yields the empty string here, which differs from `want` and so fails the
  // comparison.
  EXPECT_EQ(DeriveInternalKey(Identity(upper)).value_or(""), want);
  // Another deployment's label: sha256(bytes(range(64)) + b"another-label-16").
  EXPECT_EQ(DeriveInternalKey(Identity(SeedHex(64)), "another-label-16").value_or(""),
            "c3424ac0b9e2db936c80660f8b9af2a7e9f6697465e94ce88006777418d4d328");
}

TEST(DeriveInternalKey, MalformedIdentityFiles) {
  struct Case {
    std::string name;
    std::string json;
    std::string prefix;  // the error's text starts with this
  };
  // The cases follow the stages of the derivation: three fail in the JSON parser, two in the hex
  // decoder and three at the length check. "zz" plus 63 bytes has the right 128 digits, so only
  // the bad characters can be at fault; the extra "0" makes 129 digits.
  const Case cases[] = {
      {"not json", "private_key=00", "mchain: parse identity json: invalid character"},
      {"empty", "", "mchain: parse identity json: unexpected end of JSON input"},
      {"wrong type", R"({"private_key":64})",
       "mchain: parse identity json: json: cannot unmarshal number"},
      {"not hex", Identity("zz" + SeedHex(63)),
       "mchain: decode private_key hex: encoding/hex: invalid byte in hex string"},
      {"odd length", Identity(SeedHex(64) + "0"),
       "mchain: decode private_key hex: encoding/hex: odd length hex string"},
      {"32 bytes", Identity(SeedHex(32)), "mchain: unexpected private_key length 32 (want 64)"},
      {"65 bytes", Identity(SeedHex(65)), "mchain: unexpected private_key length 65 (want 64)"},
      {"missing", R"({"node_id":"n-1"})", "mchain: unexpected private_key length 0 (want 64)"},
  };
  for (const Case& tc : cases) {
    core::Result<std::string> token = DeriveInternalKey(tc.json);
    ASSERT_FALSE(token) << tc.name;
    const std::string& text = token.error().Message();
    EXPECT_TRUE(text.starts_with(tc.prefix)) << tc.name << ": " << text;
    // SeedHex(8) is the first 16 digits of the test seeds, enough to notice an error that quotes
    // the start of the key.
    EXPECT_EQ(text.find(SeedHex(8)), std::string::npos) << "seed quoted: " << text;
  }
}

TEST(DeriveInternalKey, LabelMustBeSixteenASCIIBytes) {
  // The labels have 5, 17 and 16 bytes. The last one has the right length, because its accented
  // letter takes two bytes in UTF-8, so only the ASCII check can refuse it.
  for (std::string label : {"short", "seventeen-bytes!!", "label-with-\xc3\xa9-xy"}) {
    core::Result<std::string> token = DeriveInternalKey(Identity(SeedHex(64)), label);
    ASSERT_FALSE(token) << label;
    EXPECT_EQ(token.error().Message(), "mchain: derivation label must be 16 ASCII bytes");
  }
}

}  // namespace
}  // namespace mchain
