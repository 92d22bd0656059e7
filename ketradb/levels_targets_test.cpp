#include "ketradb/levels_targets.h"

#include <gtest/gtest.h>

#include <vector>

#include "ketradb/options.h"

namespace ketradb {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

TEST(LevelTargetsTest, GigabyteInTheLastLevel) {
  const Options opt;  // defaults: 7 levels, base level 10 MiB, multipliers 10 and 2
  std::vector<int64_t> sizes(7, 0);
  sizes[6] = int64_t{1} << 30;
  const targets t = levelTargets(opt, sizes);
  EXPECT_EQ(t.targetSz, (std::vector<int64_t>{0, 10485760, 10485760, 10485760, 10737418, 107374182,
                                              1073741824}));
  EXPECT_EQ(t.fileSz, (std::vector<int64_t>{64 * kMiB, 2 * kMiB, 2 * kMiB, 2 * kMiB, 4 * kMiB,
                                            8 * kMiB, 16 * kMiB}));
  // Found at 3, moved over the empty levels 4 and 5; level 6 is not below its target.
  EXPECT_EQ(t.baseLevel, 5);
}

TEST(LevelTargetsTest, BaseLevelMoves) {
  const Options opt;
  struct Case {
    std::vector<int64_t> sizes;
    int base;
  } cases[] = {
      // Empty engine: every target 10 MiB, base level 6 from the start.
      {{0, 0, 0, 0, 0, 0, 0}, 6},
      // Found at 3 and moved over the empty 4 and 5; the last level's target is its own size, so
      // it is never below it and 5 stays.
      {{0, 0, 0, 0, 0, 0, int64_t{1} << 31}, 5},
      // A non-empty level 4 stops the move at 3, which is empty while 4 is below its target: one
      // level further.
      {{0, 0, 0, 0, 1, 0, int64_t{1} << 30}, 4},
      // Level 4 at its target keeps the base at 3.
      {{0, 0, 0, 0, 10737418, 0, int64_t{1} << 30}, 3},
      // A non-empty base level stays.
      {{0, 0, 0, 5, 20 * kMiB, 0, int64_t{1} << 30}, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(levelTargets(opt, c.sizes).baseLevel, c.base) << c.sizes[3] << "/" << c.sizes[4];
  }
  const targets empty = levelTargets(opt, cases[0].sizes);
  for (int i = 1; i < 7; ++i) EXPECT_EQ(empty.targetSz[i], 10 * kMiB);
  EXPECT_EQ(empty.fileSz[6], 2 * kMiB);
}

TEST(LevelPrioritiesTest, ScoresAdjustsAndFilters) {
  const Options opt;  // NumLevelZeroTables 5
  std::vector<int64_t> sizes = {0, 0, 0, 0, 0, 30 * kMiB, int64_t{1} << 30};
  std::vector<int64_t> deleting(7, 0);
  const targets t = levelTargets(opt, sizes);
  ASSERT_EQ(t.baseLevel, 5);  // 5 holds data; 6's target is its size
  // Level 0 with 10 tables: score 2; the base level 5 (target 107374182) is at 30 MiB.
  auto all = allLevelPriorities(opt, t, 10, sizes, deleting);
  EXPECT_DOUBLE_EQ(all[0].score, 2.0);
  const double s5 = 30.0 * kMiB / 107374182.0;
  EXPECT_DOUBLE_EQ(all[5].score, s5);
  EXPECT_DOUBLE_EQ(all[0].adjusted, 2.0 / s5);  // compared with the base level
  EXPECT_DOUBLE_EQ(all[5].adjusted, s5);        // below 1: not divided
  EXPECT_DOUBLE_EQ(all[6].score, 1.0);

  auto picked = levelPriorities(opt, t, 10, sizes, deleting);
  ASSERT_EQ(picked.size(), 1u);  // level 6 has score 1 but the last level is never picked
  EXPECT_EQ(picked[0].level, 0);

  // Bytes already being compacted away do not count; an empty next level divides by 0.01.
  sizes = {0, 0, 0, 0, 0, 300 * kMiB, int64_t{1} << 30};
  deleting[5] = 100 * kMiB;
  const targets t2 = levelTargets(opt, sizes);
  auto p2 = allLevelPriorities(opt, t2, 0, sizes, deleting);
  EXPECT_DOUBLE_EQ(p2[5].score, 200.0 * kMiB / 107374182.0);
  EXPECT_DOUBLE_EQ(p2[5].adjusted, p2[5].score / p2[6].score);
  EXPECT_DOUBLE_EQ(p2[0].score, 0.0);
}

}  // namespace
}  // namespace ketradb
