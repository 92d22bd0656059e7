/*
 * Pins down the exact bytes of value records and value pointers, and checks what decoding leaves
 * behind on short or corrupt input. Record tests encode through one helper, then decode the whole
 * buffer or a cut copy of it. A decoded Value is a view, so tests that look at its bytes keep the
 * encoded buffer in a local. The random tests use fixed seeds, so a failure repeats on the next
 * run. The last tests cover the deletion and expiry rule and how an entry fixes its value log
 * threshold.
 */
#include "ketradb/base/value_struct.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ketradb/base/bytes.h"
#include "ketradb/base/entry.h"
#include "ketradb/base/value_pointer.h"

namespace ketradb {
namespace {

// The buffer holds exactly EncodedSize() bytes, so an Encode that writes more than it announced
// overruns a heap allocation, which ASan can report.
std::vector<uint8_t> Encode(const ValueStruct& vs) {
  std::vector<uint8_t> out(vs.EncodedSize());
  EXPECT_EQ(vs.Encode(out.data()), out.size());
  return out;
}

TEST(ValueStructTest, PointerRecordExample) {
  const ValuePointer vp{.Fid = 7, .Len = 0x1234, .Offset = 20};
  const auto ptr = vp.Encode();
  const std::vector<uint8_t> want_ptr = {7, 0, 0, 0, 0x34, 0x12, 0, 0, 20, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(ptr.begin(), ptr.end()), want_ptr);

  const ValueStruct vs{.Meta = kMetaValuePointer, .ExpiresAt = 300, .Value = AsChars(ptr)};
  const std::vector<uint8_t> enc = Encode(vs);
  // 300 is 0b10'0101100: the low seven bits, 0x2C, get the continuation bit and become 0xAC, then
  // 300 >> 7 = 2 ends the varint. The header is thus 4 bytes, and with the 12-byte pointer the
  // record takes 16.
  std::vector<uint8_t> want = {0x02, 0x00, 0xAC, 0x02};
  want.insert(want.end(), want_ptr.begin(), want_ptr.end());
  EXPECT_EQ(enc, want);
  EXPECT_EQ(vs.EncodedSize(), 16u);

  ValueStruct got;
  got.Version = 42;  // not encoded; Decode leaves it alone
  ASSERT_TRUE(got.Decode(enc));
  EXPECT_EQ(got.Meta, kMetaValuePointer);
  EXPECT_EQ(got.ExpiresAt, 300u);
  EXPECT_EQ(got.Version, 42u);
  EXPECT_EQ(got.Value.data(), reinterpret_cast<const char*>(enc.data()) + 4);  // no copy
  ValuePointer back;
  ASSERT_TRUE(back.Decode(AsBytes(got.Value)));
  EXPECT_EQ(back, vp);
}

TEST(ValueStructTest, EmptyValueNeverExpiringIsThreeBytes) {
  const ValueStruct vs{.Meta = kMetaDeleted, .UserMeta = 9};
  EXPECT_EQ(Encode(vs), (std::vector<uint8_t>{0x01, 0x09, 0x00}));
  ValueStruct got;
  // The encoded vector is a temporary that ends with this statement, so afterwards only the length
  // of Value may be used, not its bytes.
  ASSERT_TRUE(got.Decode(Encode(vs)));
  EXPECT_EQ(got.Meta, kMetaDeleted);
  EXPECT_EQ(got.UserMeta, 9);
  EXPECT_TRUE(got.Value.empty());
}

TEST(ValueStructTest, MalformedRecordsDecodeAsEmpty) {
  // The first three cases fail the 3-byte minimum; the last two pass it and fail in GetUvarint.
  // Fourteen 0x80 bytes leave twelve after the two meta bytes, more than the ten a varint may
  // take.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"meta only", {0x01}},
      {"no expiry varint", {0x01, 0x02}},
      {"varint cut short", {0x01, 0x02, 0x80}},
      {"varint never ends", std::vector<uint8_t>(14, 0x80)},
  };
  for (const Case& c : cases) {
    // Every checked field starts non-zero, so the test fails if a rejected record leaves old
    // contents in place.
    ValueStruct got{.Meta = 3, .UserMeta = 4, .ExpiresAt = 5, .Value = "stale"};
    EXPECT_FALSE(got.Decode(c.bytes)) << c.name;
    EXPECT_EQ(got.Meta, 0) << c.name;
    EXPECT_EQ(got.UserMeta, 0) << c.name;
    EXPECT_EQ(got.ExpiresAt, 0u) << c.name;
    EXPECT_TRUE(got.Value.empty()) << c.name;
  }
}

TEST(ValueStructTest, EveryTruncationOfAValidRecordDecodesSafely) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 300; ++i) {
    std::string value(rng() % 40, '\0');
    for (char& c : value) c = char(rng());
    // Shifting by 0 to 63 bits spreads ExpiresAt over short and long varints; unshifted 64-bit
    // values would nearly all take nine or ten bytes.
    const ValueStruct vs{.Meta = uint8_t(rng()),
                         .UserMeta = uint8_t(rng()),
                         .ExpiresAt = rng() >> (rng() % 64),
                         .Value = value};
    const std::vector<uint8_t> enc = Encode(vs);
    const size_t header = 2 + UvarintLen(vs.ExpiresAt);
    for (size_t cut = 0; cut <= enc.size(); ++cut) {
      const std::vector<uint8_t> prefix(enc.begin(), enc.begin() + cut);  // exact size for ASan
      ValueStruct got;
      const bool ok = got.Decode(prefix);
      // A record has no value length, so a cut inside the value cannot be noticed and just yields
      // a shorter value. With ExpiresAt 300 the header is 4 bytes: cuts 0 to 3 fail, cut 4 gives
      // an empty value and cut 6 gives its first two bytes.
      ASSERT_EQ(ok, cut >= header) << cut;
      if (ok) {
        ASSERT_EQ(got.Meta, vs.Meta);
        ASSERT_EQ(got.UserMeta, vs.UserMeta);
        ASSERT_EQ(got.ExpiresAt, vs.ExpiresAt);
        ASSERT_EQ(got.Value, std::string_view(value).substr(0, cut - header));
      }
    }
  }
}

TEST(ValueStructTest, RandomBytesDecodeWithinBounds) {
  std::mt19937_64 rng(6);
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> b(rng() % 24);
    // About half the bytes have the continuation bit forced on, so long and unfinished varints
    // turn up often.
    for (auto& x : b) x = uint8_t(rng() % 2 ? rng() : 0x80 | rng());
    ValueStruct got;
    if (got.Decode(b)) {
      const auto* begin = reinterpret_cast<const char*>(b.data());
      // The shortest header is 3 bytes, and the view must end exactly where the input does, even
      // when it is empty.
      ASSERT_GE(got.Value.data(), begin + 3);
      ASSERT_EQ(got.Value.data() + got.Value.size(), begin + b.size());
    } else {
      ASSERT_TRUE(got.Value.empty());
    }
  }
}

TEST(MetaTest, DeletedOrExpired) {
  struct Case {
    uint8_t meta;
    uint64_t expires_at, now;
    bool want;
  } cases[] = {
      {0, 0, 1'000, false},        // never expires
      {kMetaDeleted, 0, 0, true},  // tombstone
      {0, 1'000, 999, false},      // not yet
      {0, 1'000, 1'000, true},     // expiry second reached
      {0, 1'000, 1'001, true},    {kMetaValuePointer | kMetaTxnMember, 0, 5, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDeletedOrExpired(c.meta, c.expires_at, c.now), c.want)
        << int(c.meta) << " " << c.expires_at << " " << c.now;
  }
  // The two unused bits stay unused.
  EXPECT_EQ(kMetaDeleted | kMetaValuePointer | kMetaDiscardOlder | kMetaMergeEntry |
                kMetaTxnMember | kMetaTxnEnd,
            0xCF);
}

TEST(ValuePointerTest, EncodingAndShortInput) {
  // The bytes of Fid and Len all differ, so a wrong byte order or swapped fields would show.
  const ValuePointer vp{.Fid = 0x01020304, .Len = 0xA0B0C0D0, .Offset = 0xFFFFFFFF};
  std::string s;
  vp.AppendTo(&s);
  EXPECT_EQ(s, std::string("\x04\x03\x02\x01\xD0\xC0\xB0\xA0\xFF\xFF\xFF\xFF", 12));
  ValuePointer got;
  ASSERT_TRUE(got.Decode(AsBytes(s + "trailing bytes ignored")));
  EXPECT_EQ(got, vp);
  EXPECT_FALSE(got.IsZero());
  for (size_t cut = 0; cut < 12; ++cut) {
    const std::vector<uint8_t> prefix(s.begin(), s.begin() + cut);  // exact size for ASan
    // Starts from a non-zero pointer to prove that a failed Decode clears it.
    ValuePointer short_vp = vp;
    EXPECT_FALSE(short_vp.Decode(prefix)) << cut;
    EXPECT_TRUE(short_vp.IsZero()) << cut;
  }
  EXPECT_TRUE(ValuePointer{}.IsZero());
  EXPECT_FALSE((ValuePointer{.Offset = 1}).IsZero());
}

TEST(EntryTest, ThresholdIsCapturedOnce) {
  Entry e{.Key = "key", .Value = std::string(100, 'v')};
  EXPECT_EQ(e.EstimateSizeAndSetThreshold(1000), 3 + 100 + 2);  // inline
  EXPECT_EQ(e.valThreshold, 1000);
  // A later threshold does not change where this entry's value goes.
  EXPECT_EQ(e.EstimateSizeAndSetThreshold(50), 3 + 100 + 2);
  // The threshold of 1000 stored by the first call still decides; with 50 this 100-byte value
  // would go to the value log.
  EXPECT_TRUE(e.SkipVlogAndSetThreshold(50));

  Entry big{.Key = "key", .Value = std::string(100, 'v')};
  EXPECT_FALSE(big.SkipVlogAndSetThreshold(100));  // length >= threshold goes to the value log
  // The call above fixed the threshold at 100, so 1000 is ignored and the value counts as 14 bytes
  // instead of 100 + 2.
  EXPECT_EQ(big.EstimateSizeAndSetThreshold(1000), 3 + 14);
}

}  // namespace
}  // namespace ketradb
