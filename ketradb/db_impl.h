#pragma once
// DBImpl: the engine's root handle behind the public DB (db.h). Open validates the options, takes
// the directory lock(s), opens the manifest, key registry, memtables (replaying their logs), levels
// and value log in that order and starts the background tasks (cache monitor, size updater,
// compactors, memtable flusher, value-threshold listener, write loop); Close stops them and flushes
// in the reverse order; the subscription publisher starts last and stops right after the write
// loop. Not yet here: value-log garbage collection.
//
// Thread safety: every member function may be called from any thread. Close waits for queued
// writes; transactions must not be used after it. Engine code that needs the handle's insides
// (tests, tools) includes this header; users of the engine include db.h only.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "ketradb/banned_namespaces.h"
#include "ketradb/db.h"
#include "ketradb/options.h"
#include "ketradb/table/options.h"
#include "ketradb/txn.h"
#include "ketradb/txn_deps.h"

namespace ketradb {

class DirLock;
class Flusher;
class KeyRegistry;
class MemTables;
class Oracle;
class ValueLog;
class periodicTask;
class VlogThreshold;
class WriteLoop;
class CallbackRunner;
class levelsController;
class manifestFile;
class publisher;
struct writeDeps;
namespace table {
class AllocatorPool;
}

class DBImpl final : public DB, public VersionedReader {
 public:
  ~DBImpl() override;  // Close (errors dropped)

  // DB::Open makes the handle. Errors: the option check's; "Invalid Dir: %q"; "Cannot find
  // directory %q for read-only open"; "Error Creating Dir: %q"; the directory lock's; the
  // manifest's, key registry's, "while opening memtables", "cannot create memtable", the
  // levels', "During db.vlog.open". A failed open leaves no task running and no lock held. The
  // first commit after an open gets MaxVersion() + 1. The value log is opened whole before the
  // compactors start (their discard counts go to it), so "During db.vlog.open" comes before any
  // task of the levels runs.
  //
  // Close: writes are refused from here on and the queued ones are applied; the mutable memtable
  // is flushed into level 0 (with CompactL0OnClose level 0 is then compacted once); everything
  // is closed, the lock released and the directories synced. Only the first call does the work;
  // later ones return no error. Errors wrapped "DB.Close".
  core::Error Close() override;
  bool IsClosed() const override { return isClosed_.load(std::memory_order_acquire); }

  std::unique_ptr<Txn> NewTransaction(bool update) override;
  core::Error View(const std::function<core::Error(Txn&)>& fn) override;
  core::Error Update(const std::function<core::Error(Txn&)>& fn) override;
  // The largest version in the memtables and the tables.
  uint64_t MaxVersion() const override;
  DBStats Stats() const override;  // db_stats.cpp
  // One line per level (tables, size and target, scores, stale data, target file size; "B"
  // marks the base level), after a newline and before "Level Done\n".
  std::string LevelsToString() const override;
  core::Error Subscribe(const core::Context& ctx, const SubscribeCallback& cb,
                        std::vector<Match> matches) override;
  core::Error BanNamespace(uint64_t ns) override;

  // For tests: the subscription publisher (null before open).
  publisher* pub() const { return pub_.get(); }
  // For tests: the timestamp oracle (null before open).
  Oracle* orc() const { return orc_.get(); }

  // VersionedReader: memtables newest first, then the levels.
  core::Result<VersionedValue> get(std::string_view versionedKey) override;
  core::Result<std::vector<std::unique_ptr<Iterator>>> newIterators(
      bool reversed, const TableFilter& filter) override;
  void iteratorClosed() override;

 private:
  friend class DB;
  DBImpl() = default;
  core::Error open();
  // Stops whatever runs and releases what is held (a failed open, or Close).
  core::Error teardown(bool flush);
  // The subscription publisher and the banned namespaces, wired into `wd` and deps_: before the
  // write loop is made, and once deps_ is complete (loads the bans, starts the publisher).
  void wirePublisher(writeDeps& wd);
  core::Error startSubscriptions();

  Options opt_;
  std::unique_ptr<DirLock> dirLockGuard_, valueDirGuard_;
  std::unique_ptr<manifestFile> manifest_;
  std::unique_ptr<KeyRegistry> registry_;
  std::unique_ptr<MemTables> memtables_;
  std::unique_ptr<levelsController> lc_;
  std::unique_ptr<VlogThreshold> threshold_;
  std::unique_ptr<ValueLog> vlog_;
  std::unique_ptr<Flusher> flusher_;
  std::unique_ptr<Oracle> orc_;
  std::unique_ptr<WriteLoop> writes_;
  std::unique_ptr<CallbackRunner> callbacks_;
  std::unique_ptr<periodicTask> cacheHealth_, sizeUpdater_;
  // The compactors' stop signal; `closing_` ends at Close (it cuts a failed flush's retry wait).
  core::Context compactCtx_, closingCtx_;
  core::CancelFunc stopCompactors_, markClosing_;
  bool compactorsStarted_ = false;
  std::unique_ptr<publisher> pub_;
  lockedKeys bannedNamespaces_;
  std::shared_ptr<table::AllocatorPool> allocPool_;
  std::shared_ptr<table::BlockCache> blockCache_;
  std::shared_ptr<table::IndexCache> indexCache_;
  txnDeps deps_;
  std::once_flag closeOnce_;
  core::Error closeErr_;
  std::atomic<bool> isClosed_{false};
};

}  // namespace ketradb
