#include "ketradb/db_stats.h"

#include <gtest/gtest.h>

#include <string>

#include "ketradb/db.h"
#include "testing/temp_dir.h"

namespace ketradb {
namespace {

Options Small(const std::string& dir) {
  Options o = DefaultOptions(dir).WithLogger(nullptr);
  o.MemTableSize = 1 << 16;
  o.ValueThreshold = 256;
  o.ValueLogFileSize = 1 << 20;
  o.NumLevelZeroTablesStall = 9;
  return o;
}

// The levels fill as memtables are flushed, the value log grows by the large values, and a closed
// database reports nothing but its stall limit.
TEST(DBStatsTest, LevelsValueLogAndClosed) {
  testkit::TempDir dir("db-stats");
  int64_t vlog_before = 0;
  {
    auto db = DB::Open(Small(dir.path()));
    ASSERT_TRUE(db) << db.error().Message();
    DBStats fresh = (*db)->Stats();
    ASSERT_EQ(fresh.Levels.size(), 7u);
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(fresh.Levels[i].Level, i);
      EXPECT_EQ(fresh.Levels[i].NumTables, 0);
      EXPECT_EQ(fresh.Levels[i].Size, 0);
    }
    EXPECT_EQ(fresh.NumLevelZeroTablesStall, 9);
    EXPECT_EQ(fresh.L0Stalls, 0u);
    EXPECT_EQ(fresh.CompactionsDone, 0u);
    EXPECT_EQ(fresh.CompactionsRunning, 0);
    EXPECT_EQ(fresh.CompactionsPending, 0);
    vlog_before = fresh.ValueLogBytes;
    EXPECT_GT(vlog_before, 0);  // the new file's header
    for (int i = 0; i < 300; ++i) {
      ASSERT_FALSE((*db)->Update([&](Txn& t) {
        return t.Set("k" + std::to_string(i), std::string(i % 2 ? 100 : 1000, 'v'));
      }));
    }
    EXPECT_GE((*db)->Stats().ValueLogBytes, vlog_before + 150 * 1000);
    ASSERT_FALSE((*db)->Close());
    DBStats closed = (*db)->Stats();
    EXPECT_TRUE(closed.Levels.empty());
    EXPECT_EQ(closed.ValueLogBytes, 0);
    EXPECT_EQ(closed.NumLevelZeroTablesStall, 9);
  }
  auto db = DB::Open(Small(dir.path()));
  ASSERT_TRUE(db) << db.error().Message();
  DBStats s = (*db)->Stats();
  ASSERT_EQ(s.Levels.size(), 7u);
  EXPECT_GT(s.Levels[0].NumTables, 0);
  EXPECT_GT(s.Levels[0].Size, 0);
  EXPECT_GE(s.ValueLogBytes, vlog_before + 150 * 1000);
  ASSERT_FALSE((*db)->Close());

  // Read-only, no compactor runs: level 0 at its trigger waits for a compaction.
  Options ro = Small(dir.path());
  ro.ReadOnly = true;
  ro.NumLevelZeroTables = 1;
  db = DB::Open(ro);
  ASSERT_TRUE(db) << db.error().Message();
  s = (*db)->Stats();
  EXPECT_EQ(s.CompactionsRunning, 0);
  EXPECT_EQ(s.CompactionsPending, 1);
  ASSERT_FALSE((*db)->Close());
}

}  // namespace
}  // namespace ketradb
