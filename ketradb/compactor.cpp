// The compactor threads: each waits a random moment, then every 50 ms scores the levels and runs
// the most urgent compaction it can plan, until its closer ends.
#include <algorithm>
#include <chrono>
#include <random>

#include "ketradb/levels.h"
#include "ketradb/options.h"

namespace ketradb {

namespace {

constexpr auto kTick = std::chrono::milliseconds(50);
// Compactor 2 rewrites last-level tables every this many ticks when LmaxCompaction is set.
constexpr int kLmaxTicks = 200;

}  // namespace

levelsController::~levelsController() { stopCompact(); }

void levelsController::startCompact(core::Context closer) {
  const int n = deps_.opt->NumCompactors;
  for (int id = 0; id < n; ++id) {
    compactors_.emplace_back([this, id, closer] { runCompactor(id, closer); });
  }
}

void levelsController::stopCompact() {
  for (std::thread& t : compactors_) {
    if (t.joinable()) t.join();
  }
  compactors_.clear();
}

void levelsController::runCompactor(int id, core::Context closer) {
  std::uniform_int_distribution<int> delay(0, 999);
  std::mt19937 rng(std::random_device{}());
  if (!deps_.compactorWait(closer, std::chrono::milliseconds(delay(rng)))) return;
  int ticks = 0;
  while (deps_.compactorWait(closer, kTick)) {
    ++ticks;
    if (deps_.opt->LmaxCompaction && id == 2 && ticks >= kLmaxTicks) {
      compactionPriority p;
      p.level = deps_.opt->MaxLevels - 1;
      p.t = levelTargets();
      core::Error err = doCompact(id, std::move(p));
      if (err && !err.Is(errFillTables)) {
        deps_.opt->Warningf("While running doCompact: %s\n", err.Message().c_str());
      }
      ticks = 0;
      continue;
    }
    runCompactRound(id);
  }
}

bool levelsController::runCompactRound(int id) {
  std::vector<compactionPriority> prios = pickCompactLevels();
  if (id == 0) {
    // Compactor 0 looks after level 0 first.
    std::stable_partition(prios.begin(), prios.end(),
                          [](const compactionPriority& p) { return p.level == 0; });
  }
  // Level 0 goes into the base level whole (its tables overlap), so a compaction out of the
  // base level blocks it. While level 0 needs compacting (adjusted >= 1) and waits for that,
  // this round starts no compaction out of the base level: compactors taking turns there would
  // keep level 0 waiting until the base level is below its target, while flushes pile tables up
  // in level 0 up to the stall.
  bool l0Waits = false;
  for (const compactionPriority& p : prios) {
    if (!(id == 0 && p.level == 0) && p.adjusted < 1.0) break;
    if (l0Waits && p.level == std::max(p.t.baseLevel, 1)) continue;
    core::Error err = doCompact(id, p);
    if (!err) return true;
    if (p.level == 0 && p.adjusted >= 1.0 && err.Is(errFillTables)) l0Waits = true;
    if (!err.Is(errFillTables)) {
      deps_.opt->Warningf("While running doCompact: %s\n", err.Message().c_str());
    }
  }
  return false;
}

}  // namespace ketradb
