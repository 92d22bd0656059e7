#include "ketradb/level_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "ketradb/base/keys.h"
#include "ketradb/options.h"
#include "ketradb/table/merge_iterator.h"
#include "ketradb/table/test_util.h"

namespace ketradb {
namespace {

using table::Table;
using table::testing::BuildInMemory;
using table::testing::Entries;

constexpr uint64_t kMaxTs = std::numeric_limits<uint64_t>::max();

Options TestOptions() {
  Options opt;
  opt.MetricsEnabled = false;
  opt.NumLevelZeroTables = 2;
  opt.NumLevelZeroTablesStall = 3;
  return opt;
}

// A table holding each user key of `users` at version `ts` with value `value`.
Table* Make(uint64_t id, std::vector<std::string> users, uint64_t ts, const std::string& value) {
  Entries e;
  for (const std::string& u : users) e[KeyWithTs(u, ts)] = value;
  return BuildInMemory(e, table::testing::TestOptions(), id);
}

std::vector<uint64_t> Ids(const std::vector<Table*>& tables) {
  std::vector<uint64_t> ids;
  for (const Table* t : tables) ids.push_back(t->ID());
  return ids;
}

void DecrAll(const std::vector<Table*>& tables) {
  for (Table* t : tables) EXPECT_TRUE(t->DecrRef().ok());
}

TEST(LevelHandlerTest, LevelZeroAdmitsUntilStallAndLooksUpNewestFirst) {
  const Options opt = TestOptions();
  levelHandler l0(opt, 0);
  EXPECT_EQ(l0.strLevel(), "l0");
  std::vector<Table*> made;
  for (uint64_t i = 1; i <= 4; ++i)
    made.push_back(Make(i, {"k", "only" + std::to_string(i)}, i, "v" + std::to_string(i)));
  int64_t size = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(l0.tryAddLevel0Table(made[i]));
    size += static_cast<int64_t>(made[i]->Size());
  }
  EXPECT_FALSE(l0.tryAddLevel0Table(made[3]));  // 3 = NumLevelZeroTablesStall
  EXPECT_EQ(l0.numTables(), 3);
  EXPECT_EQ(l0.getTotalSize(), size);

  const std::vector<Table*> candidates = l0.getTableForKey(KeyWithTs("k", 10));
  EXPECT_EQ(Ids(candidates), (std::vector<uint64_t>{3, 2, 1}));
  DecrAll(candidates);

  // The newest version at or below the read version, across the overlapping tables. With a
  // version already known (newerThan), only tables whose newest version is above it are read: a
  // newer version is still found, an older one is not looked for.
  struct Case {
    std::string user;
    uint64_t readTs;
    uint64_t version;  // 0: none
    std::string value;
    uint64_t newerThan = 0;
  } cases[] = {{"k", 10, 3, "v3"},   {"k", 2, 2, "v2"},      {"k", 1, 1, "v1"},
               {"k", 0, 0, ""},      {"only1", 9, 1, "v1"},  {"only4", 9, 0, ""},
               {"absent", 9, 0, ""}, {"k", 10, 3, "v3", 2},  {"k", 10, 0, "", 3},
               {"k", 2, 2, "v2", 1}, {"only1", 9, 0, "", 1}, {"only1", 9, 1, "v1", 0}};
  for (const Case& c : cases) {
    std::string buf;
    auto got = l0.get(KeyWithTs(c.user, c.readTs), &buf, c.newerThan);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Version, c.version) << c.user << "@" << c.readTs << " > " << c.newerThan;
    EXPECT_EQ(got->Value, c.value) << c.user << "@" << c.readTs << " > " << c.newerThan;
  }

  // Deleting keeps the order of the rest and the totals follow.
  ASSERT_TRUE(l0.deleteTables({made[1]}).ok());
  {
    std::shared_lock lock(l0);
    EXPECT_EQ(Ids(l0.tablesLocked()), (std::vector<uint64_t>{1, 3}));
  }
  EXPECT_EQ(l0.getTotalSize(), size - static_cast<int64_t>(made[1]->Size()));
  EXPECT_TRUE(l0.tryAddLevel0Table(made[3]));

  DecrAll(made);  // the creators' references; the level keeps its own
  EXPECT_EQ(l0.numTables(), 3);
  EXPECT_TRUE(l0.close().ok());
  EXPECT_EQ(l0.numTables(), 0);
}

class DeeperLevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = Make(10, {"a", "b", "c"}, 5, "A");
    b_ = Make(11, {"e", "f", "g"}, 5, "B");
    c_ = Make(12, {"i", "j", "k"}, 5, "C");
    l1_.initTables({c_, a_, b_});  // their first references become the level's
  }
  void TearDown() override { EXPECT_TRUE(l1_.close().ok()); }

  Options opt_ = TestOptions();
  levelHandler l1_{opt_, 1};
  Table *a_, *b_, *c_;
};

// A merge of level-0 tables replaces them with its output as the newest table; the others keep
// their age order (not key order).
TEST(LevelHandlerTest, LevelZeroReplaceKeepsAgeOrder) {
  const Options opt = TestOptions();
  levelHandler l0(opt, 0);
  std::vector<Table*> made = {Make(1, {"z"}, 1, "z"), Make(2, {"m"}, 2, "m"),
                              Make(3, {"a"}, 3, "a"), Make(9, {"b"}, 9, "b")};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(l0.tryAddLevel0Table(made[i]));
  ASSERT_TRUE(l0.replaceTables({made[1]}, {made[3]}).ok());
  {
    std::shared_lock lock(l0);
    EXPECT_EQ(Ids(l0.tablesLocked()), (std::vector<uint64_t>{1, 3, 9}));
  }
  DecrAll(made);  // the builders' references (#2 is freed: the level let go of it)
  EXPECT_TRUE(l0.close().ok());
}

TEST_F(DeeperLevelTest, SortedBySmallestWithOverlapRanges) {
  std::shared_lock lock(l1_);
  EXPECT_EQ(Ids(l1_.tablesLocked()), (std::vector<uint64_t>{10, 11, 12}));
  struct Case {
    std::string left, right;
    std::pair<int, int> want;
  } cases[] = {
      {"", "z", {0, 0}},  {"a", "", {0, 0}},  {"0", "0", {0, 0}},
      {"a", "b", {0, 1}}, {"d", "h", {1, 2}}, {"c", "i", {0, 3}},
      {"l", "z", {3, 3}}, {"0", "z", {0, 3}}, {"g", "g", {1, 2}},
  };
  for (const Case& c : cases) {
    const std::string left = c.left.empty() ? "" : KeyWithTs(c.left, kMaxTs);
    const std::string right = c.right.empty() ? "" : KeyWithTs(c.right, 0);
    EXPECT_EQ(l1_.overlappingTables(left, right), c.want) << c.left << ".." << c.right;
  }
}

TEST_F(DeeperLevelTest, LookupsPickOneTable) {
  EXPECT_TRUE(l1_.getTableForKey(KeyWithTs("z", 9)).empty());  // beyond every table
  std::vector<Table*> one = l1_.getTableForKey(KeyWithTs("d", 9));
  EXPECT_EQ(Ids(one), (std::vector<uint64_t>{11}));
  DecrAll(one);

  std::string buf;
  auto got = l1_.get(KeyWithTs("j", 9), &buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Value, "C");
  EXPECT_EQ(got->Version, 5u);
  got = l1_.get(KeyWithTs("j", 4), &buf);  // only newer versions exist
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ValueStruct{});
  got = l1_.get(KeyWithTs("d", 9), &buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ValueStruct{});
}

TEST_F(DeeperLevelTest, ReplaceTablesResortsAndKeepsTotals) {
  Table* d = Make(13, {"l", "m"}, 5, "D");
  Table* e = Make(14, {"d"}, 5, "E");
  ASSERT_TRUE(l1_.replaceTables({c_}, {d, e}).ok());  // c_ is freed: the level held its only ref
  {
    std::shared_lock lock(l1_);
    EXPECT_EQ(Ids(l1_.tablesLocked()), (std::vector<uint64_t>{10, 14, 11, 13}));
    int64_t sum = 0;
    for (const Table* t : l1_.tablesLocked()) sum += static_cast<int64_t>(t->Size());
    EXPECT_EQ(l1_.getTotalSize(), sum);
  }
  EXPECT_TRUE(l1_.validate().ok());
  DecrAll({d, e});  // the level holds its own references
}

TEST_F(DeeperLevelTest, ValidateRejectsOverlappingTables) {
  EXPECT_TRUE(l1_.validate().ok());
  Table* overlap = Make(20, {"b", "d"}, 7, "X");  // overlaps a_ (a..c)
  ASSERT_TRUE(l1_.replaceTables({}, {overlap}).ok());
  DecrAll({overlap});
  const core::Error err = l1_.validate();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message().rfind("Inter: Biggest(j-1)[10] \n", 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find(" vs Smallest(j)[20]: \n"), std::string::npos);
  EXPECT_NE(err.Message().find(": level=1 j=1 numTables=4"), std::string::npos);
}

// Level 0 gives one iterator per table, newest first, so a merge takes the newest table's copy of
// an identical versioned key; deeper levels one concat iterator over the accepted tables.
TEST_F(DeeperLevelTest, AppendIteratorsPerLevel) {
  levelHandler l0(opt_, 0);
  Table* older = Make(1, {"same"}, 3, "old");
  Table* newer = Make(2, {"same"}, 3, "new");
  ASSERT_TRUE(l0.tryAddLevel0Table(older));
  ASSERT_TRUE(l0.tryAddLevel0Table(newer));
  DecrAll({older, newer});
  for (bool reversed : {false, true}) {
    std::vector<std::unique_ptr<Iterator>> its;
    l0.appendIterators(its, reversed, nullptr);
    ASSERT_EQ(its.size(), 2u);
    auto merged = NewMergeIterator(std::move(its), reversed);
    merged->Rewind();
    ASSERT_TRUE(merged->Valid());
    EXPECT_EQ(merged->Value().Value, "new");
    merged->Next();
    EXPECT_FALSE(merged->Valid());
    EXPECT_TRUE(merged->Close().ok());
  }

  for (bool reversed : {false, true}) {
    std::vector<std::unique_ptr<Iterator>> its;
    l1_.appendIterators(its, reversed, [&](const Table& t) { return t.ID() != 11; });
    ASSERT_EQ(its.size(), 1u);
    std::string users;
    for (its[0]->Rewind(); its[0]->Valid(); its[0]->Next()) users += ParseKey(its[0]->Key());
    EXPECT_EQ(users, reversed ? "kjicba" : "abcijk");
    EXPECT_TRUE(its[0]->Close().ok());
  }
  std::vector<std::unique_ptr<Iterator>> none;
  l1_.appendIterators(none, false, [](const Table&) { return false; });
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(l0.close().ok());
}

// Lookups and iterator construction run while compaction swaps a table in and out; every read
// sees one of the two copies, never a gap. Run under ThreadSanitizer too.
TEST(LevelHandlerConcurrencyTest, ReadsDuringReplace) {
  const Options opt = TestOptions();
  levelHandler l1(opt, 1);
  Table* x = Make(1, {"p", "q"}, 4, "X");
  Table* y = Make(2, {"p", "q"}, 4, "Y");
  Table* other = Make(3, {"z"}, 4, "Z");
  ASSERT_TRUE(l1.replaceTables({}, {x, other}).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      std::string buf;
      while (!stop.load()) {
        auto got = l1.get(KeyWithTs("q", 9), &buf);
        if (!got || (got->Value != "X" && got->Value != "Y")) ++bad;
        std::vector<std::unique_ptr<Iterator>> its;
        l1.appendIterators(its, false, nullptr);
        if (its.size() != 1) {
          ++bad;
          continue;
        }
        int n = 0;
        for (its[0]->Rewind(); its[0]->Valid(); its[0]->Next()) ++n;
        if (n != 3 || !its[0]->Close().ok()) ++bad;
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    const bool xIn = i % 2 == 0;
    ASSERT_TRUE(l1.replaceTables({xIn ? x : y}, {xIn ? y : x}).ok());
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(l1.close().ok());
  DecrAll({x, y, other});
}

TEST(HexDumpTest, MatchesTheUsualLayout) {
  EXPECT_EQ(hexDump("hello world\n"),
            "00000000  68 65 6c 6c 6f 20 77 6f  72 6c 64 0a              |hello world.|\n");
  EXPECT_EQ(hexDump(std::string(17, 'a')),
            "00000000  61 61 61 61 61 61 61 61  61 61 61 61 61 61 61 61  |aaaaaaaaaaaaaaaa|\n"
            "00000010  61                                                |a|\n");
  EXPECT_EQ(hexDump(""), "");
}

}  // namespace
}  // namespace ketradb
