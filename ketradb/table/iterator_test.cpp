/*
 * Tests the single-table Iterator and the ConcatIterator in both directions. SeekTest fixes the
 * landing rules on ten known keys, two tests cover tables without blocks and the references that
 * keep files alive, and the model test compares random seeks and scans with a sorted map.
 * Throughout, keys carry a version and newer versions sort before older ones, which decides where
 * a seek lands. Iterators hold references on their tables, so the tests finish with them before
 * dropping their own.
 */
#include "ketradb/table/iterator.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "ketradb/base/bytes.h"
#include "ketradb/base/checksum.h"
#include "ketradb/fb/table_index_generated.h"
#include "ketradb/table/concat_iterator.h"
#include "ketradb/table/test_util.h"

namespace ketradb::table {
namespace {

using options::CompressionType;
using testing::Entries;
using testing::TestOptions;

std::string K(std::string_view user, uint64_t v) { return KeyWithTs(user, v); }

// Keys "b0".."b9" @ 2 in small blocks, so that several blocks exist.
class SeekTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 10; ++i) entries_[K("b" + std::to_string(i), 2)] = std::string(60, 'v');
    opts_ = TestOptions(CompressionType::kNone, false, 200);
    t_ = testing::BuildInMemory(entries_, opts_);
    ASSERT_NE(t_, nullptr);
    // The seek tests read the first key of block 1 and need a block before it.
    ASSERT_GT(t_->NumBlocks(), 2);
  }
  void TearDown() override { EXPECT_FALSE(t_->DecrRef()); }

  // The key the iterator lands on after Seek(target), or "" when invalid.
  std::string SeekTo(std::string_view target, int opt) {
    // The iterator dies when this function returns, which releases its table reference ahead of
    // TearDown. The key is copied out because it views the iterator's memory.
    auto it = t_->NewIterator(opt);
    it->Seek(target);
    std::string got = it->Valid() ? std::string(it->Key()) : "";
    // An empty result must mean the end of the table, not a block that failed to load.
    EXPECT_FALSE(it->Err());
    return got;
  }

  Entries entries_;
  Options opts_;
  Table* t_ = nullptr;
};

TEST_F(SeekTest, ForwardSeeks) {
  EXPECT_EQ(SeekTo(K("a", 1), 0), K("b0", 2));   // before the first key
  // The search picks the last block, finds nothing in it, and moving on to the block after it
  // reaches the end.
  EXPECT_EQ(SeekTo(K("c", 1), 0), "");           // past the last key
  EXPECT_EQ(SeekTo(K("b3", 2), 0), K("b3", 2));  // exact
  // b3@1 sorts after b3@2, so the next key is b4@2. In the line below, b3@5 sorts before b3@2 and
  // lands on it.
  EXPECT_EQ(SeekTo(K("b3", 1), 0), K("b4", 2));  // an older version than stored
  EXPECT_EQ(SeekTo(K("b3", 5), 0), K("b3", 2));  // a newer version lands on the stored one
  // Between the last key of a block and the first key of the next: the next block's first key.
  auto idx = t_->fetchIndex();
  ASSERT_TRUE(idx);
  const std::string second((*idx)->Block(1).Key);
  std::string before = second;
  before.back() = char(before.back() - 1);  // just before the block's first key
  // Block 0 is the last one whose first key is <= the target, yet its keys are all smaller, so the
  // iterator must go on to block 1.
  EXPECT_EQ(SeekTo(before, 0), second);
}

TEST_F(SeekTest, ReverseSeeks) {
  EXPECT_EQ(SeekTo(K("b3", 2), REVERSED), K("b3", 2));  // equal: stays
  // A backward seek runs the forward seek first: that lands on b4@2, which is not the target, so
  // one step back gives b3@2.
  EXPECT_EQ(SeekTo(K("b3", 1), REVERSED), K("b3", 2));  // between b3@2 and b4@2
  EXPECT_EQ(SeekTo(K("b35", 9), REVERSED), K("b3", 2));
  // The forward seek lands on b0@2 and the step back runs off the front of the table.
  EXPECT_EQ(SeekTo(K("a", 1), REVERSED), "");          // below the first key
  // The forward seek ends past the last key, and the fallback is the table's last entry.
  EXPECT_EQ(SeekTo(K("z", 1), REVERSED), K("b9", 2));  // past the end: the last key
  auto idx = t_->fetchIndex();
  ASSERT_TRUE(idx);
  const std::string second((*idx)->Block(1).Key);
  std::string before = second;
  before.back() = char(before.back() - 1);
  // The largest key below a block's first key is the previous block's last key.
  auto it = entries_.find(second);
  // Guards std::prev below, which needs an element in front of this one.
  ASSERT_NE(it, entries_.begin());
  // The forward part lands on the first key of block 1, so the step back has to load block 0 and
  // take its last entry.
  EXPECT_EQ(SeekTo(before, REVERSED), std::prev(it)->first);
}

TEST_F(SeekTest, ValueCopyOutlivesTheBlock) {
  auto it = t_->NewIterator(0);
  it->Seek(K("b1", 2));
  ASSERT_TRUE(it->Valid());
  std::string buf;
  // The copy's Value views `buf`, not the block, so it survives both the Rewind and the Close
  // below as long as `buf` is left alone.
  ValueStruct copy = it->ValueCopy(&buf);
  it->Rewind();
  ASSERT_TRUE(it->Close().ok());
  EXPECT_EQ(copy.Value, std::string(60, 'v'));
  EXPECT_EQ(copy.Version, 2u);
}

// Builds by hand a table that is nothing but an index and the 20-byte tail. The index has no
// offsets vector, which parses as zero blocks, so each move must report a plain end and no error.
TEST(IteratorTest, TableWithZeroBlocks) {
  flatbuffers::FlatBufferBuilder fbb;
  fb::TableIndexBuilder ti(fbb);
  ti.add_key_count(0);
  fbb.Finish(ti.Finish());
  std::vector<uint8_t> bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  const uint32_t n = uint32_t(bytes.size());
  const uint32_t crc = CRC32C(bytes);
  // The tail after the n index bytes: index length at n, algorithm at n + 4, the sum in two halves
  // at n + 8 and n + 12, and the record length at n + 16. The length and CRC were taken before
  // this resize, so they cover the index alone.
  bytes.resize(n + 20);
  StoreBE32(&bytes[n], n);
  StoreLE32(&bytes[n + 4], 0);
  StoreLE32(&bytes[n + 8], crc);
  StoreLE32(&bytes[n + 12], 0);
  StoreBE32(&bytes[n + 16], 12);
  Options o = TestOptions();
  auto t = Table::OpenInMemory(bytes, 3, o);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->NumBlocks(), 0);
  for (int opt : {0, REVERSED}) {
    auto it = (*t)->NewIterator(opt);
    it->Rewind();
    EXPECT_FALSE(it->Valid());
    it->Seek(K("a", 1));
    EXPECT_FALSE(it->Valid());
    EXPECT_FALSE(it->Err());
  }
  // The only table is empty, so Rewind selects it, finds no entry, and skips past it to the end.
  ConcatIterator ci({*t}, 0);
  ci.Rewind();
  EXPECT_FALSE(ci.Valid());
  EXPECT_FALSE(ci.Close());
  EXPECT_FALSE((*t)->DecrRef());
}

TEST(ConcatIteratorTest, EmptyListAndCloseReleasesEveryTable) {
  ConcatIterator none({}, 0);
  none.Rewind();
  EXPECT_FALSE(none.Valid());
  none.Seek(K("a", 1));
  EXPECT_FALSE(none.Valid());
  EXPECT_FALSE(none.Close());

  testing::TempDir dir;
  Options o = TestOptions();
  Table* a = testing::BuildFile({{K("a", 1), "1"}}, o, dir.path(), 1);
  Table* b = testing::BuildFile({{K("b", 1), "2"}}, o, dir.path(), 2);
  ASSERT_TRUE(a && b);
  // The names are copied now because the tables may be gone by the time they are checked.
  const std::string pa = a->Filename(), pb = b->Filename();
  {
    ConcatIterator ci({a, b}, REVERSED);
    // From here only the concat iterator and the iterators it creates keep the tables alive.
    // Releasing the last reference deletes the file, which is why the files exist before Close and
    // are gone afterwards.
    EXPECT_FALSE(a->DecrRef());  // the concat iterator's references keep the files
    EXPECT_FALSE(b->DecrRef());
    std::vector<std::string> got;
    for (ci.Rewind(); ci.Valid(); ci.Next()) got.emplace_back(ci.Value().Value);
    EXPECT_EQ(got, (std::vector<std::string>{"2", "1"}));
    EXPECT_TRUE(std::filesystem::exists(pa));
    EXPECT_FALSE(ci.Close());
  }
  EXPECT_FALSE(std::filesystem::exists(pa));
  EXPECT_FALSE(std::filesystem::exists(pb));
}

// Random versioned keys over a small alphabet (shared prefixes, several versions per key),
// written as several tables; every seek and scan is compared with a sorted map.
TEST(IteratorModelTest, RandomSeeksAndScansMatchASortedMap) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(20261221);
  for (int round = 0; round < 6; ++round) {
    // Six rounds pair each of three compression values with plain (rounds 0 to 2) and encrypted (3
    // to 5) tables; round 4, for instance, is value 1, encrypted.
    const auto compression = CompressionType(round % 3);
    const bool encrypted = round >= 3;
    Options o = TestOptions(compression, encrypted, 64 + int(rng() % 512));
    o.BlockCache = std::make_shared<BlockCache>(BlockCache::Options{.MaxCost = 1 << 20});
    Entries model;
    auto randomUser = [&] {
      std::string s;
      const size_t len = 1 + rng() % 6;
      for (size_t i = 0; i < len; ++i) s += char('a' + rng() % 4);
      return s;
    };
    const int n = 500 + int(rng() % 2000);
    // Loops on the map's size because a repeated key only overwrites its value. It can finish: 1
    // to 6 letters out of 4 give 5460 user keys, times 6 versions, far above the largest n of
    // 2499.
    while (int(model.size()) < n) {
      model[K(randomUser(), 1 + rng() % 6)] = std::to_string(rng() % 1000);
    }
    // Split into tables at random points (never inside one key).
    std::vector<Entries> parts(1);
    for (const auto& kv : model) {
      // Walking the map in order gives tables that are sorted and disjoint, as ConcatIterator
      // requires. The first test keeps the first table from being empty. Versions of one user key
      // may still fall into two neighbouring tables.
      if (!parts.back().empty() && rng() % 300 == 0) parts.emplace_back();
      parts.back().insert(kv);
    }
    std::vector<Table*> tables;
    for (size_t i = 0; i < parts.size(); ++i) {
      tables.push_back(testing::BuildInMemory(parts[i], o, 100 + i));
      ASSERT_NE(tables.back(), nullptr);
    }

    const std::vector<std::pair<std::string, std::string>> flat(model.begin(), model.end());
    // Index of the first key >= target in flat.
    auto lowerBound = [&](const std::string& target) {
      // The binary search compares with CompareKeys, so `flat` must be in that same order.
      return size_t(std::lower_bound(flat.begin(), flat.end(), target,
                                     [](const auto& kv, const std::string& t) {
                                       return CompareKeys(kv.first, t) < 0;
                                     }) -
                    flat.begin());
    };

    // Predicts where a seek must land in `flat`, then follows the iterator for up to eight
    // entries. It returns void because the ASSERT macros leave a function by a bare return; a
    // failure therefore ends this call, not the whole test.
    auto check = [&](ketradb::Iterator& it, bool reversed, const std::string& target, size_t lo,
                     size_t hi) {  // the iterator covers flat[lo, hi)
      it.Seek(target);
      int64_t pos;
      // Clamping turns the position in the whole list into one for this table. For a table
      // covering [10, 20), a bound of 25 becomes 20: forward finds nothing, backward gives 19. A
      // bound of 4 becomes 10: forward gives 10, backward nothing.
      size_t lb = std::clamp(lowerBound(target), lo, hi);
      if (!reversed) {
        pos = lb < hi ? int64_t(lb) : -1;
      } else {
        if (lb < hi && flat[lb].first == target) {
          pos = int64_t(lb);
        } else {
          pos = lb > lo ? int64_t(lb) - 1 : -1;
        }
      }
      for (int step = 0; step < 8; ++step) {
        // Covers both a seek that found nothing (-1) and steps that ran off either end. `pos` is
        // signed so that it can go below zero.
        if (pos < 0 || pos >= int64_t(hi) || pos < int64_t(lo)) {
          ASSERT_FALSE(it.Valid()) << "target " << target << " step " << step;
          return;
        }
        ASSERT_TRUE(it.Valid()) << "target " << target << " step " << step;
        ASSERT_EQ(it.Key(), flat[size_t(pos)].first);
        ASSERT_EQ(it.Value().Value, flat[size_t(pos)].second);
        it.Next();
        pos += reversed ? -1 : 1;
      }
    };

    for (bool reversed : {false, true}) {
      const int opt = reversed ? REVERSED : 0;
      // Full scans.
      ConcatIterator ci(tables, opt);
      size_t count = 0;
      for (ci.Rewind(); ci.Valid(); ci.Next()) {
        const auto& want = reversed ? flat[flat.size() - 1 - count] : flat[count];
        ASSERT_EQ(ci.Key(), want.first);
        ++count;
      }
      // The comparisons inside the loop would also pass for a scan that stopped early; the count
      // catches that.
      EXPECT_EQ(count, flat.size());
      // Seeks: existing keys, neighbours of existing keys, random keys.
      std::vector<std::unique_ptr<Iterator>> perTable;
      std::vector<std::pair<size_t, size_t>> ranges;
      size_t at = 0;
      for (size_t i = 0; i < tables.size(); ++i) {
        perTable.push_back(tables[i]->NewIterator(opt));
        // The part of `flat` this table holds: sizes 300 and 250 give [0, 300) and [300, 550).
        ranges.emplace_back(at, at + parts[i].size());
        at += parts[i].size();
      }
      for (int q = 0; q < 300; ++q) {
        std::string target;
        switch (q % 3) {
          case 0:
            target = flat[rng() % flat.size()].first;
            break;
          case 1: {
            target = flat[rng() % flat.size()].first;
            const uint64_t v = ParseTs(target);
            // A version next to a stored one, which may or may not exist itself. Stored versions
            // run from 1 to 6, so this reaches 0 and 7, just outside them.
            target = K(ParseKey(target), rng() % 2 ? v + 1 : v - 1);
            break;
          }
          default:
            target = K(randomUser(), rng() % 8);
        }
        check(ci, reversed, target, 0, flat.size());
        const size_t ti = rng() % tables.size();
        // The same iterators serve all 300 queries, so a seek must also work from wherever the
        // previous check stopped, including the end.
        check(*perTable[ti], reversed, target, ranges[ti].first, ranges[ti].second);
      }
      EXPECT_FALSE(ci.Close());
      for (auto& it : perTable) EXPECT_FALSE(it->Close());
    }
    // The iterators were closed above, so these are the test's own references from the build.
    for (Table* t : tables) EXPECT_FALSE(t->DecrRef());
  }
}

}  // namespace
}  // namespace ketradb::table
