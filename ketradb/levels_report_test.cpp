/*
 * Pins the exact report text: humanBytes on sizes around its format boundaries, then
 * levelsToString on hand-built levels, where a change in rounding, padding or spacing fails the
 * comparison.
 */
#include "ketradb/levels_report.h"

#include <gtest/gtest.h>

namespace ketradb {
namespace {

TEST(LevelsReportTest, HumanBytes) {
  // 64 MiB plus 300 KiB is 64.29 MiB, rounded to 64.3 and then shown without the decimal.
  // INT64_MAX becomes 2^63 as a double, which is 8 times 2^60.
  const struct {
    int64_t n;
    const char* want;
  } cases[] = {
      {-5, "0 B"},
      {0, "0 B"},
      {9, "9 B"},
      {10, "10 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {10 * 1024, "10 KiB"},
      {(int64_t{64} << 20) + (int64_t{300} << 10), "64 MiB"},
      {int64_t{5} << 30, "5.0 GiB"},
      {INT64_MAX, "8.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

TEST(LevelsReportTest, OneLinePerLevelWithTheBaseMarked) {
  std::vector<LevelInfo> levels(2);
  // IsBaseLevel and StaleDatSize keep their defaults, which gives the blank mark and "0 B".
  levels[0] = {.Level = 0,
               .NumTables = 3,
               .Size = 1536,
               .TargetSize = 0,
               .TargetFileSize = 64 << 20,
               .Score = 0.6,
               .Adjusted = 0.6};
  // Score and Adjusted differ here, so swapping them in the output would fail.
  levels[1] = {.Level = 1,
               .NumTables = 12,
               .Size = 20 << 20,
               .TargetSize = 10 << 20,
               .TargetFileSize = 2 << 20,
               .IsBaseLevel = true,
               .Score = 2,
               .Adjusted = 1.25,
               .StaleDatSize = 100};
  EXPECT_EQ(levelsToString(levels),
            "\n"
            "Level 0 [ ]: NumTables: 03. Size: 1.5 KiB of 0 B. Score: 0.60->0.60 StaleData: 0 B "
            "Target FileSize: 64 MiB\n"
            "Level 1 [B]: NumTables: 12. Size: 20 MiB of 10 MiB. Score: 2.00->1.25 StaleData: "
            "100 B Target FileSize: 2.0 MiB\n"
            "Level Done\n");
  EXPECT_EQ(levelsToString({}), "\nLevel Done\n");
}

}  // namespace
}  // namespace ketradb
