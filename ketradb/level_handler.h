#pragma once
// levelHandler: the tables of one level and their totals.
//
// Level 0 keeps its tables in the order they were added (oldest first; at start-up by table id);
// they may overlap one another. Every deeper level keeps its tables sorted by smallest key
// (CompareKeys), pairwise non-overlapping. Each listed table holds one reference for the level,
// taken when it joins and released (after the lock is let go) when it leaves.
//
// Thread safety: a reader/writer lock guards the table list and the totals. Lookups, iterator
// construction and reports take it shared; initTables, tryAddLevel0Table, replaceTables and
// deleteTables exclusive. The handler is itself lockable (lock/unlock, lock_shared/unlock_shared)
// for callers that must read several fields consistently (compaction picking tables): the members
// marked "REQUIRES: lock held" are for them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "ketradb/base/iterator.h"
#include "ketradb/base/value_struct.h"

namespace ketradb {

struct Options;
namespace table {
class Table;
}

// Accepts the tables an iterator reads (a prefix or range filter); null accepts every table.
using TableFilter = std::function<bool(const table::Table&)>;

class levelHandler {
 public:
  // REQUIRES: `opt` outlives the handler.
  levelHandler(const Options& opt, int level);
  levelHandler(const levelHandler&) = delete;
  levelHandler& operator=(const levelHandler&) = delete;

  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  void lock_shared() { mu_.lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

  int level() const { return level_; }
  // "l" followed by the level number (a metric key).
  const std::string& strLevel() const { return str_level_; }
  bool isLastLevel() const;

  int64_t getTotalSize() const;
  int64_t getTotalStaleSize() const;
  int numTables() const;

  // Makes `tables` the level's list (their references become the level's), sets the totals and
  // sorts: level 0 by table id, deeper levels by smallest key.
  void initTables(std::vector<table::Table*> tables);

  // Appends `t` to level 0 with a level reference unless it already holds
  // NumLevelZeroTablesStall tables or more (then false, nothing taken).
  bool tryAddLevel0Table(table::Table* t);

  // Removes the tables whose ids are those of `toDel`, appends `toAdd` (a level reference each)
  // and, below level 0, sorts by smallest key (level 0 keeps its order, `toAdd` last); then
  // releases the level's reference on every removed table and returns the first error of those
  // releases.
  core::Error replaceTables(const std::vector<table::Table*>& toDel,
                            const std::vector<table::Table*>& toAdd);
  // Removes the tables whose ids are those of `toDel`, keeping the order of the rest; releases as
  // replaceTables does.
  core::Error deleteTables(const std::vector<table::Table*>& toDel);

  // [left, right): the tables that may hold keys of [leftKey, rightKey] — left is the first whose
  // biggest >= leftKey, right the first whose smallest > rightKey. (0, 0) when either key is
  // empty. REQUIRES: lock held (shared or exclusive); a level >= 1.
  std::pair<int, int> overlappingTables(std::string_view leftKey, std::string_view rightKey) const;
  // The table list. REQUIRES: lock held; the view is valid while it is.
  const std::vector<table::Table*>& tablesLocked() const { return tables_; }
  // A copy of the table list, each with a reference the caller releases (DecrRef).
  std::vector<table::Table*> tablesWithRefs() const;

  // The tables that may hold versioned `key`, each with a reference the caller releases: on level
  // 0 all of them, newest first; deeper, the first table whose biggest >= key, if any.
  std::vector<table::Table*> getTableForKey(std::string_view key) const;

  // The newest version <= the version of `key` of its user key in this level; an empty record
  // when the level has none. The returned Value views *buf, which holds exactly the value's
  // bytes (and is left alone when nothing is found). An error of a table read (a block
  // that cannot be fetched or is damaged) is returned, never taken for "not here".
  // `newerThan` > 0: the caller has found that version already, so tables whose newest version
  // is not above it are passed over (they cannot hold a newer one); the record may then be empty
  // although the level holds an older version.
  core::Result<ValueStruct> get(std::string_view key, std::string* buf,
                                uint64_t newerThan = 0) const;

  // Appends the iterators over the tables `filter` accepts: on level 0 one table iterator per
  // table, newest first; deeper, one ConcatIterator over the accepted tables (nothing when none
  // is). `reversed` gives the direction.
  void appendIterators(std::vector<std::unique_ptr<Iterator>>& out, bool reversed,
                       const TableFilter& filter) const;

  // On a level >= 1: adjacent tables ordered and disjoint, each table's smallest <= its biggest.
  core::Error validate() const;

  // Closes every table's file without deleting it (engine shutdown), returning the first error
  // wrapped "levelHandler.close: ". The list is emptied.
  core::Error close();

 private:
  void sortLocked();
  void addTotalsLocked(const table::Table* t, int sign);

  const Options& opt_;
  const int level_;
  const std::string str_level_;
  // This level's lookup and bloom-filter counters, found on first use.
  mutable std::atomic<std::atomic<int64_t>*> lsmGets_{nullptr}, bloomHits_{nullptr};
  mutable std::shared_mutex mu_;
  std::vector<table::Table*> tables_;  // guarded by mu_
  // tables_.size(), stored under mu_ after every change of the list: read without the lock.
  std::atomic<size_t> published_{0};
  int64_t total_size_ = 0;        // guarded by mu_
  int64_t total_stale_size_ = 0;  // guarded by mu_
};

// Go-style hex dump of `bytes` (offset, 16 bytes in two groups of 8, printable column).
std::string hexDump(std::string_view bytes);

}  // namespace ketradb
