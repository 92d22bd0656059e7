/*
 * Builds the database handle from its parts and takes it apart again. Open validates the options,
 * then DBImpl::open creates the parts in dependency order: directory locks, manifest, oracle,
 * caches, key registry, memtables, levels, value log, flusher and write loop. Transactions reach
 * them through deps_, which open fills near its end. The parts point at one another and at opt_,
 * so teardown stops the producers of data before its consumers and frees users before what they
 * use. A failed open and a normal Close share teardown; only the latter flushes.
 */
#include <chrono>
#include <filesystem>
#include <system_error>
#include <tuple>

#include "core/duration.h"
#include "core/strings.h"
#include "ketradb/base/errors.h"
#include "ketradb/base/value_pointer.h"
#include "ketradb/cache_monitor.h"
#include "ketradb/db_impl.h"
#include "ketradb/db_read.h"
#include "ketradb/dir_lock.h"
#include "ketradb/flush.h"
#include "ketradb/key_registry.h"
#include "ketradb/levels.h"
#include "ketradb/levels_report.h"
#include "ketradb/manifest.h"
#include "ketradb/memtables.h"
#include "ketradb/oracle.h"
#include "ketradb/periodic_task.h"
#include "ketradb/publisher.h"
#include "ketradb/size_updater.h"
#include "ketradb/table/allocator.h"
#include "ketradb/table/table.h"
#include "ketradb/txn_callbacks.h"
#include "ketradb/txn_run.h"
#include "ketradb/value_log.h"
#include "ketradb/vlog_threshold.h"
#include "ketradb/write_loop.h"

namespace ketradb {

namespace stdfs = std::filesystem;

namespace {

// Checks (and unless read-only creates) one of the database's directories.
core::Error prepareDir(const std::string& dir, bool readOnly) {
  // A path that merely does not exist leaves ec clear, so an error here means that it could not be
  // examined at all.
  std::error_code ec;
  const bool exists = stdfs::exists(dir, ec);
  if (ec) return WrapText(core::New(ec.message()), "Invalid Dir: " + core::Quote(dir));
  if (exists) return {};
  if (readOnly)
    return Errorf("Cannot find directory %s for read-only open", core::Quote(dir).c_str());
  stdfs::create_directories(dir, ec);
  // Skipped after a failed creation, so that ec still holds the creation's error. Only the last
  // directory of the path is restricted to its owner, not parents created along the way.
  if (!ec) stdfs::permissions(dir, stdfs::perms::owner_all, ec);
  if (ec) return WrapText(core::New(ec.message()), "Error Creating Dir: " + core::Quote(dir));
  return {};
}

// Resolves links and relative parts so that two spellings of one directory, such as "data" and
// "./data", compare equal. Falls back to the path as given when it cannot be resolved.
std::string absolute(const std::string& dir) {
  std::error_code ec;
  auto p = stdfs::weakly_canonical(dir, ec);
  return ec ? dir : p.string();
}

}  // namespace

// The result is dropped here; a caller who wants to know whether the final flush worked must call
// Close first, which makes this call a no-op.
DBImpl::~DBImpl() { (void)Close(); }

core::Result<std::unique_ptr<DB>> DB::Open(Options opt) {
  if (auto err = checkAndSetOptions(opt)) return core::Fail(err);
  std::unique_ptr<DBImpl> db(new DBImpl());
  db->opt_ = std::move(opt);
  if (auto err = db->open()) {
    db->opt_.Errorf("Received err: %s. Cleaning up...", err.Message().c_str());
    (void)db->teardown(/*flush=*/false);
    db->isClosed_ = true;
    // Uses up the once flag. Without this the destructor's Close would run the teardown a second
    // time on a handle that is already taken apart.
    std::call_once(db->closeOnce_, [] {});
    return core::Fail(err);
  }
  return std::unique_ptr<DB>(std::move(db));
}

// Returns at the first failure and leaves the parts made so far in place; Open then hands them to
// teardown.
core::Error DBImpl::open() {
  Options& opt = opt_;
  if (!opt.InMemory) {
    for (const std::string* d : {&opt.Dir, &opt.ValueDir}) {
      if (auto err = prepareDir(*d, opt.ReadOnly)) return err;
    }
    if (!opt.BypassLockGuard) {
      auto l = DirLock::Acquire(opt.Dir, opt.ReadOnly, opt.FS);
      if (!l) return l.error();
      dirLockGuard_ = std::move(*l);
      // When both options name the same directory, the one lock covers it; only a separate value
      // directory gets its own.
      if (absolute(opt.Dir) != absolute(opt.ValueDir)) {
        auto v = DirLock::Acquire(opt.ValueDir, opt.ReadOnly, opt.FS);
        if (!v) return v.error();
        valueDirGuard_ = std::move(*v);
      }
    }
  }
  auto mf = openOrCreateManifestFile(opt);
  if (!mf) return mf.error();
  // The other half of the pair, mf->second, is used further down to build the levels.
  manifest_ = std::move(mf->first);

  // The handle's own parts. The oracle is here (not after the levels) because the compactors
  // read its discard timestamp from their start on; before initAt it is 0, which drops nothing.
  std::tie(closingCtx_, markClosing_) = core::WithCancel(core::Context::Background());
  // Separate from closingCtx_ because teardown cancels that one first, while the compactors have
  // to keep running until the flusher is done.
  std::tie(compactCtx_, stopCompactors_) = core::WithCancel(core::Context::Background());
  orc_ = std::make_unique<Oracle>(opt);
  allocPool_ = std::make_shared<table::AllocatorPool>(8);
  threshold_ = std::make_unique<VlogThreshold>(opt);
  // The caches size their frequency counters per shard from their cost bound.
  if (opt.BlockCacheSize > 0) {
    blockCache_ = std::make_shared<table::BlockCache>(table::BlockCache::Options{
        .MaxCost = opt.BlockCacheSize, .OnExit = table::BlockEvictHandler});
  }
  if (opt.IndexCacheSize > 0) {
    indexCache_ = std::make_shared<table::IndexCache>(
        table::IndexCache::Options{.MaxCost = opt.IndexCacheSize});
  }
  cacheMonitor::StatsFn blockStats, indexStats;
  // The lambda shares ownership of the cache. With a cache turned off, its function stays empty.
  if (blockCache_) blockStats = [c = blockCache_] { return c->Stats(); };
  if (indexCache_) indexStats = [c = indexCache_] { return c->Stats(); };
  auto monitor = std::make_shared<cacheMonitor>(opt_, blockStats, indexStats);
  cacheHealth_ = std::make_unique<periodicTask>(
      kCacheMonitorInterval, [monitor] { monitor->Tick(kCacheMonitorInterval); });
  cacheHealth_->Start();
  if (opt.InMemory) {
    opt.SyncWrites = false;
    opt.ValueThreshold = 2147483647;
  }
  auto kr = OpenKeyRegistry(KeyRegistryOptionsFrom(opt));
  if (!kr) return kr.error();
  registry_ = std::move(*kr);
  if (!opt.InMemory) {
    // Run once directly, so the sizes need not wait for the updater's first interval.
    calculateSize(opt_);
    sizeUpdater_ =
        std::make_unique<periodicTask>(kSizeUpdateInterval, [this] { calculateSize(opt_); });
    sizeUpdater_->Start();
  }

  memtables_ = std::make_unique<MemTables>(opt, registry_.get());
  auto replayed = OpenMemTables(opt, registry_.get());
  if (!replayed) return WrapText(replayed.error(), "while opening memtables");
  memtables_->Adopt(std::move(*replayed));
  // The adopted memtables come from earlier runs; new writes need a fresh one, which a read-only
  // handle does without.
  if (!opt.ReadOnly) {
    if (auto err = memtables_->CreateMutable()) return err;
  }

  levelsDeps ld;
  ld.opt = &opt_;
  ld.registry = registry_.get();
  ld.manifest = manifest_.get();
  ld.allocPool = allocPool_;
  ld.blockCache = blockCache_;
  ld.indexCache = indexCache_;
  ld.isClosed = [this] { return IsClosed(); };
  ld.discardTs = [this] { return orc_->discardAtOrBelow(); };
  ld.updateDiscardStats = [this](const DiscardCounts& counts) {
    // vlog_ is null until the levels are built, and again once teardown has reset it, which
    // happens before lc_ goes.
    if (vlog_) vlog_->UpdateDiscardStats(counts);
  };
  auto lc = newLevelsController(ld, mf->second);
  if (!lc) return lc.error();
  lc_ = std::move(*lc);

  // The value log is opened whole here, before the compactors start, so that the discard
  // counts of their first compactions have somewhere to go.
  auto vl = ValueLog::Open(opt, registry_.get(), threshold_.get());
  if (!vl) return WrapText(vl.error(), "During db.vlog.open");
  vlog_ = std::move(*vl);

  flushDeps fd;
  fd.opt = &opt_;
  fd.memtables = memtables_.get();
  fd.lc = lc_.get();
  fd.registry = registry_.get();
  fd.allocPool = allocPool_;
  fd.blockCache = blockCache_;
  fd.indexCache = indexCache_;
  fd.closing = [this] { return closingCtx_.Done(); };
  // Waits on the closing context instead of sleeping plainly, so that a close cuts the pause
  // short.
  fd.sleep = [this](std::chrono::milliseconds d) { (void)closingCtx_.WaitFor(d); };
  flusher_ = std::make_unique<Flusher>(fd);
  if (!opt.ReadOnly) {
    lc_->startCompact(compactCtx_);
    // Tells teardown that a last compaction of level 0 is allowed; it stays false for read-only
    // and for an open that failed earlier.
    compactorsStarted_ = true;
    flusher_->Start();
    memtables_->QueueImmutables();
  }

  // Has to come after the memtables and the levels are loaded, since both count towards the
  // highest version and the oracle continues from it.
  const uint64_t maxVersion = MaxVersion();
  opt.Infof("Set nextTxnTs to %llu", static_cast<unsigned long long>(maxVersion));
  orc_->initAt(maxVersion);

  threshold_->Start();
  callbacks_ = std::make_unique<CallbackRunner>();
  writeDeps wd;
  wd.opt = &opt_;
  wd.vlog = vlog_.get();
  wd.threshold = threshold_.get();
  wd.memtables = memtables_.get();
  wd.doneCommit = [o = orc_.get()](uint64_t ts) { o->doneCommit(ts); };
  wirePublisher(wd);
  writes_ = std::make_unique<WriteLoop>(wd);
  if (opt.ReadOnly) {
    writes_->BlockWrites(true);  // commits fail; nothing runs
  } else {
    writes_->Start();
  }
  deps_.opt = &opt_;
  deps_.orc = orc_.get();
  deps_.reader = this;
  deps_.sink = writes_.get();
  deps_.callbacks = callbacks_.get();
  deps_.valueThreshold = [this] { return threshold_->Current(); };
  deps_.isClosed = [this] { return IsClosed(); };
  // Turns a stored pointer into its value. rv lives until fn returns, so fn has to copy whatever
  // it wants to keep.
  deps_.readValue = [this](std::string_view vptr,
                           const std::function<core::Error(std::string_view)>& fn) -> core::Error {
    ValuePointer vp;
    if (!vp.Decode(std::span(reinterpret_cast<const uint8_t*>(vptr.data()), vptr.size()))) {
      return core::New("invalid value pointer");
    }
    auto rv = vlog_->Read(vp);
    if (!rv) return rv.error();
    return fn(rv->value());
  };
  return startSubscriptions();
}

// Goes on after an error so that the remaining parts are still released, and returns the first one
// kept. The parts are tested for null because a failed open leaves the later ones unset.
core::Error DBImpl::teardown(bool flush) {
  core::Error first;
  auto keep = [&first](core::Error err) {
    if (err && !first) first = std::move(err);
  };
  markClosing_();
  if (callbacks_) callbacks_->Wait();
  if (writes_) writes_->Stop();
  if (pub_) pub_->Stop();
  if (cacheHealth_) cacheHealth_->Stop();
  if (memtables_) {
    // The write loop has stopped by now, so nothing more is added to the mutable memtable and this
    // flush takes all of it.
    if (flush && !opt_.ReadOnly) {
      memtables_->FlushMutableAndCloseQueue();
    } else {
      // Nothing is flushed on this path, so the logs remain the place to recover these entries
      // from.
      memtables_->KeepLogs();
      memtables_->CloseQueue();
    }
  }
  if (flusher_) flusher_->Wait();
  // Whatever the flusher left (a close while level 0 was full) is replayed at the next open.
  if (memtables_) memtables_->KeepLogs();
  stopCompactors_();
  if (lc_) lc_->stopCompact();
  // Runs after the flusher and the background compactors have ended, so it includes the tables of
  // the last flush and competes with no other compaction. A failure is only logged and does not
  // change the result of the close.
  if (flush && compactorsStarted_ && opt_.CompactL0OnClose) {
    compactionPriority p;
    p.level = 0;
    p.score = 1.73;
    p.adjusted = 0;
    core::Error err = lc_->doCompact(173, p);
    if (err.Is(errFillTables)) {
      // Nothing to compact.
    } else if (err) {
      opt_.Warningf("While forcing compaction on level 0: %s", err.Message().c_str());
    } else {
      opt_.Infof("Force compaction on level 0 done");
    }
  }
  if (vlog_) keep(vlog_->Close());
  if (lc_) {
    opt_.Infof("%s", LevelsToString().c_str());
    keep(lc_->close());
  }
  opt_.Infof("Waiting for closer");
  if (sizeUpdater_) sizeUpdater_->Stop();
  if (orc_) orc_->Stop();
  if (blockCache_) blockCache_->Clear();
  if (indexCache_) indexCache_->Clear();
  if (threshold_) threshold_->Stop();
  // The write loop points into the memtables and the value log, and the flusher into the memtables
  // and the levels, so these two go first.
  writes_.reset();
  flusher_.reset();
  memtables_.reset();
  vlog_.reset();
  lc_.reset();
  if (dirLockGuard_) keep(dirLockGuard_->Release());
  if (valueDirGuard_) keep(valueDirGuard_->Release());
  if (manifest_) keep(manifest_->close());
  if (registry_) keep(registry_->Close());
  if (!opt_.InMemory && flush) {
    FileSystem& fs = FileSystemOr(opt_.FS);
    auto syncDir = [&fs](const std::string& dir) {
      return WrapText(fs.SyncDir(dir), "While syncing directory: " + dir + ".");
    };
    keep(syncDir(opt_.Dir));
    // Compares the paths as written; one directory spelled two ways is merely synced twice.
    if (opt_.ValueDir != opt_.Dir) keep(syncDir(opt_.ValueDir));
  }
  return first;
}

// The first call does the work; concurrent callers wait for it, and later ones get the same stored
// result.
core::Error DBImpl::Close() {
  std::call_once(closeOnce_, [this] {
    opt_.Debugf("Closing database");
    if (lc_) {
      opt_.Infof("Lifetime L0 stalled for: %s\n",
                 core::FormatDuration(std::chrono::nanoseconds(lc_->l0stallNs())).c_str());
    }
    // Commits are refused before the handle is marked closed and before teardown starts its final
    // flush.
    if (writes_) writes_->BlockWrites(true);
    isClosed_.store(true, std::memory_order_release);
    closeErr_ = WrapText(teardown(/*flush=*/true), "DB.Close");
  });
  return closeErr_;
}

std::string DBImpl::LevelsToString() const {
  if (!lc_) return levelsToString({});
  return levelsToString(lc_->getLevelInfo());
}

std::unique_ptr<Txn> DBImpl::NewTransaction(bool update) {
  return std::make_unique<Txn>(deps_, update);
}

core::Error DBImpl::View(const std::function<core::Error(Txn&)>& fn) {
  return ketradb::View(deps_, fn);
}

core::Error DBImpl::Update(const std::function<core::Error(Txn&)>& fn) {
  return ketradb::Update(deps_, fn);
}

// The highest version in memtables and tables together: with 120 in the memtables and 95 in the
// tables it is 120. An empty database gives 0.
uint64_t DBImpl::MaxVersion() const {
  uint64_t v = memtables_ ? memtables_->MaxVersion() : 0;
  if (lc_) {
    for (const auto& t : lc_->getTableInfo()) v = std::max(v, t.MaxVersion);
  }
  return v;
}

core::Result<VersionedValue> DBImpl::get(std::string_view versionedKey) {
  // Checked first because teardown frees memtables_ and lc_, which the next line dereferences.
  if (IsClosed()) return core::Fail(ErrDBClosed);
  return ReadVersioned(*memtables_, *lc_, versionedKey, opt_.MetricsEnabled);
}

core::Result<std::vector<std::unique_ptr<Iterator>>> DBImpl::newIterators(
    bool reversed, const TableFilter& filter) {
  if (IsClosed()) return core::Fail(ErrDBClosed);
  // Registers the read with the value log before any iterator exists; iteratorClosed takes the
  // count back.
  vlog_->IncrIteratorCount();
  return ReadIterators(*memtables_, *lc_, reversed, filter);
}

void DBImpl::iteratorClosed() {
  // An iterator may be closed after the database, when the value log is already gone.
  if (!vlog_) return;
  if (core::Error err = vlog_->DecrIteratorCount()) {
    opt_.Errorf("after the last iterator closed: %s", err.Message().c_str());
  }
}

}  // namespace ketradb
