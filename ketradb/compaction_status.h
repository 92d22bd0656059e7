#pragma once
// The bookkeeping that keeps concurrent compactions apart: key ranges (keyRange), one planned
// compaction (compactDef) and the engine-wide reservation table (compactStatus) in which a plan
// reserves its key ranges on the two levels it touches before it runs.
//
// A keyRange bounds versioned keys: left is KeyWithTs(user key, 2^64 - 1) (before every version
// of its user key), right is KeyWithTs(user key, 0) (after every version). An empty string means
// "absent"; inf covers everything.
//
// Thread safety: keyRange and compactDef are plain values used by one compactor. compactStatus
// guards everything with one reader/writer lock; every member may be called from any thread.
// Callers that hold level locks take them before the status lock (never the other way round).
#include <cstdint>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "ketradb/levels_targets.h"

namespace ketradb {

class levelHandler;
namespace table {
class Table;
}

struct keyRange {
  std::string left;
  std::string right;
  bool inf = false;
  int64_t size = 0;  // informational

  bool isEmpty() const { return left.empty() && right.empty() && !inf; }
  // An empty range overlaps everything; nothing overlaps an empty dst; inf overlaps everything.
  bool overlapsWith(const keyRange& dst) const;
  // Widens this range to cover kr (an empty kr changes nothing).
  void extend(const keyRange& kr);
  bool equals(const keyRange& o) const {
    return left == o.left && right == o.right && inf == o.inf;
  }
  // "[left=<hex>, right=<hex>, inf=<bool>]"
  std::string String() const;
};

inline keyRange infRange() { return keyRange{.inf = true}; }

// The range covering every version of every user key of `tables`; empty for no tables.
keyRange getKeyRange(std::span<table::Table* const> tables);

// One planned compaction: `top` tables of thisLevel merged with the `bot` tables of nextLevel
// they overlap, written to nextLevel. The tables stay referenced by their levels while the plan
// is reserved (no other compaction can take them).
struct compactDef {
  int compactorId = 0;
  targets t;
  compactionPriority p;
  levelHandler* thisLevel = nullptr;
  levelHandler* nextLevel = nullptr;
  std::vector<table::Table*> top;
  std::vector<table::Table*> bot;
  keyRange thisRange;
  keyRange nextRange;
  std::vector<keyRange> splits;
  int64_t thisSize = 0;  // bytes of thisLevel being removed

  std::vector<table::Table*> allTables() const;
  // A one-line description (levels, table ids, ranges) for logs.
  std::string String() const;
};

// Sets cd.splits: sub-ranges of thisRange ∪ nextRange built in parallel, one per run of
// max(3, ceil(len(bot) / 5)) bottom tables, the last one unbounded on the right; each split ends
// after every version of the biggest user key of its last table. No bottom table: no split.
void addSplits(compactDef& cd);

class compactStatus {
 public:
  explicit compactStatus(int maxLevels) : levels_(static_cast<size_t>(maxLevels)) {}
  compactStatus(const compactStatus&) = delete;
  compactStatus& operator=(const compactStatus&) = delete;

  // Whether `r` overlaps a range reserved on `level`.
  bool overlapsWith(int level, const keyRange& r) const;
  // Bytes that running compactions will remove from `level`.
  int64_t delSize(int level) const;
  // delSize of every level.
  std::vector<int64_t> delSizes() const;
  // Whether table `id` takes part in a running compaction.
  bool isCompacting(uint64_t id) const;

  // Reserves cd's ranges (thisRange on thisLevel, nextRange on nextLevel), adds thisSize to
  // thisLevel's delSize and marks all its tables; false (nothing reserved) when either range
  // overlaps one already reserved on its level.
  bool compareAndAdd(const compactDef& cd);
  // Releases everything compareAndAdd (or addLocked) recorded for cd. A range or table that is
  // not found is a broken invariant: the reservations are printed and the process stops.
  void remove(const compactDef& cd);

  // For planners that must choose tables and reserve them atomically: hold lock() while calling
  // the *Locked members.
  std::unique_lock<std::shared_mutex> lock() { return std::unique_lock(mu_); }
  bool isCompactingLocked(uint64_t id) const { return tables_.contains(id); }
  // Reserves cd unconditionally. REQUIRES: lock() held.
  void addLocked(const compactDef& cd);

 private:
  struct levelCompactStatus {
    std::vector<keyRange> ranges;
    int64_t delSize = 0;
    bool overlapsWith(const keyRange& r) const;
    bool remove(const keyRange& r);
    std::string debug() const;
  };

  mutable std::shared_mutex mu_;
  std::vector<levelCompactStatus> levels_;  // guarded by mu_
  std::set<uint64_t> tables_;               // guarded by mu_
};

}  // namespace ketradb
