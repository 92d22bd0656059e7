#pragma once
// DBImpl: the engine's root handle behind the public DB (db.h). Open validates the options, takes
// the directory lock(s), opens the manifest, key registry, memtables (replaying their logs), levels
// and value log in that order and starts the memtable flusher and the write loop; Close stops them
// and flushes in the reverse order. Not yet here: compactors, subscriptions, banned namespaces, the
// size updater and the cache monitor, value-log garbage collection.
//
// Thread safety: every member function may be called from any thread. Close waits for queued
// writes; transactions must not be used after it. Engine code that needs the handle's insides
// (tests, tools) includes this header; users of the engine include db.h only.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "core/error.h"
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
class VlogThreshold;
class WriteLoop;
class CallbackRunner;
class levelsController;
class manifestFile;
namespace table {
class AllocatorPool;
}

class DBImpl final : public DB, public VersionedReader {
 public:
  ~DBImpl() override;  // Close (errors dropped)

  // DB::Open makes the handle. Errors: the option check's; "Invalid Dir: %q"; "Cannot find
  // directory %q for read-only open"; "Error Creating Dir: %q"; the directory lock's; the
  // manifest's, key registry's, "while opening memtables", "cannot create memtable", the
  // levels', "During db.vlog.open". A failed open leaves no task running and no lock held.
  //
  // Only the first call does the work; later ones return no error. Errors wrapped "DB.Close".
  core::Error Close() override;
  bool IsClosed() const override { return isClosed_.load(std::memory_order_acquire); }

  std::unique_ptr<Txn> NewTransaction(bool update) override;
  core::Error View(const std::function<core::Error(Txn&)>& fn) override;
  core::Error Update(const std::function<core::Error(Txn&)>& fn) override;
  // The largest version in the memtables and the tables.
  uint64_t MaxVersion() const override;
  DBStats Stats() const override;  // db_stats.cpp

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
  std::shared_ptr<table::AllocatorPool> allocPool_;
  std::shared_ptr<table::BlockCache> blockCache_;
  std::shared_ptr<table::IndexCache> indexCache_;
  txnDeps deps_;
  std::once_flag closeOnce_;
  core::Error closeErr_;
  std::atomic<bool> isClosed_{false};
};

}  // namespace ketradb
