// Executing a planned compaction: merging the input tables split by split, dropping what no
// reader can see any more, writing the new tables, recording the exchange in the manifest and
// swapping the tables in the levels.
#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/duration.h"
#include "core/file.h"
#include "ketradb/base/keys.h"
#include "ketradb/base/meta.h"
#include "ketradb/base/value_pointer.h"
#include "ketradb/fs/fs.h"
#include "ketradb/key_registry.h"
#include "ketradb/levels.h"
#include "ketradb/manifest.h"
#include "ketradb/manifest_format.h"
#include "ketradb/metrics.h"
#include "ketradb/options.h"
#include "ketradb/table/builder.h"
#include "ketradb/table/concat_iterator.h"
#include "ketradb/table/filename.h"
#include "ketradb/table/iterator.h"
#include "ketradb/table/merge_iterator.h"
#include "ketradb/table/table.h"
#include "ketradb/throttle.h"

namespace ketradb {

// Where the builds of one compaction leave their tables, and the threads to join.
struct buildSink {
  std::mutex mu;
  std::vector<table::Table*> tables;  // guarded by mu
  std::vector<std::thread> threads;   // guarded by mu

  void spawn(std::function<void()> fn) {
    std::lock_guard lock(mu);
    threads.emplace_back(std::move(fn));
  }
  void joinAll() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu);
      ts.swap(threads);
    }
    for (std::thread& t : ts) t.join();
  }
};

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds RoundToMs(std::chrono::nanoseconds d) {
  return std::chrono::round<std::chrono::milliseconds>(d);
}

// Drops the build's reference on each table: the files are deleted.
void ReleaseAll(const levelsDeps& deps, const std::vector<table::Table*>& tables) {
  for (table::Table* t : tables) {
    const uint64_t id = t->ID();  // the last reference frees the table, even when it fails
    if (core::Error err = t->DecrRef()) {
      deps.opt->Errorf("releasing table %llu of a failed compaction: %s",
                       static_cast<unsigned long long>(id), err.Message().c_str());
    }
  }
}

std::string TableIds(const std::vector<table::Table*>& tables) {
  std::string s;
  char buf[32];
  for (const table::Table* t : tables) {
    std::snprintf(buf, sizeof buf, "%05llu ", static_cast<unsigned long long>(t->ID()));
    s += buf;
  }
  return s + ".";
}

ManifestChangeSet buildChangeSet(const compactDef& cd, const std::vector<table::Table*>& made) {
  ManifestChangeSet changes;
  for (const table::Table* t : made) {
    const uint64_t keyId = t->opt().DataKey ? t->opt().DataKey->KeyId : 0;
    changes.push_back(newCreateChange(t->ID(), static_cast<uint32_t>(cd.nextLevel->level()), keyId,
                                      t->opt().Compression));
  }
  for (const table::Table* t : cd.top) changes.push_back(newDeleteChange(t->ID()));
  for (const table::Table* t : cd.bot) changes.push_back(newDeleteChange(t->ID()));
  return changes;
}

}  // namespace

std::chrono::system_clock::time_point levelsController::wallNow() const { return deps_.wallNow(); }

core::Result<table::Options> levelsController::compactionTableOptions() const {
  std::shared_ptr<const DataKey> dk;
  if (deps_.registry != nullptr) {
    auto key = deps_.registry->LatestDataKey();
    if (!key) return core::Fail(core::Wrap(key.error(), "while retrieving datakey: "));
    dk = std::move(*key);
  }
  return table::BuildTableOptions(*deps_.opt, std::move(dk), deps_.blockCache, deps_.indexCache,
                                  deps_.allocPool);
}

bool levelsController::checkOverlap(const std::vector<table::Table*>& tables) const {
  const keyRange kr = getKeyRange(tables);
  // Every level, not only those below the output: a level-0 merge lists old data as the newest
  // level-0 table, and a base level chosen from stale targets can put newer data below older, so
  // older versions of these keys may sit above the output level too. Levels are read from the
  // top down: data a concurrent compaction moves down is added below before it leaves above.
  auto other = [&](table::Table* t) {
    return std::find(tables.begin(), tables.end(), t) == tables.end();
  };
  for (int i = 0; i < numLevels(); ++i) {
    std::shared_lock lock(*levels_[i]);
    const std::vector<table::Table*>& here = levels_[i]->tablesLocked();
    if (i == 0) {
      for (table::Table* t : here) {
        table::Table* one[] = {t};
        if (other(t) && kr.overlapsWith(getKeyRange(one))) return true;
      }
      continue;
    }
    const auto [left, right] = levels_[i]->overlappingTables(kr.left, kr.right);
    for (int j = left; j < right; ++j) {
      if (other(here[j])) return true;
    }
  }
  return false;
}

core::Error levelsController::subcompact(const compactDef& cd, const keyRange& kr,
                                         Throttle& throttle, buildSink& sink) {
  const Options& opt = *deps_.opt;
  const int nextLevel = cd.nextLevel->level();
  const bool hasOverlap = checkOverlap(cd.allTables());
  const uint64_t discardTs = deps_.discardTs ? deps_.discardTs() : 0;
  const uint64_t nowUnix = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(wallNow().time_since_epoch()).count());
  auto topt = compactionTableOptions();
  if (!topt) return topt.error();
  topt->TableSize = static_cast<uint64_t>(cd.t.fileSz[nextLevel]);

  DiscardCounts discardStats;
  auto updateStats = [&](const ValueStruct& vs) {
    if (opt.InMemory || (vs.Meta & kMetaValuePointer) == 0) return;
    ValuePointer vp;
    if (vp.Decode({reinterpret_cast<const uint8_t*>(vs.Value.data()), vs.Value.size()})) {
      discardStats[vp.Fid] += vp.Len;
    }
  };

  // The input: level 0 newest first, or the one table above; then the bottom run.
  // The sources' read errors: a source that stops on one looks exhausted to the merge.
  std::vector<std::function<core::Error()>> sourceErrs;
  std::vector<std::unique_ptr<Iterator>> iters;
  auto addTable = [&](table::Table* t) {
    std::unique_ptr<table::Iterator> ti = t->NewIterator(table::NOCACHE);
    table::Iterator* raw = ti.get();
    sourceErrs.push_back([raw] { return raw->Err(); });
    iters.push_back(std::move(ti));
  };
  if (cd.thisLevel->level() == 0) {
    for (auto t = cd.top.rbegin(); t != cd.top.rend(); ++t) addTable(*t);
  } else if (cd.top.size() == 1) {
    addTable(cd.top[0]);
  } else if (!cd.top.empty()) {
    core::Fatal("a compaction below level 0 takes one top table");
  }
  if (!cd.bot.empty()) {
    auto concat = std::make_unique<table::ConcatIterator>(cd.bot, table::NOCACHE);
    table::ConcatIterator* raw = concat.get();
    sourceErrs.push_back([raw] { return raw->Err(); });
    iters.push_back(std::move(concat));
  }
  std::unique_ptr<Iterator> it = NewMergeIterator(std::move(iters), false);
  if (!it) return {};

  const auto start = Clock::now();
  int numAdded = 0, numSkipped = 0, numKeys = 0;
  std::string lastKey, skipKey;
  int numVersions = 0;
  bool firstKeyHasDiscardSet = false;
  core::Error failed;

  auto addKeys = [&](table::Builder& builder) {
    std::string tableLeft, tableRight;
    for (; it->Valid(); it->Next()) {
      const std::string_view key = it->Key();
      const ValueStruct vs = it->Value();
      if (!skipKey.empty()) {
        if (SameKey(key, skipKey)) {
          ++numSkipped;
          updateStats(vs);
          continue;
        }
        skipKey.clear();
      }
      if (!SameKey(key, lastKey)) {
        firstKeyHasDiscardSet = false;
        if (!kr.right.empty() && CompareKeys(key, kr.right) >= 0) return;
        // All versions of one key stay in one table.
        if (builder.ReachedCapacity()) return;
        lastKey.assign(key);
        numVersions = 0;
        firstKeyHasDiscardSet = (vs.Meta & kMetaDiscardOlder) != 0;
        if (tableLeft.empty()) tableLeft.assign(key);
        tableRight = lastKey;
        if (++numKeys % 5000 == 0 && nextLevel + 1 >= 2 && nextLevel + 1 < numLevels()) {
          // Cut the table while it is small enough to compact into the level below it cheaply.
          levelHandler& below = *levels_[nextLevel + 1];
          std::shared_lock lock(below);
          const auto [l, r] = below.overlappingTables(tableLeft, tableRight);
          if (r - l >= 10) return;
        }
      }
      const uint64_t version = ParseTs(key);
      const bool isExpired = IsDeletedOrExpired(vs.Meta, vs.ExpiresAt, nowUnix);
      if (version <= discardTs && (vs.Meta & kMetaMergeEntry) == 0) {
        ++numVersions;
        const bool lastValidVersion =
            (vs.Meta & kMetaDiscardOlder) != 0 || numVersions == opt.NumVersionsToKeep;
        if (isExpired || lastValidVersion) {
          // Every older version of this key goes.
          skipKey.assign(key);
          if (!((lastValidVersion && !isExpired) || hasOverlap)) {
            ++numSkipped;
            updateStats(vs);
            continue;
          }
        }
      }
      ++numAdded;
      uint32_t valueLen = 0;
      if ((vs.Meta & kMetaValuePointer) != 0) {
        ValuePointer vp;
        if (vp.Decode({reinterpret_cast<const uint8_t*>(vs.Value.data()), vs.Value.size()})) {
          valueLen = vp.Len;
        }
      }
      if (firstKeyHasDiscardSet || isExpired) {
        builder.AddStaleKey(key, vs, valueLen);
      } else {
        builder.Add(key, vs, valueLen);
      }
    }
  };

  if (!kr.left.empty()) {
    it->Seek(kr.left);
  } else {
    it->Rewind();
  }
  while (it->Valid() && (kr.right.empty() || CompareKeys(it->Key(), kr.right) < 0)) {
    auto builder = std::make_shared<table::Builder>(*topt);
    addKeys(*builder);
    if (builder->Empty()) {
      builder->Done();
      builder->Close();
      continue;
    }
    if (core::Error err = throttle.Do()) {
      failed = std::move(err);
      break;
    }
    const uint64_t id = reserveFileID();
    sink.spawn([this, builder, id, &throttle, &sink, topt = *topt] {
      core::Result<table::Table*> t;
      if (deps_.opt->InMemory) {
        t = table::Table::OpenInMemory(builder->Finish(), id, topt);
      } else {
        t = table::Table::Create(table::NewFilename(id, deps_.opt->Dir), *builder);
      }
      builder->Close();
      if (!t) {
        throttle.Done(t.error());
        return;
      }
      {
        std::lock_guard lock(sink.mu);
        sink.tables.push_back(*t);
      }
      throttle.Done({});
    });
  }
  // A table iterator that stopped on a read error ends the input early: that is a failure,
  // never a shorter output.
  for (const auto& sourceErr : sourceErrs) {
    if (failed) break;
    if (core::Error err = sourceErr()) failed = core::Wrap(std::move(err), "reading a table: ");
  }
  core::Error closeErr = it->Close();
  if (!failed && closeErr) failed = std::move(closeErr);

  if (deps_.updateDiscardStats && !discardStats.empty()) deps_.updateDiscardStats(discardStats);
  std::string stats;
  for (const auto& [fid, n] : discardStats) {
    stats += std::to_string(fid) + ":" + std::to_string(n) + " ";
  }
  opt.Debugf("Discard stats: %s", stats.c_str());
  opt.Debugf("[%d] LOG Compact. Added %d keys. Skipped %d keys. Iteration took: %s", cd.compactorId,
             numAdded, numSkipped, core::FormatDuration(RoundToMs(Clock::now() - start)).c_str());
  return failed;
}

core::Result<std::vector<table::Table*>> levelsController::compactBuildTables(
    int level, const compactDef& cd) {
  const Options& opt = *deps_.opt;
  const int64_t numTables = static_cast<int64_t>(cd.top.size() + cd.bot.size());
  NumCompactionTablesAdd(opt.MetricsEnabled, numTables);

  Throttle throttle(static_cast<int>(cd.splits.size()) + 8);
  buildSink sink;
  core::Error startErr;
  for (const keyRange& kr : cd.splits) {
    if (core::Error err = throttle.Do()) {
      opt.Errorf("cannot start subcompaction: %s", err.Message().c_str());
      startErr = std::move(err);
      break;
    }
    sink.spawn(
        [this, &cd, kr, &throttle, &sink] { throttle.Done(subcompact(cd, kr, throttle, sink)); });
  }
  core::Error err = throttle.Finish();
  sink.joinAll();
  if (!err) err = startErr;
  if (!err && !opt.InMemory) err = FileSystemOr(opt.FS).SyncDir(opt.Dir);
  NumCompactionTablesAdd(opt.MetricsEnabled, -numTables);

  std::vector<table::Table*> made = std::move(sink.tables);
  if (err) {
    ReleaseAll(deps_, made);
    return core::Fail(core::Wrap(err, "while running compactions for: " + cd.String() + ": "));
  }
  std::sort(made.begin(), made.end(), [](const table::Table* a, const table::Table* b) {
    return CompareKeys(a->Biggest(), b->Biggest()) < 0;
  });
  (void)level;
  return made;
}

core::Error levelsController::runCompactDef(int id, int level, compactDef& cd) {
  const Options& opt = *deps_.opt;
  const int next = cd.nextLevel->level();
  if (cd.t.fileSz.empty() || cd.t.fileSz[next] == 0) {
    return core::New("Filesizes cannot be zero. Targets are not set");
  }
  const auto start = Clock::now();
  if (!cd.splits.empty()) core::Fatal("a compaction plan already has splits");
  if (cd.thisLevel != cd.nextLevel) addSplits(cd);
  if (cd.splits.empty()) cd.splits.push_back(keyRange{});

  auto made = compactBuildTables(level, cd);
  if (!made) return made.error();

  if (deps_.manifest != nullptr && !opt.InMemory) {
    if (core::Error err = deps_.manifest->addChanges(buildChangeSet(cd, *made), opt)) {
      // Whether the record reached the disk is unknown: keep the new files (the next open keeps
      // or removes them as the manifest says) and leave the levels as they are.
      // The append's error is the answer; a failed release would add nothing to it.
      for (table::Table* t : *made) (void)t->Close();
      return err;
    }
  }

  int64_t newSize = 0, oldSize = 0;
  for (const table::Table* t : *made) newSize += static_cast<int64_t>(t->Size());
  NumBytesCompactionWrittenAdd(opt.MetricsEnabled, cd.nextLevel->strLevel(), newSize);
  if (opt.MetricsEnabled) {
    for (const table::Table* t : cd.allTables()) oldSize += static_cast<int64_t>(t->Size());
  }
  const std::vector<table::Table*> all = cd.allTables();
  const std::string oldIds = TableIds(all);

  core::Error swapErr;
  if (cd.thisLevel == cd.nextLevel) {
    // One swap, so a level never lists old and new tables of one range together.
    swapErr = cd.nextLevel->replaceTables(all, *made);
  } else {
    swapErr = cd.nextLevel->replaceTables(cd.bot, *made);
    core::Error delErr = cd.thisLevel->deleteTables(cd.top);
    if (!swapErr) swapErr = std::move(delErr);
  }

  const auto took = Clock::now() - start;
  if (took > std::chrono::seconds(2)) {
    opt.Infof(
        "[%d]%s LOG Compact %d->%d (%d, %d -> %d tables with %d splits). [%s] -> [%s], "
        "took %s\n, deleted %lld bytes",
        id, " [E]", cd.thisLevel->level(), next, static_cast<int>(cd.top.size()),
        static_cast<int>(cd.bot.size()), static_cast<int>(made->size()),
        static_cast<int>(cd.splits.size()), oldIds.c_str(), TableIds(*made).c_str(),
        core::FormatDuration(RoundToMs(took)).c_str(),
        static_cast<long long>(oldSize - (opt.MetricsEnabled ? newSize : 0)));
  }
  if (cd.thisLevel->level() != 0 &&
      static_cast<int64_t>(made->size()) > 2 * static_cast<int64_t>(opt.LevelSizeMultiplier)) {
    opt.Infof("This Range (numTables: %d)\nLeft:\n%s\nRight:\n%s\n",
              static_cast<int>(cd.top.size()), hexDump(cd.thisRange.left).c_str(),
              hexDump(cd.thisRange.right).c_str());
    opt.Infof("Next Range (numTables: %d)\nLeft:\n%s\nRight:\n%s\n",
              static_cast<int>(cd.bot.size()), hexDump(cd.nextRange.left).c_str(),
              hexDump(cd.nextRange.right).c_str());
  }
  // The levels hold their own references now.
  core::Error releaseErr;
  for (table::Table* t : *made) {
    core::Error err = t->DecrRef();
    if (err && !releaseErr) releaseErr = std::move(err);
  }
  if (swapErr) return swapErr;
  compactionsDone_.fetch_add(1, std::memory_order_relaxed);
  return releaseErr;
}

core::Error levelsController::doCompact(int id, compactionPriority p) {
  const Options& opt = *deps_.opt;
  const int l = p.level;
  if (l < 0 || l >= opt.MaxLevels) core::Fatal("compaction of a level the engine does not have");
  if (p.t.baseLevel == 0) p.t = levelTargets();

  compactDef cd;
  cd.compactorId = id;
  cd.p = p;
  cd.t = p.t;
  cd.thisLevel = levels_[l].get();
  if (l == 0) {
    // A base level of 0 (the last level far beyond its share): level 1 takes level 0's tables.
    cd.nextLevel = levels_[std::max(cd.t.baseLevel, 1)].get();
    if (!fillTablesL0(cd)) return errFillTables;
  } else {
    cd.nextLevel = cd.thisLevel->isLastLevel() ? cd.thisLevel : levels_[l + 1].get();
    if (!fillTables(cd)) return errFillTables;
  }
  // The plan's own references keep its tables alive until its reservation is released (the
  // swap drops the levels' references).
  const std::vector<table::Table*> planned = cd.allTables();
  for (table::Table* t : planned) t->IncrRef();
  opt.Debugf("[Compactor: %d] Compaction: %s", id, cd.String().c_str());
  compactionsRunning_.fetch_add(1, std::memory_order_relaxed);
  core::Error err = runCompactDef(id, l, cd);
  compStatus_.remove(cd);
  compactionsRunning_.fetch_sub(1, std::memory_order_relaxed);
  if (err) {
    opt.Warningf("[Compactor: %d] LOG Compact FAILED with error: %s: %s", id, err.Message().c_str(),
                 cd.String().c_str());
  }
  for (table::Table* t : planned) {
    if (core::Error rerr = t->DecrRef()) {
      opt.Errorf("releasing a table after a compaction: %s", rerr.Message().c_str());
    }
  }
  if (err) return err;
  opt.Debugf("[Compactor: %d] Compaction for level: %d DONE", id, l);
  return {};
}

}  // namespace ketradb
