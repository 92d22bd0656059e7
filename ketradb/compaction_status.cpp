/*
 * Computes the key ranges of a compaction, cuts them into sub-ranges for parallel building, and
 * records which ranges and tables running compactions hold. A plan's ranges come from getKeyRange.
 * compareAndAdd then checks both levels and records the plan under one exclusive lock, and remove
 * undoes exactly that record. The plan's ranges, thisSize and table lists must therefore stay
 * unchanged between the two calls, because remove finds entries by equality.
 */
#include "ketradb/compaction_status.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "core/error.h"
#include "core/hex.h"
#include "ketradb/base/keys.h"
#include "ketradb/level_handler.h"
#include "ketradb/table/table.h"

namespace ketradb {

bool keyRange::overlapsWith(const keyRange& dst) const {
  // Tested before dst, so two empty ranges overlap.
  if (isEmpty()) return true;
  if (dst.isEmpty()) return false;
  if (inf || dst.inf) return true;
  // Bounds are inclusive: ranges that share just an end key overlap.
  if (CompareKeys(left, dst.right) > 0) return false;
  if (CompareKeys(right, dst.left) < 0) return false;
  return true;
}

void keyRange::extend(const keyRange& kr) {
  // Without this return, the absent left of kr would sort below every key and replace a real
  // bound.
  if (kr.isEmpty()) return;
  if (isEmpty()) {
    *this = kr;
    return;
  }
  // A bound can be absent here only if the other one is set or inf is true; it then takes kr's
  // bound.
  if (left.empty() || CompareKeys(kr.left, left) < 0) left = kr.left;
  if (right.empty() || CompareKeys(kr.right, right) > 0) right = kr.right;
  inf = inf || kr.inf;
}

std::string keyRange::String() const {
  return "[left=" + core::HexEncode(left) + ", right=" + core::HexEncode(right) +
         ", inf=" + (inf ? "true" : "false") + "]";
}

keyRange getKeyRange(std::span<table::Table* const> tables) {
  if (tables.empty()) return {};
  std::string_view smallest = tables[0]->Smallest();
  std::string_view biggest = tables[0]->Biggest();
  for (const table::Table* t : tables.subspan(1)) {
    if (CompareKeys(t->Smallest(), smallest) < 0) smallest = t->Smallest();
    if (CompareKeys(t->Biggest(), biggest) > 0) biggest = t->Biggest();
  }
  // Versions are stripped and replaced by the extremes. Tables spanning a@7 to c@3 give a@max to
  // c@0, so a@9 in another table still falls inside.
  return keyRange{.left = KeyWithTs(ParseKey(smallest), std::numeric_limits<uint64_t>::max()),
                  .right = KeyWithTs(ParseKey(biggest), 0)};
}

std::vector<table::Table*> compactDef::allTables() const {
  std::vector<table::Table*> out = top;
  out.insert(out.end(), bot.begin(), bot.end());
  return out;
}

std::string compactDef::String() const {
  auto ids = [](const std::vector<table::Table*>& ts) {
    std::string s;
    for (const table::Table* tbl : ts) {
      if (!s.empty()) s += ' ';
      s += std::to_string(tbl->ID());
    }
    return s;
  };
  return "compactor=" + std::to_string(compactorId) + " " +
         std::to_string(thisLevel ? thisLevel->level() : -1) + "->" +
         std::to_string(nextLevel ? nextLevel->level() : -1) + " top=[" + ids(top) + "] bot=[" +
         ids(bot) + "] thisRange=" + thisRange.String() + " nextRange=" + nextRange.String() +
         " thisSize=" + std::to_string(thisSize);
}

void addSplits(compactDef& cd) {
  cd.splits.clear();
  const int n = static_cast<int>(cd.bot.size());
  // At least three tables per split, and at most five splits. Ten tables give max(3, 14 / 5) = 3,
  // so cuts follow indexes 2, 5 and 8 and the last split holds index 9 alone: four splits.
  const int width = std::max(3, (n + 4) / 5);
  keyRange skr = cd.thisRange;
  skr.extend(cd.nextRange);
  for (int i = 0; i < n; ++i) {
    // Tested before the width check, so a last table that also completes a run still gives one
    // open-ended split.
    if (i == n - 1) {
      skr.right.clear();
      cd.splits.push_back(skr);
      return;
    }
    if (i % width == width - 1) {
      skr.right = KeyWithTs(ParseKey(cd.bot[i]->Biggest()), 0);
      cd.splits.push_back(skr);
      // The next split starts at the bound where this one ended, leaving no gap between them.
      skr.left = skr.right;
    }
  }
}

bool compactStatus::levelCompactStatus::overlapsWith(const keyRange& r) const {
  for (const keyRange& have : ranges) {
    // The stored range must be the receiver: an empty r then conflicts with no non-empty
    // reservation, while r.overlapsWith(have) would conflict with all of them.
    if (have.overlapsWith(r)) return true;
  }
  return false;
}

bool compactStatus::levelCompactStatus::remove(const keyRange& r) {
  const size_t before = ranges.size();
  std::erase_if(ranges, [&](const keyRange& have) { return have.equals(r); });
  return ranges.size() != before;
}

std::string compactStatus::levelCompactStatus::debug() const {
  std::string s;
  for (const keyRange& r : ranges) s += r.String();
  return s;
}

bool compactStatus::overlapsWith(int level, const keyRange& r) const {
  std::shared_lock lock(mu_);
  return levels_[level].overlapsWith(r);
}

int64_t compactStatus::delSize(int level) const {
  std::shared_lock lock(mu_);
  return levels_[level].delSize;
}

std::vector<int64_t> compactStatus::delSizes() const {
  std::shared_lock lock(mu_);
  std::vector<int64_t> out;
  for (const auto& l : levels_) out.push_back(l.delSize);
  return out;
}

bool compactStatus::isCompacting(uint64_t id) const {
  std::shared_lock lock(mu_);
  return tables_.contains(id);
}

bool compactStatus::compareAndAdd(const compactDef& cd) {
  // Exclusive from check to insert, so two overlapping plans cannot both pass.
  std::unique_lock lock(mu_);
  if (levels_[cd.thisLevel->level()].overlapsWith(cd.thisRange)) return false;
  if (levels_[cd.nextLevel->level()].overlapsWith(cd.nextRange)) return false;
  addLocked(cd);
  return true;
}

void compactStatus::addLocked(const compactDef& cd) {
  levelCompactStatus& thisLevel = levels_[cd.thisLevel->level()];
  thisLevel.ranges.push_back(cd.thisRange);
  // A stored empty range would overlap every later request and block the level.
  if (!cd.nextRange.isEmpty()) levels_[cd.nextLevel->level()].ranges.push_back(cd.nextRange);
  thisLevel.delSize += cd.thisSize;
  for (const table::Table* t : cd.top) tables_.insert(t->ID());
  for (const table::Table* t : cd.bot) tables_.insert(t->ID());
}

void compactStatus::remove(const compactDef& cd) {
  std::unique_lock lock(mu_);
  const int tl = cd.thisLevel->level();
  const int nl = cd.nextLevel->level();
  levelCompactStatus& thisLevel = levels_[tl];
  levelCompactStatus& nextLevel = levels_[nl];
  thisLevel.delSize -= cd.thisSize;
  bool found = thisLevel.remove(cd.thisRange);
  // On one level with equal ranges the first removal took both copies.
  if (!cd.nextRange.isEmpty() && !(tl == nl && cd.nextRange.equals(cd.thisRange))) {
    // The call stands before && so that this range is released even if the first was not found.
    found = nextLevel.remove(cd.nextRange) && found;
  }
  if (!found) {
    std::printf("Looking for: %s in this level %d.\n", cd.thisRange.String().c_str(), tl);
    std::printf("This Level:\n%s\n", thisLevel.debug().c_str());
    std::printf("\n");
    std::printf("Looking for: %s in next level %d.\n", cd.nextRange.String().c_str(), nl);
    std::printf("Next Level:\n%s\n", nextLevel.debug().c_str());
    // Pushes out buffered output before the process stops.
    std::fflush(stdout);
    core::Fatal("keyRange not found");
  }
  for (const table::Table* t : cd.allTables()) {
    if (tables_.erase(t->ID()) == 0) core::Fatal("compaction status: table not marked compacting");
  }
}

}  // namespace ketradb
