#pragma once
// levelsController: the engine's levels 0 … MaxLevels − 1. It opens them from the replayed
// manifest at start-up (reconciling the directory with it), admits new level-0 tables (stalling a
// flush while level 0 is full), answers point lookups across the levels, builds the per-level
// iterators for reads, computes the size targets for compaction, runs the compactors (picking,
// planning and executing compactions: compaction_*.cpp, compactor.cpp), reports table and level
// statistics and closes the tables at shutdown.
//
// Lifecycle: made by newLevelsController after the manifest is replayed; startCompact starts the
// compactors of a writable engine, stopCompact joins them once their closer has ended; close runs
// once at engine shutdown after the compactors have stopped. nextFileID only grows.
//
// Thread safety: every member may be called from any thread (each level guards itself; the
// counters are atomic; compStatus_ keeps concurrent compactions on disjoint key ranges). A flush
// stalled on a full level 0 sleeps without holding any lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "ketradb/base/errors.h"
#include "ketradb/base/iterator.h"
#include "ketradb/base/value_struct.h"
#include "ketradb/compaction_status.h"
#include "ketradb/level_handler.h"
#include "ketradb/levels_targets.h"
#include "ketradb/table/options.h"

namespace ketradb {

struct Options;
struct Manifest;
class KeyRegistry;
class manifestFile;
class Throttle;
struct buildSink;

// "Unable to fill tables": no compaction could be planned (not logged).
extern const core::Error errFillTables;

// Bytes of value-log entries that a compaction dropped, by value-log file id.
using DiscardCounts = std::map<uint32_t, int64_t>;

// What the levels use of the engine.
struct levelsDeps {
  const Options* opt = nullptr;      // REQUIRED; outlives the controller
  KeyRegistry* registry = nullptr;   // data keys of encrypted tables; null: none exist
  manifestFile* manifest = nullptr;  // where level-0 additions are recorded; null in memory
  std::shared_ptr<table::BlockCache> blockCache;
  std::shared_ptr<table::IndexCache> indexCache;
  std::shared_ptr<table::AllocatorPool> allocPool;
  std::function<bool()> isClosed;  // null: never closed
  // Waits between checks of a full level 0 (10 ms) and the clock that times the stall (null:
  // sleep_for and steady_clock); tests replace them.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;

  // Compaction. discardTs: versions at or below it that no reader needs may be dropped (null: 0,
  // nothing is dropped on version grounds). updateDiscardStats receives what each subcompaction
  // dropped from the value log (null: ignored). wallNow: the wall clock for expiry and table ages
  // (null: system_clock). compactorWait: waits `d` or until `closer` ends, true to go on (null:
  // closer.WaitFor); tests drive the compactor loop with it.
  std::function<uint64_t()> discardTs;
  std::function<void(const DiscardCounts&)> updateDiscardStats;
  std::function<std::chrono::system_clock::time_point()> wallNow;
  std::function<bool(const core::Context& closer, std::chrono::milliseconds d)> compactorWait;
};

// One table, as reported.
struct TableInfo {
  uint64_t ID = 0;
  int Level = 0;
  std::string Left;   // smallest key
  std::string Right;  // biggest key
  uint32_t KeyCount = 0;
  uint32_t OnDiskSize = 0;
  uint32_t StaleDataSize = 0;
  uint32_t UncompressedSize = 0;
  uint64_t MaxVersion = 0;
  size_t IndexSz = 0;
  int BloomFilterSize = 0;
};

// One level, as reported.
struct LevelInfo {
  int Level = 0;
  int NumTables = 0;
  int64_t Size = 0;
  int64_t TargetSize = 0;
  int64_t TargetFileSize = 0;
  bool IsBaseLevel = false;
  double Score = 0;
  double Adjusted = 0;
  int64_t StaleDatSize = 0;
};

class levelsController {
 public:
  levelsController(const levelsController&) = delete;
  levelsController& operator=(const levelsController&) = delete;
  ~levelsController();  // joins compactors still running; tables are released by close()

  // The next table id; ids handed out never repeat.
  uint64_t reserveFileID() { return nextFileID_.fetch_add(1); }
  uint64_t nextFileID() const { return nextFileID_.load(); }

  // Records `t` in the manifest (file-backed tables: first syncs Dir so that the table's name is
  // durable, then appends create, id, level 0, data-key id, compression) and adds it to level 0
  // with a level reference; while level 0 holds NumLevelZeroTablesStall tables, waits in steps of
  // 10 ms for compaction to drain it (a stall of over one second is logged). A manifest error is
  // returned and the table is not added. A close of the engine during the wait ends it with
  // ErrDBClosed (the table is not added).
  core::Error addLevel0Table(table::Table* t);

  // The newest version <= the version of `key` (KeyWithTs(user key, read ts)) over the levels
  // from `startLevel` down, or `maxVs` when no level holds a newer one. A level whose result has
  // exactly the read version ends the search. A result from the levels views *buf; `maxVs` is
  // returned as given (its storage is the caller's). Errors: ErrDBClosed; a table read error
  // wrapped "get key: %q: ".
  core::Result<ValueStruct> get(std::string_view key, ValueStruct maxVs, int startLevel,
                                std::string* buf) const;

  // Appends every level's iterators (see levelHandler::appendIterators), level 0 first.
  void appendIterators(std::vector<std::unique_ptr<Iterator>>& out, bool reversed,
                       const TableFilter& filter = nullptr) const;

  targets levelTargets() const;

  // Every table of every level, by level and then id.
  std::vector<TableInfo> getTableInfo() const;
  // Per level: sizes, count, targets, whether it is the base level, and the compaction scores of
  // the levels that have one. `deleting[i]`: bytes of level i already being compacted away
  // (empty: what the running compactions will remove).
  std::vector<LevelInfo> getLevelInfo(std::span<const int64_t> deleting = {}) const;

  // Closes every table's file without deleting any (first error, wrapped
  // "levelsController.Close: "). Idempotent in effect: the levels are empty afterwards.
  core::Error close();

  // Compaction (compaction_pick.cpp, compaction_run.cpp, compactor.cpp).
  //
  // Starts opt.NumCompactors compactors (ids 0 …) that run until `closer` ends.
  void startCompact(core::Context closer);
  // Joins the compactors (a compaction in progress runs to its end). REQUIRES: their closer ended.
  void stopCompact();
  // One round of compactor `id`: picks the levels and runs the first priority that can be
  // planned and succeeds; true when a compaction ran.
  bool runCompactRound(int id);
  // The levels worth compacting, most urgent first.
  std::vector<compactionPriority> pickCompactLevels() const;
  // Plans and runs one compaction for `p` (targets computed when p.t has none);
  // errFillTables when nothing could be planned. The exchange is recorded in the manifest before
  // the levels swap their tables. A failure while building (or syncing the directory) deletes
  // the new files and leaves levels and manifest as they were; a failed manifest append leaves
  // the levels as they were and the new files on disk for the next open, which keeps or removes
  // them as the manifest says. Read errors of the input tables fail the compaction.
  core::Error doCompact(int id, compactionPriority p);
  const compactStatus& compStatus() const { return compStatus_; }
  // For tests: reserving a plan here stands for a compaction in progress.
  compactStatus& compStatus() { return compStatus_; }

  int numLevels() const { return static_cast<int>(levels_.size()); }
  levelHandler& level(int i) { return *levels_[i]; }
  const levelHandler& level(int i) const { return *levels_[i]; }
  // Total time flushes spent stalled on a full level 0, in nanoseconds (each stall rounded to
  // whole milliseconds).
  int64_t l0stallNs() const { return l0stallNs_.load(); }
  // How many level-0 additions had to wait for a full level 0 to drain.
  uint64_t l0stalls() const { return l0stalls_.load(std::memory_order_relaxed); }
  // Compactions whose new tables took the place of the old ones, since open.
  uint64_t compactionsDone() const { return compactionsDone_.load(std::memory_order_relaxed); }
  // Compactions planned and not yet ended.
  int compactionsRunning() const { return compactionsRunning_.load(std::memory_order_relaxed); }

 private:
  friend core::Result<std::unique_ptr<levelsController>> newLevelsController(levelsDeps deps,
                                                                             const Manifest& mf);
  explicit levelsController(levelsDeps deps);
  std::vector<int64_t> levelSizes() const;
  bool closed() const { return deps_.isClosed && deps_.isClosed(); }

  // Planning (compaction_pick.cpp): each reserves its plan in compStatus_ on success.
  bool fillTablesL0(compactDef& cd);
  bool fillTablesL0ToLbase(compactDef& cd);
  bool fillTablesL0ToL0(compactDef& cd);
  bool fillTables(compactDef& cd);
  // REQUIRES: cd.thisLevel's lock held; `tables` its tables.
  bool fillMaxLevelTables(const std::vector<table::Table*>& tables, compactDef& cd);
  // Execution (compaction_run.cpp).
  core::Error runCompactDef(int id, int level, compactDef& cd);
  core::Result<std::vector<table::Table*>> compactBuildTables(int level, const compactDef& cd);
  core::Error subcompact(const compactDef& cd, const keyRange& kr, Throttle& throttle,
                         buildSink& sink);
  // Whether any level holds a table, other than `tables`, overlapping the key range of `tables`
  // (then deletion markers must survive: older versions may live there).
  bool checkOverlap(const std::vector<table::Table*>& tables) const;
  core::Result<table::Options> compactionTableOptions() const;
  std::chrono::system_clock::time_point wallNow() const;
  void runCompactor(int id, core::Context closer);

  std::atomic<uint64_t> nextFileID_{0};
  std::atomic<int64_t> l0stallNs_{0};
  std::atomic<uint64_t> l0stalls_{0};
  std::atomic<uint64_t> compactionsDone_{0};
  std::atomic<int> compactionsRunning_{0};
  std::vector<std::unique_ptr<levelHandler>> levels_;
  levelsDeps deps_;
  compactStatus compStatus_;
  std::vector<std::thread> compactors_;
};

// Opens the levels from the replayed manifest `mf` (see the steps in levels.cpp). In memory only
// the empty levels are made. Open failures leave no table open.
core::Result<std::unique_ptr<levelsController>> newLevelsController(levelsDeps deps,
                                                                    const Manifest& mf);

// revertToManifest: every table of `mf` must have its file in `dir` ("file does not exist for
// table %d"); table files in `dir` that `mf` does not list are removed ("While removing table
// %d: " on failure), except by a read-only engine, which leaves them alone.
core::Error revertToManifest(const Options& opt, const std::string& dir, const Manifest& mf);

}  // namespace ketradb
