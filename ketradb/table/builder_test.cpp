/*
 * Builds small tables with Builder and checks them, some byte by byte against the block and footer
 * layout, others by opening the result and reading back its counts and sizes. The usual path is
 * Add or AddStaleKey, then Finish (or Done followed by Copy) for the bytes, then
 * Table::OpenInMemory with the same Options. An opened table carries a reference that the test
 * gives back with DecrRef. The last two tests need no builder: they cover file names and the
 * 12-byte checksum record.
 */
#include "ketradb/table/builder.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ketradb/base/bloom.h"
#include "ketradb/base/bytes.h"
#include "ketradb/base/checksum.h"
#include "ketradb/base/errors.h"
#include "ketradb/table/filename.h"
#include "ketradb/table/test_util.h"

namespace ketradb::table {
namespace {

using testing::TestOptions;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(BuilderTest, OneEntryTableHasTheDocumentedBlock) {
  Options o = TestOptions();
  Builder b(o);
  ValueStruct v;
  v.Value = "x";
  b.Add(KeyWithTs("a", 1), v, 0);
  auto bytes = b.Finish();

  // Entry header, two little-endian 16-bit numbers: 0 bytes shared with the block's first key,
  // then 9 bytes of key stored here ("a" plus the 8-byte version suffix).
  std::vector<uint8_t> want = {0x00, 0x00, 0x09, 0x00};
  for (uint8_t c : KeyWithTs("a", 1)) want.push_back(c);
  // Three zero bytes of value header and 'x' (0x78) end the entry. Then comes the block's trailer:
  // the entry's offset, 0, in four bytes, and the entry count, 1, big-endian. The sum is 4 + 9 + 4
  // + 4 + 4 = 25 bytes, which is what the checksum covers.
  for (uint8_t c : {0x00, 0x00, 0x00, 0x78, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01})
    want.push_back(c);
  ASSERT_EQ(want.size(), 25u);
  const uint32_t crc = CRC32C(want);
  for (uint8_t c : {0, 0, 0, 0}) want.push_back(c);  // algorithm CRC-32C, i32le
  // The sum takes eight bytes although a CRC has 32 bits. It is widened before the shift because
  // shifting a 32-bit value by 32 or more is undefined; the upper four bytes come out as zero.
  for (int i = 0; i < 8; ++i) want.push_back(uint8_t(uint64_t{crc} >> (8 * i)));
  // Length of the checksum record, big-endian: 25 + 12 + 4 = 41 bytes for the block.
  for (uint8_t c : {0x00, 0x00, 0x00, 0x0C}) want.push_back(c);
  ASSERT_EQ(want.size(), 41u);
  ASSERT_GT(bytes.size(), 41u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 41), want);

  // Footer: index, its length, a 12-byte CRC-32C record of it, 12.
  const size_t n = bytes.size();
  EXPECT_EQ(LoadBE32(&bytes[n - 4]), 12u);
  const uint32_t indexLen = LoadBE32(&bytes[n - 20]);
  // The fixed tail is 20 bytes: index length (4), algorithm (4), sum (8), record length (4). With
  // the single block's 41 bytes in front, this equation leaves no room for stray bytes.
  EXPECT_EQ(41 + indexLen + 20, n);
  EXPECT_EQ(LoadLE32(&bytes[n - 16]), 0u);
  EXPECT_EQ(LoadLE32(&bytes[n - 12]), CRC32C({&bytes[41], indexLen}));

  auto t = Table::OpenInMemory(bytes, 5, o);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->NumBlocks(), 1);
  EXPECT_EQ((*t)->KeyCount(), 1u);
  EXPECT_EQ((*t)->MaxVersion(), 1u);
  EXPECT_EQ((*t)->UncompressedSize(), 41u);
  EXPECT_EQ((*t)->OnDiskSize(), 41u + indexLen);  // no value-log bytes
  EXPECT_EQ((*t)->IndexSize(), indexLen);
  EXPECT_TRUE((*t)->HasBloomFilter());
  EXPECT_EQ((*t)->BloomFilterSize(), 9);
  EXPECT_EQ((*t)->Smallest(), KeyWithTs("a", 1));
  EXPECT_EQ((*t)->Biggest(), KeyWithTs("a", 1));
  EXPECT_FALSE((*t)->DoesNotHave(Hash("a")));
  // A bloom filter never denies a key it was given but may fail to deny an absent one, so this
  // line relies on the hash of "b" missing the bits set for "a".
  EXPECT_TRUE((*t)->DoesNotHave(Hash("b")));
  // An Error is true when one is set, so EXPECT_FALSE means success here; a Result such as `t` is
  // true on success.
  EXPECT_FALSE((*t)->DecrRef());
}

TEST(BuilderTest, KeysArePrefixCompressedAgainstTheBlocksFirstKey) {
  Builder b(TestOptions());
  ValueStruct v;  // empty value: 3 bytes
  b.Add(KeyWithTs("key1", 4), v, 0);
  b.Add(KeyWithTs("key2", 4), v, 0);
  b.Add(KeyWithTs("kez", 4), v, 0);
  auto bytes = b.Finish();
  // Entry 1 starts after entry 0 (4 + 12 + 3 bytes): overlap 3, diff 9, then "2" and the suffix.
  EXPECT_EQ(bytes[19], 3);
  EXPECT_EQ(bytes[20], 0);
  EXPECT_EQ(bytes[21], 9);
  EXPECT_EQ(bytes[22], 0);
  EXPECT_EQ(bytes[23], '2');
  // Entry 2 is compressed against "key1...", not against its predecessor: overlap 2 ("ke").
  const size_t e2 = 19 + 4 + 9 + 3;
  EXPECT_EQ(bytes[e2], 2);
  EXPECT_EQ(bytes[e2 + 2], 9);
}

// Block size 100 against a 500-byte value: the big entry can neither join the block of "a" nor
// leave room for "c", so three entries make three blocks. Nothing is split or refused for being
// larger than a block.
TEST(BuilderTest, AnEntryLargerThanTheBlockSizeGetsABlockOfItsOwn) {
  Options o = TestOptions(options::CompressionType::kNone, false, 100);
  Builder b(o);
  ValueStruct small, big;
  small.Value = "s";
  // Kept in a named string because ValueStruct's Value is a view; the bytes must stay alive until
  // Add has run.
  const std::string bigValue(500, 'b');
  big.Value = bigValue;
  b.Add(KeyWithTs("a", 1), small, 0);
  b.Add(KeyWithTs("b", 1), big, 0);
  b.Add(KeyWithTs("c", 1), small, 0);
  auto t = Table::OpenInMemory(b.Finish(), 1, o);
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_EQ((*t)->NumBlocks(), 3);
  for (int i = 0; i < 3; ++i) {
    auto blk = (*t)->block(i, false);
    ASSERT_TRUE(blk);
    EXPECT_EQ((*blk)->numEntries, 1u);
  }
  EXPECT_FALSE((*t)->DecrRef());
}

// Done on a builder without entries yields size 0, and a second Close must do no harm.
TEST(BuilderTest, EmptyBuilder) {
  Builder b(TestOptions(options::CompressionType::kSnappy));
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.Done().Size, 0u);
  b.Close();
  b.Close();
}

TEST(BuilderTest, OnDiskAndStaleSizes) {
  Options o = TestOptions(options::CompressionType::kNone, false, 80);
  Builder b(o);
  ValueStruct v;
  v.Value = "12345";
  // Versions are added as 3, 2, 1 because a newer version of the same user key sorts first.
  b.Add(KeyWithTs("a", 3), v, 1000);       // value-log bytes count in OnDiskSize
  b.AddStaleKey(KeyWithTs("a", 2), v, 0);  // 9 + 5 + 8 stale
  b.AddStaleKey(KeyWithTs("a", 1), v, 0);  // starts block 2: a further 9 + 8
  BuildData bd = b.Done();
  ASSERT_EQ(bd.blocks.size(), 2u);
  // Copy writes into memory the caller owns, so the buffer is sized from bd.Size beforehand.
  std::vector<uint8_t> bytes(bd.Size);
  ASSERT_EQ(bd.Copy(bytes.data()), bd.Size);
  auto t = Table::OpenInMemory(bytes, 1, o);
  ASSERT_TRUE(t) << t.error().Message();
  // Each stale entry counts 22 bytes, and the one that opens a block 17 more: 22 + 22 + 17 = 61.
  // The live a@3 adds nothing.
  EXPECT_EQ((*t)->StaleDataSize(), uint32_t(22 + 22 + 17));
  EXPECT_EQ((*t)->OnDiskSize(),
            1000 + bd.blocks[0].size() + bd.blocks[1].size() + (*t)->IndexSize());
  EXPECT_EQ((*t)->MaxVersion(), 3u);
  EXPECT_EQ((*t)->KeyCount(), 3u);
  EXPECT_FALSE((*t)->DecrRef());
}

TEST(BuilderTest, ReachedCapacity) {
  for (auto c : {options::CompressionType::kNone, options::CompressionType::kSnappy}) {
    Options o = TestOptions(c);
    o.TableSize = 64 << 10;
    Builder b(o);
    ValueStruct v;
    const std::string value(100, 'v');
    v.Value = value;
    int n = 0;
    while (!b.ReachedCapacity() && n < 100000) b.Add(KeyWithTs("k" + std::to_string(n++), 1), v, 0);
    EXPECT_LT(n, 100000);
    EXPECT_GT(n, 100);
    // Blocks in flight to the workers are counted: the table ends within a block or two (the
    // current block and the filter are not in the estimate) of its target size.
    EXPECT_LE(b.Done().Size, o.TableSize + 2 * uint64_t(o.BlockSize)) << int(c);
  }
}

TEST(BuilderTest, WithoutBloomFilter) {
  Options o = TestOptions();
  o.BloomFalsePositive = 0;
  auto* t = testing::BuildInMemory({{KeyWithTs("a", 1), "x"}}, o);
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->HasBloomFilter());
  // Without a filter the table cannot rule out a key, so even an absent one gets false, meaning
  // "may be here".
  EXPECT_FALSE(t->DoesNotHave(Hash("zzz")));
  EXPECT_FALSE(t->DecrRef());
}

TEST(FilenameTest, NamesAndIds) {
  EXPECT_EQ(NewFilename(7, "/d"), "/d/000007.sst");
  EXPECT_EQ(NewFilename(1234567, "/d/"), "/d/1234567.sst");
  EXPECT_EQ(ParseFileID("000007.sst"), std::make_pair(uint64_t{7}, true));
  EXPECT_EQ(ParseFileID("/x/y/1234567.sst"), std::make_pair(uint64_t{1234567}, true));
  // One case per way to fail: wrong suffix, no digits, a sign, a letter among the digits, no dot,
  // and a number beyond 64 bits.
  for (const char* bad : {"000007.mem", ".sst", "-5.sst", "+5.sst", "12a.sst", "sst",
                          "99999999999999999999999.sst"}) {
    EXPECT_EQ(ParseFileID(bad), std::make_pair(uint64_t{0}, false)) << bad;
  }
}

TEST(ChecksumRecordTest, EncodeDecodeVerify) {
  const auto data = Bytes("123456789");
  // 0xE3069283 is the well-known CRC-32C check value of "123456789"; in decimal it is the
  // 3808858755 expected in the message below.
  Checksum c{0, 0xE3069283};
  uint8_t rec[12];
  EncodeChecksum(c, rec);
  auto back = DecodeChecksum(rec);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Sum, 0xE3069283u);
  EXPECT_FALSE(VerifyChecksum(data, *back));
  auto xx = CalculateChecksum(data, 1);
  ASSERT_TRUE(xx);
  EXPECT_FALSE(VerifyChecksum(data, Checksum{1, *xx}));

  auto bad = VerifyChecksum(data, Checksum{0, 1});
  EXPECT_TRUE(bad.Is(ErrChecksumMismatch));
  EXPECT_EQ(bad.Message(), "actual: 3808858755, expected: 1 err: checksum mismatch");
  // The wrong sum plays no part here: algorithm 7 is refused before sums are compared.
  EXPECT_TRUE(VerifyChecksum(data, Checksum{7, 1}).Is(ErrChecksumType));
  EXPECT_EQ(ErrChecksumType.Message(), "checksum type not supported");
  auto shortRec = DecodeChecksum(std::span<const uint8_t>(rec, 11));
  ASSERT_FALSE(shortRec);
  EXPECT_EQ(shortRec.error().Message(), "buffer too small for unmarshaling");
}

}  // namespace
}  // namespace ketradb::table
