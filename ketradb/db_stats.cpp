/*
 * Fills a DBStats from the levels and the value log; the stall limit is set before the closed
 * check, so it is reported even after close.
 */
#include "ketradb/db_stats.h"

#include "ketradb/db_impl.h"
#include "ketradb/level_handler.h"
#include "ketradb/levels.h"
#include "ketradb/value_log.h"

namespace ketradb {

DBStats DBImpl::Stats() const {
  DBStats s;
  s.NumLevelZeroTablesStall = opt_.NumLevelZeroTablesStall;
  if (IsClosed()) return s;
  if (lc_) {
    for (int i = 0; i < lc_->numLevels(); ++i) {
      const levelHandler& l = lc_->level(i);
      s.Levels.push_back({.Level = i, .NumTables = l.numTables(), .Size = l.getTotalSize()});
    }
    s.L0Stalls = lc_->l0stalls();
    // Whole milliseconds, the remainder dropped: 1,999,999 ns reports 1.
    s.L0StallMs = lc_->l0stallNs() / 1'000'000;
    s.CompactionsDone = lc_->compactionsDone();
    s.CompactionsRunning = lc_->compactionsRunning();
    for (const compactionPriority& p : lc_->pickCompactLevels()) {
      // Scores of 1.0 and 1.4 count, 0.9 does not.
      if (p.adjusted >= 1.0) ++s.CompactionsPending;
    }
  }
  if (vlog_) s.ValueLogBytes = vlog_->Bytes();
  return s;
}

}  // namespace ketradb
