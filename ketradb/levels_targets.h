#pragma once
// Size targets of the levels and the urgency scores that drive compaction, computed from the
// levels' current sizes. Pure functions: the levels controller passes in the sizes it reads under
// the level locks.
//
// Thread safety: pure functions over values.
#include <cstdint>
#include <span>
#include <vector>

namespace ketradb {

struct Options;

// targets: the base level (where level-0 compactions write), per level the byte size it should
// not exceed (targetSz; 0 for level 0) and the size of the tables compaction writes into it.
struct targets {
  int baseLevel = 0;
  std::vector<int64_t> targetSz;
  std::vector<int64_t> fileSz;
};

// The targets for levels whose total sizes are `levelSizes` (opt.MaxLevels entries):
//   - from the last level up to level 1, target = max(size of the last level / multiplier^k,
//     BaseLevelSize); the base level is the deepest level whose target is BaseLevelSize;
//   - table sizes: MemTableSize for level 0, BaseTableSize down to the base level, then
//     multiplied by TableSizeMultiplier per level below it;
//   - the base level then moves down over empty levels (never to the last), and one further
//     when it is empty and the level below it holds less than its target.
// REQUIRES: levelSizes.size() == opt.MaxLevels >= 1, LevelSizeMultiplier >= 1.
targets levelTargets(const Options& opt, std::span<const int64_t> levelSizes);

// compactionPriority: how urgently one level needs compacting (score: raw fullness; adjusted:
// fullness relative to the level below it).
struct compactionPriority {
  int level = 0;
  double score = 0;
  double adjusted = 0;
  targets t;
};

// The levels to compact, most urgent first (by adjusted score): level 0 scores its table count
// over NumLevelZeroTables; level i >= 1 its size less `deleting[i]` (bytes already being
// compacted away) over its target. From the base level down, a level's adjusted score is divided
// by the next level's score (at least 0.01) when it is at least 1. Only scores >= 1 are kept, and
// never the last level.
// REQUIRES: levelSizes and deleting have opt.MaxLevels entries.
std::vector<compactionPriority> levelPriorities(const Options& opt, const targets& t,
                                                int numLevel0Tables,
                                                std::span<const int64_t> levelSizes,
                                                std::span<const int64_t> deleting);

// Every level's priority before the filtering and sorting of levelPriorities (index = level).
std::vector<compactionPriority> allLevelPriorities(const Options& opt, const targets& t,
                                                   int numLevel0Tables,
                                                   std::span<const int64_t> levelSizes,
                                                   std::span<const int64_t> deleting);

}  // namespace ketradb
