#pragma once
// DBStats: the figures an operator watches on an open database: each level's table count and
// size, the level-0 stall limit and the stalls met, the value log's size and the compactions
// done.
//
// Thread safety: a plain value, filled by DB::Stats from atomics and the levels' own locks.
#include <cstdint>
#include <vector>

namespace ketradb {

struct DBStats {
  struct Level {
    int Level = 0;
    int NumTables = 0;
    int64_t Size = 0;  // bytes of the level's tables on disk
  };
  std::vector<Level> Levels;        // level 0 first; empty once the database is closed
  int NumLevelZeroTablesStall = 0;  // level-0 table count at which flushes wait
  uint64_t L0Stalls = 0;            // flushes that waited for level 0 to drain
  int64_t L0StallMs = 0;            // total time they waited, in milliseconds
  int64_t ValueLogBytes = 0;        // bytes written into the value-log files
  uint64_t CompactionsDone = 0;     // since open
  int CompactionsRunning = 0;       // compactions in progress now
  // Levels whose size or table count calls for a compaction that the compactors would start now
  // (adjusted score at least 1); 0 with none running: compaction has settled.
  int CompactionsPending = 0;
};

}  // namespace ketradb
