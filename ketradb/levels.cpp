/*
 * Ties the table levels together: opens the tables the manifest names, admits new level-0 tables,
 * and answers lookups, iterators and size reports by asking one levelHandler per level.
 * newLevelsController reconciles the directory with the manifest through revertToManifest, opens
 * the tables on worker threads and hands them to the handlers before it returns the controller. A
 * new on-disk table is recorded in the manifest first and joins level 0 second, while reads walk
 * the levels from 0 downwards. Each handler guards its own list, so a pass over several levels is
 * not one consistent snapshot.
 */
#include "ketradb/levels.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/duration.h"
#include "core/strings.h"
#include "ketradb/base/errors.h"
#include "ketradb/base/keys.h"
#include "ketradb/fs/fs.h"
#include "ketradb/key_registry.h"
#include "ketradb/manifest.h"
#include "ketradb/manifest_format.h"
#include "ketradb/metrics.h"
#include "ketradb/options.h"
#include "ketradb/table/filename.h"
#include "ketradb/table/mmap_file.h"
#include "ketradb/table/table.h"
#include "ketradb/throttle.h"

namespace ketradb {

const core::Error errFillTables = core::Error::New("Unable to fill tables");

namespace {

using Clock = std::chrono::steady_clock;

// Rounds to the nearest millisecond but stays in nanoseconds: 1,600,000 ns becomes 2,000,000 ns,
// and anything under half a millisecond becomes 0.
std::chrono::nanoseconds RoundToMs(std::chrono::nanoseconds d) {
  return std::chrono::round<std::chrono::milliseconds>(d);
}

// Closes the files of `tables` without deleting them; the first error.
core::Error CloseAll(const std::vector<table::Table*>& tables) {
  core::Error first;
  for (table::Table* t : tables) {
    core::Error err = t->Close();
    // A failed close does not stop the loop, so the remaining files are still closed; later errors
    // are dropped.
    if (err && !first) first = std::move(err);
  }
  return first;
}

// Opens one table of the manifest.
core::Result<table::Table*> OpenManifestTable(const levelsDeps& deps, uint64_t id,
                                              const TableManifest& tm) {
  const Options& opt = *deps.opt;
  const std::string fname = table::NewFilename(id, opt.Dir);
  std::shared_ptr<const DataKey> dk;
  // The data key is resolved before the file is touched. Without a registry, key id 0 means no key
  // and dk stays null, while any other id fails here.
  if (deps.registry != nullptr) {
    auto key = deps.registry->DataKey(tm.KeyID);
    if (!key) return core::Fail(core::Wrap(key.error(), "Error while reading datakey: "));
    dk = std::move(*key);
  } else if (tm.KeyID != 0) {
    return core::Fail(core::Wrap(core::New(Sprintf("no key registry for data key %llu",
                                                   static_cast<unsigned long long>(tm.KeyID))),
                                 "Error while reading datakey: "));
  }
  table::Options topt = table::BuildTableOptions(opt, std::move(dk), deps.blockCache,
                                                 deps.indexCache, deps.allocPool);
  // The compression recorded for this table replaces the one from the current options, because the
  // file may have been written under a different setting.
  topt.Compression = tm.Compression;
  auto file = table::MmapFile::Open(fname, !opt.ReadOnly, opt.FS);
  if (!file) {
    return core::Fail(core::Wrap(file.error(), "Opening file: " + core::Quote(fname) + ": "));
  }
  auto t = table::Table::Open(std::move(*file), topt);
  if (!t) return core::Fail(core::Wrap(t.error(), "Opening table: " + core::Quote(fname) + ": "));
  return *t;
}

}  // namespace

// Makes the directory agree with the manifest in two passes: first every manifest table must have
// a file, then files the manifest does not name are removed. With files 1, 2, 5 and a manifest of
// 1 and 2, file 5 is deleted; with a manifest of 1 and 3 the call fails on 3 before anything is
// deleted.
core::Error revertToManifest(const Options& opt, const std::string& dir, const Manifest& mf) {
  FileSystem& fs = FileSystemOr(opt.FS);
  std::set<uint64_t> present;
  auto names = fs.ListDir(dir);
  if (!names) return core::Wrap(names.error(), "reading directory " + core::Quote(dir) + ": ");
  for (const std::string& name : *names) {
    // Names that do not parse as a table file are left out of the set, so the removal loop below
    // cannot touch them.
    const auto [id, ok] = table::ParseFileID(name);
    if (ok) present.insert(id);
  }
  for (const auto& [id, tm] : mf.Tables) {
    if (!present.contains(id)) {
      return core::New(
          Sprintf("file does not exist for table %llu", static_cast<unsigned long long>(id)));
    }
  }
  for (uint64_t id : present) {
    if (mf.Tables.contains(id)) continue;
    opt.Debugf("Table file %llu not referenced in MANIFEST\n", static_cast<unsigned long long>(id));
    if (opt.ReadOnly) continue;  // a read-only open writes nothing; the file is ignored
    const std::string fname = table::NewFilename(id, dir);
    if (core::Error err = fs.Remove(fname)) {
      return core::Wrap(std::move(err), Sprintf("While removing table %llu: ",
                                                static_cast<unsigned long long>(id)));
    }
  }
  return {};
}

// The parameter is moved from in the first initializer, so everything after it must read deps_
// instead. Clocks and waits the caller supplied are kept; the unset ones get real-time defaults.
levelsController::levelsController(levelsDeps deps)
    : deps_(std::move(deps)), compStatus_(deps_.opt->MaxLevels) {
  if (!deps_.wallNow) deps_.wallNow = [] { return std::chrono::system_clock::now(); };
  if (!deps_.compactorWait) {
    deps_.compactorWait = [](const core::Context& closer, std::chrono::milliseconds d) {
      return !closer.WaitFor(d);
    };
  }
  if (!deps_.sleep) {
    deps_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }
  if (!deps_.now) deps_.now = [] { return Clock::now(); };
  // Handler i serves level i; other methods index levels_ by level number and rely on this.
  for (int i = 0; i < deps_.opt->MaxLevels; ++i) {
    levels_.push_back(std::make_unique<levelHandler>(*deps_.opt, i));
  }
}

core::Result<std::unique_ptr<levelsController>> newLevelsController(levelsDeps deps,
                                                                    const Manifest& mf) {
  // Refers to the Options object itself, not to a field of deps, so it stays usable after deps is
  // moved into the controller below.
  const Options& opt = *deps.opt;
  if (opt.NumLevelZeroTables >= opt.NumLevelZeroTablesStall) {
    core::Fatal("NumLevelZeroTables must be smaller than NumLevelZeroTablesStall");
  }
  std::unique_ptr<levelsController> s(new levelsController(std::move(deps)));
  // An in-memory engine has no directory to reconcile and no tables to open, so its levels start
  // empty.
  if (opt.InMemory) return s;
  const levelsDeps& d = s->deps_;

  if (core::Error err = revertToManifest(opt, opt.Dir, mf)) return core::Fail(err);

  // A table recorded at a level this engine does not have cannot be placed anywhere.
  for (const auto& [id, tm] : mf.Tables) {
    // This also protects the indexing of tables by level further down: with MaxLevels 7 the valid
    // levels are 0 to 6.
    if (tm.Level >= opt.MaxLevels) {
      return core::Fail(
          core::New(Sprintf("table %llu is at level %d, but MaxLevels is %d",
                            static_cast<unsigned long long>(id), int(tm.Level), opt.MaxLevels)));
    }
  }

  // Open the tables, three at a time: the throttle admits each launch, three workers run them.
  std::mutex mu;
  std::vector<std::vector<table::Table*>> tables(opt.MaxLevels);  // guarded by mu
  std::atomic<int> opened{0};
  uint64_t maxFileID = 0;
  Throttle throttle(3);
  std::condition_variable jobsCv;
  std::deque<std::pair<uint64_t, TableManifest>> jobs;  // guarded by mu
  bool launched = false;                                // guarded by mu
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&] {
      for (;;) {
        // The job is copied out under the lock and the table opened after releasing it; holding mu
        // while opening would make the three workers run one at a time.
        std::pair<uint64_t, TableManifest> job;
        {
          std::unique_lock lock(mu);
          jobsCv.wait(lock, [&] { return !jobs.empty() || launched; });
          // The wait ends with an empty queue only once launched is set, so a worker drains the
          // queued jobs before it exits, even when launching stopped early.
          if (jobs.empty()) return;
          job = jobs.front();
          jobs.pop_front();
        }
        auto t = OpenManifestTable(d, job.first, job.second);
        if (!t) {
          // Each job taken must report Done exactly once, on failure as on success, to give back
          // the slot its launch took with Do.
          throttle.Done(t.error());
          continue;
        }
        {
          std::lock_guard lock(mu);
          // Stored before Done is reported. The order of arrival is arbitrary; initTables sorts
          // the list later.
          tables[job.second.Level].push_back(*t);
        }
        opened.fetch_add(1);
        throttle.Done({});
      }
    });
  }
  const auto start = Clock::now();
  auto lastReport = start;
  core::Error launchErr;
  for (const auto& [id, tm] : mf.Tables) {
    const auto now = Clock::now();
    if (now - lastReport >= std::chrono::seconds(3)) {
      lastReport = now;
      opt.Infof("%d tables out of %zu opened in %s\n", opened.load(), mf.Tables.size(),
                core::FormatDuration(RoundToMs(now - start)).c_str());
    }
    // Waits for a free slot, and an error stops further launches. Jobs already queued still run
    // and are collected below.
    if (core::Error err = throttle.Do()) {
      launchErr = std::move(err);
      break;
    }
    {
      std::lock_guard lock(mu);
      jobs.emplace_back(id, tm);
    }
    jobsCv.notify_one();
  }
  {
    // Set under mu so that a worker cannot test the condition, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mu);
    launched = true;
  }
  jobsCv.notify_all();
  core::Error openErr = throttle.Finish();
  // The joins come before tables is read without the lock and before the locals captured by
  // reference go out of scope.
  for (std::thread& w : workers) w.join();
  if (!openErr) openErr = launchErr;
  // On the failure paths below the open's error is the answer; releasing what was opened is
  // cleanup whose own failure would add nothing to it.
  if (openErr) {
    for (const auto& level : tables) (void)CloseAll(level);
    return core::Fail(openErr);
  }
  opt.Infof("All %zu tables opened in %s\n", mf.Tables.size(),
            core::FormatDuration(RoundToMs(Clock::now() - start)).c_str());
  // New ids start above the highest one in the manifest: tables 3 and 7 give 8, an empty manifest
  // gives 1.
  for (const auto& [id, tm] : mf.Tables) maxFileID = std::max(maxFileID, id);
  s->nextFileID_.store(maxFileID + 1);

  // From here the handlers own the table references, so the later failure paths clean up through
  // the controller's close rather than CloseAll.
  for (int i = 0; i < opt.MaxLevels; ++i) s->levels_[i]->initTables(std::move(tables[i]));

  for (const auto& l : s->levels_) {
    if (core::Error err = l->validate()) {
      (void)s->close();
      return core::Fail(
          core::Wrap(core::Wrap(std::move(err), "Levels Controller: "), "Level validation: "));
    }
  }
  // Syncs the directory so that the file removals done by revertToManifest are durable before the
  // controller is handed out.
  if (core::Error err = FileSystemOr(opt.FS).SyncDir(opt.Dir)) {
    (void)s->close();
    return core::Fail(err);
  }
  return s;
}

// Records the table in the manifest, unless it is in memory, then adds it to level 0, blocking
// while that level is full. If the engine closes during the wait, ErrDBClosed is returned with the
// manifest entry already written and the table not in the level.
core::Error levelsController::addLevel0Table(table::Table* t) {
  const Options& opt = *deps_.opt;
  if (!t->IsInmemory()) {
    // Key id 0 stands for a table without a data key, the same convention OpenManifestTable reads
    // back.
    const uint64_t keyId = t->opt().DataKey ? t->opt().DataKey->KeyId : 0;
    const ManifestChangeSet changes = {newCreateChange(t->ID(), 0, keyId, t->opt().Compression)};
    if (deps_.manifest == nullptr) return core::New("no manifest to record a level-0 table in");
    // The table's data is on disk but its name may not be: the manifest must never name a table
    // that a crash could still lose, or the next open would find it missing.
    if (core::Error err = FileSystemOr(opt.FS).SyncDir(opt.Dir)) return err;
    if (core::Error err = deps_.manifest->addChanges(changes, opt)) return err;
  }
  levelHandler& l0 = *levels_[0];
  // Room seen by the polling loop is not reserved: another caller may take it first, so the add is
  // tried again and may stall again.
  while (!l0.tryAddLevel0Table(t)) {
    const auto begin = deps_.now();
    while (l0.numTables() >= opt.NumLevelZeroTablesStall) {
      // Checked on each poll; without it a caller would wait forever once nothing shrinks level 0
      // any more.
      if (closed()) return ErrDBClosed;
      deps_.sleep(std::chrono::milliseconds(10));
    }
    const auto stalled = deps_.now() - begin;
    if (stalled > std::chrono::seconds(1)) {
      opt.Infof("L0 was stalled for %s\n", core::FormatDuration(RoundToMs(stalled)).c_str());
    }
    // The sum is in nanoseconds, in whole-millisecond steps. A call that has to wait twice counts
    // as two stalls.
    l0stallNs_.fetch_add(RoundToMs(stalled).count());
    l0stalls_.fetch_add(1, std::memory_order_relaxed);
  }
  return {};
}

// Finds the newest version of the key not above the version in the key, starting from maxVs, the
// best record the caller already has. If no level beats it, maxVs comes back as passed; otherwise
// a non-empty Value views *buf, which must outlive the result.
core::Result<ValueStruct> levelsController::get(std::string_view key, ValueStruct maxVs,
                                                int startLevel, std::string* buf) const {
  if (closed()) return core::Fail(ErrDBClosed);
  const Options& opt = *deps_.opt;
  const uint64_t version = ParseTs(key);
  std::string levelBuf;
  for (const auto& l : levels_) {
    if (l->level() < startLevel) continue;
    // Passing the best version so far lets the level skip tables that cannot improve on it.
    auto vs = l->get(key, &levelBuf, maxVs.Version);
    if (!vs) {
      return core::Fail(core::Wrap(vs.error(), "get key: " + core::Quote(key) + ": "));
    }
    // An empty value with Meta 0 is how a level says it found nothing. A record with an empty
    // value but nonzero Meta is a real hit and must go on, or an older version from a deeper level
    // could win.
    if (vs->Value.empty() && vs->Meta == 0) continue;
    NumBytesReadLSMAdd(opt.MetricsEnabled, static_cast<int64_t>(vs->Value.size()));
    // Reading at version 10 with maxVs at 4, a hit at 7 replaces it and the search continues,
    // since a deeper level may hold 8. A hit at 10 is exact, cannot be beaten, and ends the
    // search.
    if (vs->Version == version || vs->Version > maxVs.Version) {
      // Keep the level's copy in *buf (the swap moves the bytes: re-point the view).
      ValueStruct kept = *vs;
      if (!kept.Value.empty()) {
        // Taken before the swap, while the view still points into levelBuf. Short strings store
        // their bytes inside the object, so the old pointer would not follow them.
        const size_t offset = static_cast<size_t>(kept.Value.data() - levelBuf.data());
        buf->swap(levelBuf);
        kept.Value = std::string_view(buf->data() + offset, kept.Value.size());
      }
      if (kept.Version == version) return kept;
      maxVs = kept;
    }
  }
  if (!maxVs.Value.empty()) NumGetsWithResultsAdd(opt.MetricsEnabled, 1);
  return maxVs;
}

// Level 0 comes first and deeper levels follow, so iterators over newer data precede those over
// older data.
void levelsController::appendIterators(std::vector<std::unique_ptr<Iterator>>& out, bool reversed,
                                       const TableFilter& filter) const {
  for (const auto& l : levels_) l->appendIterators(out, reversed, filter);
}

std::vector<int64_t> levelsController::levelSizes() const {
  std::vector<int64_t> sizes;
  for (const auto& l : levels_) sizes.push_back(l->getTotalSize());
  return sizes;
}

targets levelsController::levelTargets() const {
  // The qualification is needed: inside the class the unqualified name finds this member, not the
  // free function.
  return ketradb::levelTargets(*deps_.opt, levelSizes());
}

std::vector<TableInfo> levelsController::getTableInfo() const {
  std::vector<TableInfo> out;
  for (const auto& l : levels_) {
    // The shared lock keeps this level's list, and the references it holds, in place while its
    // tables are read; the boundary keys are copied so the result outlives the lock.
    std::shared_lock lock(*l);
    for (const table::Table* t : l->tablesLocked()) {
      TableInfo info;
      info.ID = t->ID();
      info.Level = l->level();
      info.Left = std::string(t->Smallest());
      info.Right = std::string(t->Biggest());
      info.KeyCount = t->KeyCount();
      info.OnDiskSize = t->OnDiskSize();
      info.StaleDataSize = t->StaleDataSize();
      info.UncompressedSize = t->UncompressedSize();
      info.MaxVersion = t->MaxVersion();
      info.IndexSz = t->IndexSize();
      info.BloomFilterSize = t->BloomFilterSize();
      out.push_back(std::move(info));
    }
  }
  // Orders by level, then by id, so a deeper level's tables do not appear in key order.
  std::sort(out.begin(), out.end(), [](const TableInfo& a, const TableInfo& b) {
    return a.Level != b.Level ? a.Level < b.Level : a.ID < b.ID;
  });
  return out;
}

// Reports each level with its targets and compaction score. An empty deleting means the sizes
// currently tracked by compStatus_; otherwise missing entries count as 0 and extra ones are
// ignored, so {100, 50} over four levels becomes {100, 50, 0, 0}.
std::vector<LevelInfo> levelsController::getLevelInfo(std::span<const int64_t> deleting) const {
  const Options& opt = *deps_.opt;
  const std::vector<int64_t> sizes = levelSizes();
  std::vector<int64_t> del(sizes.size(), 0);
  if (deleting.empty()) {
    del = compStatus_.delSizes();
  } else {
    for (size_t i = 0; i < del.size() && i < deleting.size(); ++i) del[i] = deleting[i];
  }
  const targets t = ketradb::levelTargets(opt, sizes);
  const auto prios = levelPriorities(opt, t, levels_[0]->numTables(), sizes, del);
  std::vector<LevelInfo> out;
  for (const auto& l : levels_) {
    const int i = l->level();
    LevelInfo info;
    info.Level = i;
    info.NumTables = l->numTables();
    // Read afresh, so it can differ from the size the targets and scores were computed from if the
    // level changed in between.
    info.Size = l->getTotalSize();
    info.StaleDatSize = l->getTotalStaleSize();
    info.TargetSize = t.targetSz[i];
    info.TargetFileSize = t.fileSz[i];
    info.IsBaseLevel = t.baseLevel == i;
    // A level without an entry in prios keeps the default Score and Adjusted.
    for (const compactionPriority& p : prios) {
      if (p.level == i) {
        info.Score = p.score;
        info.Adjusted = p.adjusted;
      }
    }
    out.push_back(info);
  }
  return out;
}

// Closes the remaining levels even after one fails, and returns the first error.
core::Error levelsController::close() {
  core::Error first;
  for (const auto& l : levels_) {
    core::Error err = l->close();
    if (err && !first) first = std::move(err);
  }
  if (first) return core::Wrap(std::move(first), "levelsController.Close: ");
  return {};
}

}  // namespace ketradb
