#include "ketradb/levels_targets.h"

#include <algorithm>

#include "ketradb/options.h"

namespace ketradb {

targets levelTargets(const Options& opt, std::span<const int64_t> levelSizes) {
  const int L = opt.MaxLevels;
  targets t;
  t.targetSz.assign(L, 0);
  t.fileSz.assign(L, 0);

  int64_t dbSize = levelSizes[L - 1];
  for (int i = L - 1; i > 0; --i) {
    const int64_t ltarget = std::max(dbSize, opt.BaseLevelSize);
    t.targetSz[i] = ltarget;
    if (t.baseLevel == 0 && ltarget <= opt.BaseLevelSize) t.baseLevel = i;
    dbSize /= opt.LevelSizeMultiplier;
  }

  int64_t tsz = opt.BaseTableSize;
  for (int i = 0; i < L; ++i) {
    if (i == 0) {
      t.fileSz[i] = opt.MemTableSize;
    } else if (i <= t.baseLevel) {
      t.fileSz[i] = tsz;
    } else {
      tsz *= opt.TableSizeMultiplier;
      t.fileSz[i] = tsz;
    }
  }

  // Move the base level down over empty levels, never to the last one.
  for (int i = t.baseLevel + 1; i < L - 1; ++i) {
    if (levelSizes[i] > 0) break;
    t.baseLevel = i;
  }
  // An empty base level whose lower neighbour is still below its target is skipped too.
  const int b = t.baseLevel;
  if (b < L - 1 && levelSizes[b] == 0 && levelSizes[b + 1] < t.targetSz[b + 1]) {
    t.baseLevel = b + 1;
  }
  return t;
}

std::vector<compactionPriority> allLevelPriorities(const Options& opt, const targets& t,
                                                   int numLevel0Tables,
                                                   std::span<const int64_t> levelSizes,
                                                   std::span<const int64_t> deleting) {
  const int L = opt.MaxLevels;
  std::vector<compactionPriority> prios(L);
  for (int i = 0; i < L; ++i) {
    compactionPriority& p = prios[i];
    p.level = i;
    p.t = t;
    if (i == 0) {
      p.score = static_cast<double>(numLevel0Tables) / static_cast<double>(opt.NumLevelZeroTables);
    } else {
      const int64_t size = levelSizes[i] - deleting[i];
      p.score =
          t.targetSz[i] == 0 ? 0 : static_cast<double>(size) / static_cast<double>(t.targetSz[i]);
    }
    p.adjusted = p.score;
  }
  int prevLevel = 0;
  for (int level = t.baseLevel; level < L; ++level) {
    if (prios[prevLevel].adjusted >= 1) {
      prios[prevLevel].adjusted /= prios[level].score >= 0.01 ? prios[level].adjusted : 0.01;
    }
    prevLevel = level;
  }
  return prios;
}

std::vector<compactionPriority> levelPriorities(const Options& opt, const targets& t,
                                                int numLevel0Tables,
                                                std::span<const int64_t> levelSizes,
                                                std::span<const int64_t> deleting) {
  std::vector<compactionPriority> all =
      allLevelPriorities(opt, t, numLevel0Tables, levelSizes, deleting);
  std::vector<compactionPriority> out;
  for (int i = 0; i + 1 < static_cast<int>(all.size()); ++i) {
    if (all[i].score >= 1.0) out.push_back(std::move(all[i]));
  }
  // Equal scores keep level order (entries were added by ascending level). A plain sort with the
  // level as tie-break gives the same order as a stable sort, without the temporary buffer that
  // clang marks deprecated in libstdc++ 12.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.adjusted != b.adjusted) return a.adjusted > b.adjusted;
    return a.level < b.level;
  });
  return out;
}

}  // namespace ketradb
