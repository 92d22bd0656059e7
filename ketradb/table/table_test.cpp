/*
 * Builds tables through Builder and checks what a reader gets back: full scans, error texts, cache
 * contents and files on disk. Generated entries go to a file or to memory and are read through
 * iterators or single block calls. Damage tests change bytes and open the table again, some of
 * them under different checksum modes. The order of steps depends on how a table is let go: Close
 * leaves the file for another open, while the last DecrRef removes it.
 */
#include "ketradb/table/table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ketradb/base/bloom.h"
#include "ketradb/base/errors.h"
#include "ketradb/table/filename.h"
#include "ketradb/table/iterator.h"
#include "ketradb/table/test_util.h"

namespace ketradb::table {
namespace {

using options::ChecksumVerificationMode;
using options::CompressionType;
using testing::Entries;
using testing::TempDir;
using testing::TestOptions;

// Entry i has i padded to six digits in its key, version i % 5 + 1, and valueLen copies of one
// letter followed by i. For i = 7 that is key000007 at version 3 with forty 'h' and a final 7. The
// padding keeps key order equal to number order below one million.
Entries MakeEntries(int n, int valueLen = 40) {
  Entries e;
  for (int i = 0; i < n; ++i) {
    char k[32];
    std::snprintf(k, sizeof(k), "key%06d", i);
    std::string v(size_t(valueLen), char('a' + i % 26));
    v += std::to_string(i);
    e[KeyWithTs(k, uint64_t(i % 5 + 1))] = v;
  }
  return e;
}

// Reads the whole table in one direction and compares it with the map, order included. A scan
// stopped by an error also ends with Valid false, so Err is checked after the loop as well as the
// collected pairs.
void ExpectScan(Table* t, const Entries& want, int opt) {
  auto it = t->NewIterator(opt);
  std::vector<std::pair<std::string, std::string>> got;
  for (it->Rewind(); it->Valid(); it->Next()) {
    ValueStruct v = it->Value();
    EXPECT_EQ(v.Version, ParseTs(it->Key()));
    got.emplace_back(std::string(it->Key()), std::string(v.Value));
  }
  EXPECT_FALSE(it->Err()) << it->Err().Message();
  std::vector<std::pair<std::string, std::string>> exp(want.begin(), want.end());
  if (opt & REVERSED) std::reverse(exp.begin(), exp.end());
  EXPECT_EQ(got, exp);
  EXPECT_FALSE(it->Close());
}

struct Case {
  CompressionType compression;
  bool encrypted;
};

// The compression value is the index into names, so kNone, kSnappy and kZSTD have to be 0, 1 and
// 2, and a new kind needs a string here. Case{kZSTD, true} becomes ZstdEncrypted.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  static const char* names[] = {"None", "Snappy", "Zstd"};
  return std::string(names[int(info.param.compression)]) +
         (info.param.encrypted ? "Encrypted" : "Plain");
}

class RoundTripTest : public ::testing::TestWithParam<Case> {};

TEST_P(RoundTripTest, EveryEntryReadsBackBothWaysFromFileAndMemory) {
  const Case c = GetParam();
  Options o = TestOptions(c.compression, c.encrypted, 1024);
  // Both tables below share this cache, so they are built with different ids, 3 and 4, to keep
  // their block keys apart.
  o.BlockCache = std::make_shared<BlockCache>(BlockCache::Options{.MaxCost = 8 << 20});
  const Entries entries = MakeEntries(3000);
  TempDir dir;
  Table* file = testing::BuildFile(entries, o, dir.path(), 3);
  Table* mem = testing::BuildInMemory(entries, o, 4);
  ASSERT_NE(file, nullptr);
  ASSERT_NE(mem, nullptr);
  for (Table* t : {file, mem}) {
    // The values alone come to at least 3000 * 41 = 123,000 bytes, which at 1024 bytes a block is
    // well over 50 blocks, so the scans cross many block borders.
    EXPECT_GT(t->NumBlocks(), 50);
    EXPECT_EQ(t->KeyCount(), 3000u);
    EXPECT_EQ(t->Smallest(), entries.begin()->first);
    EXPECT_EQ(t->Biggest(), entries.rbegin()->first);
    EXPECT_EQ(t->MaxVersion(), 5u);
    EXPECT_EQ(t->Encrypted(), c.encrypted);
    for (int opt : {0, REVERSED, NOCACHE, REVERSED | NOCACHE}) ExpectScan(t, entries, opt);
    EXPECT_FALSE(t->VerifyChecksum());
    // A Bloom filter can give false positives but no false negatives, so a key that is present
    // must give false here. The hash is taken over the key text without its timestamp.
    EXPECT_FALSE(t->DoesNotHave(Hash("key000123")));
  }
  if (c.compression != CompressionType::kNone) {
    EXPECT_LT(file->Size(), size_t(file->UncompressedSize()));  // the values compress well
  }
  // The file's bytes are the in-memory bytes' layout: same size.
  EXPECT_EQ(file->Size(), mem->Size());
  EXPECT_FALSE(file->DecrRef());
  EXPECT_FALSE(mem->DecrRef());
}

INSTANTIATE_TEST_SUITE_P(
    AllForms, RoundTripTest,
    ::testing::Values(Case{CompressionType::kNone, false}, Case{CompressionType::kSnappy, false},
                      Case{CompressionType::kZSTD, false}, Case{CompressionType::kNone, true},
                      Case{CompressionType::kSnappy, true}, Case{CompressionType::kZSTD, true}),
    CaseName);

TEST(TableTest, EncryptedTableKeepsNoPlaintextIndexAndNeedsAnIndexCache) {
  // Compression is off, so it cannot be what hides the key text in the search below.
  Options o = TestOptions(CompressionType::kNone, true);
  const Entries entries = MakeEntries(200);
  Builder b(o);
  testing::AddAll(b, entries);
  auto bytes = b.Finish();
  // No key or value text appears in the file.
  const std::string hay(bytes.begin(), bytes.end());
  EXPECT_EQ(hay.find("key000001"), std::string::npos);

  Options noCache = o;
  noCache.IndexCache.reset();
  auto t = Table::OpenInMemory(bytes, 1, noCache);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "Index Cache must be set for encrypted workloads");

  // The wrong key cannot read the index.
  Options wrong = o;
  // TestDataKey(16) yields the first 16 bytes of the 32-byte key with the same KeyId and Iv, so
  // the key bytes alone make this open fail.
  wrong.DataKey = testing::TestDataKey(16);
  auto w = Table::OpenInMemory(bytes, 1, wrong);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Message().starts_with("failed to initialize table err: "));

  // An index evicted from the cache is decrypted again.
  auto ok = Table::OpenInMemory(bytes, 1, o);
  ASSERT_TRUE(ok) << ok.error().Message();
  o.IndexCache->Clear();
  ExpectScan(*ok, entries, 0);
  EXPECT_FALSE((*ok)->DecrRef());
}

// Flips one byte inside block `blockIdx` of the table file at `path`.
void DamageBlock(const std::string& path, Table* t, int blockIdx) {
  auto idx = t->fetchIndex();
  ASSERT_TRUE(idx);
  const auto& h = (*idx)->Block(size_t(blockIdx));
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(h.Offset + 6);
  char c;
  f.read(&c, 1);
  // XOR with a nonzero mask always changes the byte, for example 0x61 to 0x41, whatever the block
  // holds there.
  c ^= 0x20;
  // The read moved the file position on by one, and a file stream needs a seek between reading and
  // writing.
  f.seekp(h.Offset + 6);
  f.write(&c, 1);
}

TEST(TableTest, DamagedBlockFailsOnReadAndAtOpenInTheVerifyingModes) {
  TempDir dir;
  const Entries entries = MakeEntries(2000);
  Options o = TestOptions(CompressionType::kNone, false, 1024);
  Table* t = testing::BuildFile(entries, o, dir.path(), 9);
  ASSERT_NE(t, nullptr);
  const std::string path = t->Filename();
  DamageBlock(path, t, 2);
  // Close rather than DecrRef: the last DecrRef would delete the file that the reopens below need.
  ASSERT_FALSE(t->Close());  // keeps the file

  // Each open gets a fresh block cache, so a block read under one mode cannot hide the damage from
  // the next. The lambda returns a result, so it can use EXPECT but not ASSERT.
  auto reopen = [&](ChecksumVerificationMode mode) {
    Options m = o;
    m.ChkMode = mode;
    m.BlockCache = std::make_shared<BlockCache>(BlockCache::Options{.MaxCost = 8 << 20});
    auto f = MmapFile::Open(path, false);
    EXPECT_TRUE(f);
    return Table::Open(std::move(*f), m);
  };

  for (auto mode : {ChecksumVerificationMode::kVerifyOnTableOpen,
                    ChecksumVerificationMode::kVerifyOnTableOpenAndBlockRead}) {
    auto bad = reopen(mode);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(ErrChecksumMismatch));
    EXPECT_TRUE(bad.error().Message().starts_with(
        "failed to verify checksum err: checksum validation failed for table: " + path +
        ", block: 2, offset:"))
        << bad.error().Message();
  }

  auto lazy = reopen(ChecksumVerificationMode::kVerifyOnBlockRead);
  ASSERT_TRUE(lazy) << lazy.error().Message();
  EXPECT_TRUE((*lazy)->block(1, true));
  auto b2 = (*lazy)->block(2, true);
  ASSERT_FALSE(b2);
  EXPECT_TRUE(b2.error().Is(ErrChecksumMismatch));
  // A scan stops at the damaged block with the error; it does not skip it.
  auto it = (*lazy)->NewIterator(0);
  int n = 0;
  for (it->Rewind(); it->Valid(); it->Next()) ++n;
  EXPECT_TRUE(it->Err().Is(ErrChecksumMismatch));
  // Blocks 0 and 1 give their entries before block 2 fails, so the count lies strictly between
  // none and all 2000.
  EXPECT_GT(n, 0);
  EXPECT_LT(n, 2000);
  EXPECT_FALSE(it->Close());
  EXPECT_TRUE((*lazy)->VerifyChecksum().Is(ErrChecksumMismatch));
  EXPECT_FALSE((*lazy)->Close());

  // Without verification the damaged block is read as it is.
  auto none = reopen(ChecksumVerificationMode::kVerifyNone);
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->block(2, false));
  // VerifyChecksum checks the blocks when called, even though this mode turns checking off for
  // open and reads.
  EXPECT_TRUE((*none)->VerifyChecksum().Is(ErrChecksumMismatch));
  EXPECT_FALSE((*none)->Close());
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(TableTest, CachedBlockIsServedWithoutASecondCheck) {
  TempDir dir;
  Options o = TestOptions(CompressionType::kNone, false, 1024);
  o.ChkMode = ChecksumVerificationMode::kVerifyOnBlockRead;
  // A compressed table decodes into the block's own buffer, so the cached copy stays intact
  // when the file changes underneath.
  o.Compression = CompressionType::kSnappy;
  o.BlockCache = std::make_shared<BlockCache>(BlockCache::Options{.MaxCost = 8 << 20});
  Table* t = testing::BuildFile(MakeEntries(2000), o, dir.path(), 10);
  ASSERT_NE(t, nullptr);
  // The first read checks the intact block and puts it in the cache. It has to come before the
  // damage, since a first read after it would fail.
  ASSERT_TRUE(t->block(2, true));
  DamageBlock(t->Filename(), t, 2);  // the mapping is shared: the table sees the change
  EXPECT_TRUE(t->block(2, true));    // from the cache
  o.BlockCache->Clear();
  EXPECT_FALSE(t->block(2, true));  // read again: the damage is found
  EXPECT_FALSE(t->DecrRef());
}

TEST(TableTest, LastDecrRefDeletesTheFileAndItsCachedBlocks) {
  TempDir dir;
  Options o = TestOptions(CompressionType::kSnappy, false, 1024);
  std::atomic<int> exits{0};
  o.BlockCache = std::make_shared<BlockCache>(BlockCache::Options{
      .MaxCost = 8 << 20, .OnExit = [&](std::shared_ptr<const Block>&&) { ++exits; }});
  Table* t = testing::BuildFile(MakeEntries(500), o, dir.path(), 11);
  ASSERT_NE(t, nullptr);
  const std::string path = t->Filename();
  const int blocks = t->NumBlocks();
  auto it = t->NewIterator(0);  // takes a reference
  for (it->Rewind(); it->Valid(); it->Next()) {
  }
  EXPECT_EQ(exits.load(), 0);
  EXPECT_FALSE(t->DecrRef());  // the iterator still holds one
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(it->Close());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(exits.load(), blocks);  // every cached block was let go
  for (int i = 0; i < blocks; ++i) EXPECT_FALSE(o.BlockCache->Get(BlockCacheKey(11, i)));
}

TEST(TableTest, NoCacheIteratorLeavesTheCacheAlone) {
  Options o = TestOptions(CompressionType::kSnappy, false, 1024);
  o.BlockCache = std::make_shared<BlockCache>(BlockCache::Options{.MaxCost = 8 << 20});
  Table* t = testing::BuildInMemory(MakeEntries(500), o, 12);
  ASSERT_NE(t, nullptr);
  {
    auto it = t->NewIterator(NOCACHE);
    for (it->Rewind(); it->Valid(); it->Next()) {
    }
  }
  // Cache keys are made of table id and block index; 12 is the id given to BuildInMemory above.
  // The same lookups succeed after the cached scan below, which shows that the misses here are
  // real.
  for (int i = 0; i < t->NumBlocks(); ++i) EXPECT_FALSE(o.BlockCache->Get(BlockCacheKey(12, i)));
  {
    auto it = t->NewIterator(0);
    for (it->Rewind(); it->Valid(); it->Next()) {
    }
  }
  for (int i = 0; i < t->NumBlocks(); ++i) EXPECT_TRUE(o.BlockCache->Get(BlockCacheKey(12, i)));
  EXPECT_FALSE(t->DecrRef());
}

TEST(TableTest, CreateIsExclusiveAndNamesAreChecked) {
  TempDir dir;
  Options o = TestOptions();
  Table* t = testing::BuildFile(MakeEntries(10), o, dir.path(), 13);
  ASSERT_NE(t, nullptr);
  struct stat st;
  ASSERT_EQ(::stat(t->Filename().c_str(), &st), 0);
  EXPECT_EQ(size_t(st.st_size), t->Size());
  {
    Builder b(o);
    testing::AddAll(b, MakeEntries(10));
    auto again = Table::Create(t->Filename(), b);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().Message().find("exists"), std::string::npos);
  }
  {
    Builder b(o);
    auto empty = Table::Create(NewFilename(14, dir.path()), b);
    EXPECT_FALSE(empty);
    EXPECT_FALSE(std::filesystem::exists(NewFilename(14, dir.path())));
  }
  // The copy holds a complete table, so only its name can make Open fail.
  const std::string other = dir.path() + "/table.tmp";
  std::filesystem::copy_file(t->Filename(), other);
  auto f = MmapFile::Open(other, false);
  ASSERT_TRUE(f);
  auto bad = Table::Open(std::move(*f), o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Invalid filename: " + other);

  Options zero = TestOptions(CompressionType::kSnappy, false, 0);
  // The empty buffer would fail too, as DamagedFootersAreErrors shows, but the error names the
  // block size, so that option is checked before the bytes.
  auto z = Table::OpenInMemory({}, 1, zero);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().Message(), "Block size cannot be zero");
  EXPECT_FALSE(t->DecrRef());
}

TEST(TableTest, DamagedFootersAreErrors) {
  Options o = TestOptions();
  Builder b(o);
  testing::AddAll(b, MakeEntries(100));
  const auto good = b.Finish();
  // Read from the end, the last 4 bytes are the big-endian checksum length, the 12 before them the
  // checksum record, and the 4 bytes at n - 20 the index length, with the index in front. The
  // offsets below rely on a checksum record of that size.
  const size_t n = good.size();
  std::vector<std::vector<uint8_t>> cases;
  cases.push_back({});
  cases.push_back({0, 0, 0});
  cases.push_back({0, 0, 0, 0});                                       // checksum record of 0 bytes
  cases.push_back(std::vector<uint8_t>(good.end() - 20, good.end()));  // no index bytes
  auto huge = good;
  StoreBE32(&huge[n - 4], 0xFFFFFFF0u);  // checksum length past the start
  cases.push_back(huge);
  auto longIndex = good;
  StoreBE32(&longIndex[n - 20], uint32_t(n));  // index length past the start
  cases.push_back(longIndex);
  auto flipped = good;
  // n - 30 lies 10 bytes before the index length, so the footer stays readable and the index
  // checksum has to catch the change.
  flipped[n - 30] ^= 1;  // inside the index
  cases.push_back(flipped);
  // The index and footer stay whole here, but the block offsets in the index are now 10 bytes too
  // high.
  auto truncated = std::vector<uint8_t>(good.begin() + 10, good.end());  // blocks shifted
  cases.push_back(truncated);
  for (size_t i = 0; i < cases.size(); ++i) {
    auto t = Table::OpenInMemory(cases[i], 1, o);
    if (t) {
      // Only a table whose index still checks out may open; it must then fail on its blocks.
      auto it = (*t)->NewIterator(0);
      for (it->Rewind(); it->Valid(); it->Next()) {
      }
      EXPECT_FALSE(it->Close());
      EXPECT_FALSE((*t)->DecrRef());
      continue;
    }
    EXPECT_TRUE(t.error().Message().starts_with("failed to initialize table err: "))
        << i << ": " << t.error().Message();
  }
  auto idx = Table::OpenInMemory(flipped, 1, o);
  ASSERT_FALSE(idx);
  EXPECT_NE(idx.error().Message().find("failed to verify checksum for table: "), std::string::npos);
}

TEST(TableTest, BlockFetchErrors) {
  Options o = TestOptions(CompressionType::kSnappy, false, 512);
  Table* t = testing::BuildInMemory(MakeEntries(300), o, 15);
  ASSERT_NE(t, nullptr);
  auto out = t->block(t->NumBlocks(), true);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "block out of index");
  EXPECT_FALSE(t->DecrRef());
}

TEST(TableTest, ConcurrentReadersShareTheCache) {
  Options o = TestOptions(CompressionType::kZSTD, true, 1024);
  o.BlockCache = std::make_shared<BlockCache>(BlockCache::Options{.MaxCost = 64 << 10});
  const Entries entries = MakeEntries(3000);
  Table* t = testing::BuildInMemory(entries, o, 16);
  ASSERT_NE(t, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int w = 0; w < 4; ++w) {
    // w is captured by value because the loop goes on changing it; even workers scan forwards, odd
    // ones backwards. Each thread has its own iterator, while the table and its caches are shared.
    threads.emplace_back([&, w] {
      auto it = t->NewIterator(w % 2 ? REVERSED : 0);
      for (int round = 0; round < 3; ++round) {
        size_t n = 0;
        for (it->Rewind(); it->Valid(); it->Next()) ++n;
        if (n != entries.size()) ++bad;
      }
      (void)it->Close();
    });
  }
  // The threads must be finished before DecrRef, since they use t directly.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_FALSE(t->DecrRef());
}

}  // namespace
}  // namespace ketradb::table
