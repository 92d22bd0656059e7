/*
 * Checks that the engine's counters move only when the caller passes an enabled flag, that they
 * are published under fixed names, and that updates from several threads all arrive. Updates go
 * through free functions, and results are read back by name with MetricValue or by walking
 * ForEachMetric. Because the registry outlives a single test, shared counters are compared with a
 * value read beforehand, while the map cases use keys of their own.
 */
#include "ketradb/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace ketradb {
namespace {

// The registry is process-wide, so the tests look at changes, not at absolute values.
int64_t Value(std::string_view name, std::string_view key = {}) {
  // A map key that was not yet updated has no value and counts as 0, so a difference can be taken
  // across its first update.
  return MetricValue(name, key).value_or(0);
}

TEST(MetricsTest, UpdatesOnlyWhenEnabled) {
  struct IntCase {
    void (*add)(bool, int64_t);
    std::string_view name;
  };
  const IntCase ints[] = {
      {NumReadsVlogAdd, "ketradb_read_num_vlog"},
      {NumBytesReadVlogAdd, "ketradb_read_bytes_vlog"},
      {NumWritesVlogAdd, "ketradb_write_num_vlog"},
      {NumBytesWrittenVlogAdd, "ketradb_write_bytes_vlog"},
      {NumBytesReadLSMAdd, "ketradb_read_bytes_lsm"},
      {NumBytesWrittenToL0Add, "ketradb_write_bytes_l0"},
      {NumMemtableGetsAdd, "ketradb_get_num_memtable"},
      {NumGetsAdd, "ketradb_get_num_user"},
      {NumPutsAdd, "ketradb_put_num_user"},
      {NumBytesWrittenUserAdd, "ketradb_write_bytes_user"},
      {NumGetsWithResultsAdd, "ketradb_get_with_result_num_user"},
      {NumIteratorsCreatedAdd, "ketradb_iterator_num_user"},
      {NumCompactionTablesAdd, "ketradb_compaction_current_num_lsm"},
  };
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.name);
    const int64_t before = Value(c.name);
    c.add(false, 5);
    EXPECT_EQ(Value(c.name), before);
    c.add(true, 5);
    // A negative amount must lower the counter: 5 - 2 leaves it 3 above the start.
    c.add(true, -2);
    EXPECT_EQ(Value(c.name), before + 3);
  }

  struct MapCase {
    void (*update)(bool, std::string_view, int64_t);
    std::string_view name;
    bool sets;  // Set rather than Add
  };
  const MapCase maps[] = {
      {NumBytesCompactionWrittenAdd, "ketradb_write_bytes_compaction", false},
      {NumLSMGetsAdd, "ketradb_get_num_lsm", false},
      {NumLSMBloomHitsAdd, "ketradb_hit_num_lsm_bloom_filter", false},
      {LSMSizeSet, "ketradb_size_bytes_lsm", true},
      {VlogSizeSet, "ketradb_size_bytes_vlog", true},
      {PendingWritesSet, "ketradb_write_pending_num_memtable", true},
  };
  for (const MapCase& c : maps) {
    SCOPED_TRACE(c.name);
    // The metric's name is part of the key, and the disabled update below must find the key still
    // absent.
    const std::string key = "metrics-test-" + std::string(c.name);
    c.update(false, key, 7);
    EXPECT_FALSE(MetricValue(c.name, key).has_value());  // disabled: the key does not appear
    c.update(true, key, 7);
    // Repeating the same update tells the two kinds apart: adding gives 7 + 7 = 14, setting stays
    // at 7.
    c.update(true, key, 7);
    EXPECT_EQ(MetricValue(c.name, key), c.sets ? 7 : 14);
    EXPECT_FALSE(MetricValue(c.name, key + "-other").has_value());
  }
}

TEST(MetricsTest, PublishesEveryNameInOrder) {
  LSMSizeSet(true, "/publish-test", 1);  // make sure at least one map has an entry
  std::vector<std::string> names;
  bool saw_entry = false;
  ForEachMetric([&](std::string_view name, bool is_map, std::string_view key, int64_t value) {
    if (!is_map) {
      EXPECT_TRUE(key.empty());
    }
    // A map with several keys repeats its name, so consecutive repeats are folded into one.
    if (names.empty() || names.back() != name) names.emplace_back(name);
    // The value is checked as well, so a wrong one fails like a missing entry.
    if (name == "ketradb_size_bytes_lsm" && key == "/publish-test") saw_entry = value == 1;
  });
  EXPECT_TRUE(saw_entry);
  const std::vector<std::string> ints = {
      "ketradb_read_num_vlog",
      "ketradb_read_bytes_vlog",
      "ketradb_write_num_vlog",
      "ketradb_write_bytes_vlog",
      "ketradb_read_bytes_lsm",
      "ketradb_write_bytes_l0",
      "ketradb_get_num_memtable",
      "ketradb_get_num_user",
      "ketradb_put_num_user",
      "ketradb_write_bytes_user",
      "ketradb_get_with_result_num_user",
      "ketradb_iterator_num_user",
      "ketradb_compaction_current_num_lsm",
  };
  for (const auto& n : ints) EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  EXPECT_EQ(names.front(), "ketradb_read_num_vlog");
  EXPECT_EQ(names.back(), "ketradb_compaction_current_num_lsm");
  // Lookups of things that do not exist.
  EXPECT_FALSE(MetricValue("ketradb_no_such_counter").has_value());
  // A plain counter has no keys, so asking for one finds nothing rather than the total.
  EXPECT_FALSE(MetricValue("ketradb_read_num_vlog", "a-key").has_value());
}

TEST(MetricsTest, ConcurrentUpdatesAreNotLost) {
  const int64_t before = Value("ketradb_put_num_user");
  const int64_t before_l0 = Value("ketradb_get_num_lsm", "l0");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by copy because the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 10000; ++i) {
        NumPutsAdd(true, 1);
        NumLSMGetsAdd(true, "l0", 1);
        NumLSMGetsAdd(true, "l" + std::to_string(t + 1), 1);  // new keys while others update
      }
    });
  }
  // Reading before the joins could miss updates; after them, 4 threads times 10000 rounds make
  // 40000.
  for (auto& th : threads) th.join();
  EXPECT_EQ(Value("ketradb_put_num_user"), before + 40000);
  EXPECT_EQ(Value("ketradb_get_num_lsm", "l0"), before_l0 + 40000);
}

}  // namespace
}  // namespace ketradb
