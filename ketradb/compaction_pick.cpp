// Choosing what to compact: the level scores and the plans (which tables of which levels), each
// reserved in the compaction status before it is returned.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "ketradb/levels.h"
#include "ketradb/options.h"
#include "ketradb/table/table.h"

namespace ketradb {

namespace {

// A level-0-to-level-0 compaction takes only tables at least this old.
constexpr auto kL0ToL0MinAge = std::chrono::seconds(10);
// The last level rewrites a table only when it is this old and holds this much stale data.
constexpr auto kMaxLevelMinAge = std::chrono::hours(1);
constexpr int64_t kMaxLevelMinStale = int64_t{10} << 20;

// A table stamped later than now gets a negative age and so counts as too young.
std::chrono::nanoseconds age(std::chrono::system_clock::time_point now, const table::Table* t) {
  return now.time_since_epoch() - std::chrono::nanoseconds(t->CreatedAtUnixNano());
}

// Shared locks on one or two levels (one when they are the same).
class bothLevelsShared {
 public:
  // When both arguments are the same level, b_ stays null, because one thread must not take the
  // same shared lock twice.
  bothLevelsShared(levelHandler& a, levelHandler& b) : a_(a), b_(&a == &b ? nullptr : &b) {
    a_.lock_shared();
    if (b_) b_->lock_shared();
  }
  ~bothLevelsShared() {
    if (b_) b_->unlock_shared();
    a_.unlock_shared();
  }

 private:
  levelHandler& a_;
  levelHandler* b_;
};

}  // namespace

// The targets and the priorities are computed from the same sizes reading, so they agree with each
// other. Nothing is reserved here; a chosen level can still fail to yield a plan later.
std::vector<compactionPriority> levelsController::pickCompactLevels() const {
  const std::vector<int64_t> sizes = levelSizes();
  const targets t = ketradb::levelTargets(*deps_.opt, sizes);
  return levelPriorities(*deps_.opt, t, levels_[0]->numTables(), sizes, compStatus_.delSizes());
}

// A failed first attempt may leave its tables and ranges in cd; the level-0-to-level-0 attempt
// resets the fields it does not fill itself.
bool levelsController::fillTablesL0(compactDef& cd) {
  if (fillTablesL0ToLbase(cd)) return true;
  return fillTablesL0ToL0(cd);
}

bool levelsController::fillTablesL0ToLbase(compactDef& cd) {
  if (cd.nextLevel->level() == 0) core::Fatal("Base level can't be zero.");
  // A forced priority has adjusted 0; a level 0 merely less urgent than its base waits.
  if (cd.p.adjusted > 0.0 && cd.p.adjusted < 1.0) return false;
  // Held until the plan is reserved, so the table lists used for choosing are still the levels'
  // lists at that moment.
  bothLevelsShared locks(*cd.thisLevel, *cd.nextLevel);
  const std::vector<table::Table*>& l0 = cd.thisLevel->tablesLocked();
  if (l0.empty()) return false;

  std::vector<table::Table*> out;
  keyRange kr;
  // Level 0 lists its oldest table first. The loop takes a run from that end and stops at the
  // first table outside the range gathered so far: with a-f, d-k, j-p, x-z it takes three and
  // stops. Skipping a table and going on could move newer data down while older versions of the
  // same keys stay above it.
  for (table::Table* t : l0) {
    table::Table* one[] = {t};
    const keyRange dkr = getKeyRange(one);
    if (!kr.overlapsWith(dkr)) break;
    out.push_back(t);
    kr.extend(dkr);
  }
  cd.thisRange = getKeyRange(out);
  cd.top = std::move(out);
  const auto [left, right] = cd.nextLevel->overlappingTables(cd.thisRange.left, cd.thisRange.right);
  const auto& next = cd.nextLevel->tablesLocked();
  cd.bot.assign(next.begin() + left, next.begin() + right);
  // With nothing to merge below, the plan still has to reserve the stretch of the next level where
  // its output will land.
  cd.nextRange = cd.bot.empty() ? cd.thisRange : getKeyRange(cd.bot);
  return compStatus_.compareAndAdd(cd);
}

bool levelsController::fillTablesL0ToL0(compactDef& cd) {
  // Only compactor 0 makes these plans.
  if (cd.compactorId != 0) return false;
  cd.nextLevel = levels_[0].get();
  cd.nextRange = {};
  cd.bot.clear();
  cd.top.clear();

  std::shared_lock l0lock(*levels_[0]);
  // Held from the per-table checks through addLocked, so no other plan can reserve one of the
  // chosen tables in between.
  auto statusLock = compStatus_.lock();
  const auto now = wallNow();
  std::vector<table::Table*> out;
  for (table::Table* t : levels_[0]->tablesLocked()) {
    // Large tables, such as the output of an earlier merge of this kind, are left out instead of
    // being rewritten each time. The limit is read here before fileSz[0] is raised below.
    if (static_cast<int64_t>(t->Size()) >= 2 * cd.t.fileSz[0]) continue;
    if (age(now, t) < kL0ToL0MinAge) continue;
    if (compStatus_.isCompactingLocked(t->ID())) continue;
    out.push_back(t);
  }
  // Four inputs merged into one table shrink level 0 by three; fewer are not worth a plan.
  if (out.size() < 4) return false;
  cd.thisRange = infRange();
  cd.top = std::move(out);
  // inf on level 0 keeps every level-0-to-base plan out until this one ends.
  compStatus_.addLocked(cd);
  // One output table.
  cd.t.fileSz[0] = UINT32_MAX;
  return true;
}

// Plans one table of this level plus the tables it overlaps in the next, trying candidates until
// one can be reserved. False means that no candidate was free.
bool levelsController::fillTables(compactDef& cd) {
  bothLevelsShared locks(*cd.thisLevel, *cd.nextLevel);
  const std::vector<table::Table*>& here = cd.thisLevel->tablesLocked();
  if (here.empty()) return false;
  if (cd.thisLevel->isLastLevel()) return fillMaxLevelTables(here, cd);

  // Sorted as a copy, because the level's own list must keep its order for other readers. Maximum
  // versions 40, 12 and 25 are tried as 12, 25, 40.
  std::vector<table::Table*> tables = here;
  std::stable_sort(tables.begin(), tables.end(), [](const table::Table* a, const table::Table* b) {
    return a->MaxVersion() < b->MaxVersion();
  });
  const int thisLevel = cd.thisLevel->level();
  const int nextLevel = cd.nextLevel->level();
  for (table::Table* t : tables) {
    table::Table* one[] = {t};
    cd.thisSize = static_cast<int64_t>(t->Size());
    cd.thisRange = getKeyRange(one);
    // An early skip only. Other planners can hold the same shared locks, so the answer may be
    // outdated by the time compareAndAdd makes the final check.
    if (compStatus_.overlapsWith(thisLevel, cd.thisRange)) continue;
    cd.top = {t};
    const auto [left, right] =
        cd.nextLevel->overlappingTables(cd.thisRange.left, cd.thisRange.right);
    const auto& next = cd.nextLevel->tablesLocked();
    cd.bot.assign(next.begin() + left, next.begin() + right);
    if (cd.bot.empty()) {
      cd.nextRange = cd.thisRange;
      if (compStatus_.compareAndAdd(cd)) return true;
      continue;
    }
    cd.nextRange = getKeyRange(cd.bot);
    if (compStatus_.overlapsWith(nextLevel, cd.nextRange)) continue;
    if (compStatus_.compareAndAdd(cd)) return true;
  }
  return false;
}

// Plans a rewrite within the last level, most stale data first. The caller holds the level's lock,
// and tables must be in key order, since neighbours are taken from it by position.
bool levelsController::fillMaxLevelTables(const std::vector<table::Table*>& tables,
                                          compactDef& cd) {
  std::vector<table::Table*> sorted = tables;
  std::stable_sort(sorted.begin(), sorted.end(), [](const table::Table* a, const table::Table* b) {
    return a->StaleDataSize() > b->StaleDataSize();
  });
  if (sorted.empty() || sorted[0]->StaleDataSize() == 0) return false;
  // Without a discardTs callback the limit is 0, so any table holding a version above 0 is passed
  // over.
  const uint64_t discardTs = deps_.discardTs ? deps_.discardTs() : 0;
  const auto now = wallNow();
  const int level = cd.thisLevel->level();
  const int64_t fileSz = cd.t.fileSz[level];
  cd.bot.clear();
  cd.top.clear();
  for (table::Table* t : sorted) {
    // The merge drops versions only up to discardTs, so a table with newer ones is left for later.
    if (t->MaxVersion() > discardTs) continue;
    if (age(now, t) < kMaxLevelMinAge) continue;
    if (static_cast<int64_t>(t->StaleDataSize()) < kMaxLevelMinStale) continue;
    table::Table* one[] = {t};
    cd.thisSize = static_cast<int64_t>(t->Size());
    cd.thisRange = cd.nextRange = getKeyRange(one);
    if (compStatus_.overlapsWith(level, cd.thisRange)) continue;
    cd.top = {t};
    // A table that already fills the target size takes no neighbours; the code after the loop
    // reserves it alone.
    if (static_cast<int64_t>(t->Size()) >= fileSz) break;

    // Take the following tables in key order while the total stays below the table size.
    const auto pos = std::find(tables.begin(), tables.end(), t);
    int64_t total = static_cast<int64_t>(t->Size());
    // With a target of 100 MB and a 30 MB table followed by 40, 20 and 25 MB, the total runs 70,
    // 90, 115: the first two join and the third stops the loop.
    for (auto it = pos + 1; it != tables.end(); ++it) {
      total += static_cast<int64_t>((*it)->Size());
      if (total >= fileSz) break;
      cd.bot.push_back(*it);
      table::Table* next[] = {*it};
      // nextRange grows with every table added, so the reservation covers the whole run.
      cd.nextRange.extend(getKeyRange(next));
    }
    if (compStatus_.compareAndAdd(cd)) return true;
    // The refused run must not leak into the next candidate's plan, which appends to bot.
    cd.bot.clear();
    cd.nextRange = keyRange{};
  }
  if (cd.top.empty()) return false;
  cd.bot.clear();
  cd.nextRange = cd.thisRange;
  return compStatus_.compareAndAdd(cd);
}

}  // namespace ketradb
