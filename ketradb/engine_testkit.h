#pragma once
// A small engine for tests of the write path (tests only): key registry, manifest, memtables
// (replayed), levels, value threshold, value log, flusher, oracle and write loop, wired as the
// database wires them, with reads answered from the memtables and the levels.
//
// Thread safety: Open, Close and Crash by the test's thread; transactions from any thread.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "ketradb/db_read.h"
#include "ketradb/flush.h"
#include "ketradb/key_registry.h"
#include "ketradb/levels.h"
#include "ketradb/manifest.h"
#include "ketradb/memtables.h"
#include "ketradb/options.h"
#include "ketradb/oracle.h"
#include "ketradb/txn.h"
#include "ketradb/txn_callbacks.h"
#include "ketradb/txn_deps.h"
#include "ketradb/value_log.h"
#include "ketradb/vlog_threshold.h"
#include "ketradb/write_loop.h"

namespace ketradb::testkit {

class Engine final : public VersionedReader {
 public:
  // Opens everything; `startFlusher` false leaves immutable memtables waiting.
  void Open(const Options& opt, bool startFlusher = true) {
    opt_ = opt;
    auto kr = OpenKeyRegistry(KeyRegistryOptionsFrom(opt_));
    ASSERT_TRUE(kr.has_value()) << kr.error().Message();
    registry = std::move(*kr);
    auto mf = openOrCreateManifestFile(opt_);
    ASSERT_TRUE(mf.has_value()) << mf.error().Message();
    manifest = std::move(mf->first);
    memtables = std::make_unique<MemTables>(opt_, registry.get());
    auto replayed = OpenMemTables(opt_, registry.get());
    ASSERT_TRUE(replayed.has_value()) << replayed.error().Message();
    memtables->Adopt(std::move(*replayed));
    ASSERT_FALSE(memtables->CreateMutable());
    levelsDeps ld;
    ld.opt = &opt_;
    ld.registry = registry.get();
    ld.manifest = manifest.get();
    auto lcr = newLevelsController(ld, mf->second);
    ASSERT_TRUE(lcr.has_value()) << lcr.error().Message();
    lc = std::move(*lcr);
    threshold = std::make_unique<VlogThreshold>(opt_);
    auto vl = ValueLog::Open(opt_, registry.get(), threshold.get());
    ASSERT_TRUE(vl.has_value()) << vl.error().Message();
    vlog = std::move(*vl);
    flushDeps fd;
    fd.opt = &opt_;
    fd.memtables = memtables.get();
    fd.lc = lc.get();
    fd.registry = registry.get();
    fd.sleep = flushSleep;
    flusher = std::make_unique<Flusher>(fd);
    if (startFlusher) {
      flusher->Start();
      memtables->QueueImmutables();
    }
    uint64_t maxVersion = memtables->MaxVersion();
    for (const auto& t : lc->getTableInfo()) maxVersion = std::max(maxVersion, t.MaxVersion);
    orc.emplace(opt_);
    orc->initAt(maxVersion);
    writeDeps wd;
    wd.opt = &opt_;
    wd.vlog = vlog.get();
    wd.threshold = threshold.get();
    wd.memtables = memtables.get();
    wd.doneCommit = [this](uint64_t ts) { orc->doneCommit(ts); };
    wd.publish = [this](std::span<Request* const> batch) {
      std::lock_guard lock(mu);
      for (Request* r : batch) published.push_back(r->Entries);
    };
    writes = std::make_unique<WriteLoop>(wd);
    writes->Start();
    deps.opt = &opt_;
    deps.orc = &*orc;
    deps.reader = this;
    deps.sink = writes.get();
    deps.callbacks = &callbacks;
  }

  // The database's close order: writes drained, the mutable memtable flushed, everything closed.
  void Close() {
    callbacks.Wait();
    writes->Stop();
    memtables->FlushMutableAndCloseQueue();
    flusher->Start();  // drains the queue when the test left the flusher off
    flusher->Wait();
    EXPECT_FALSE(vlog->Close());
    EXPECT_FALSE(lc->close());
    orc->Stop();
    EXPECT_FALSE(manifest->close());
    EXPECT_FALSE(registry->Close());
    Reset();
  }

  // A crash: the write path stops, nothing is flushed or closed cleanly, memtable logs stay.
  void Crash() {
    callbacks.Wait();
    writes->Stop();
    memtables->KeepLogs();
    memtables->CloseQueue();
    flusher->Wait();
    (void)lc->close();
    orc->Stop();
    Reset();
  }

  core::Error Put(std::string_view key, std::string_view value) {
    Txn txn(deps, true);
    if (auto err = txn.Set(key, value)) return err;
    return txn.Commit();
  }

  core::Result<VersionedValue> get(std::string_view versionedKey) override {
    return ReadVersioned(*memtables, *lc, versionedKey);
  }
  core::Result<std::vector<std::unique_ptr<Iterator>>> newIterators(
      bool reversed, const TableFilter& filter) override {
    return ReadIterators(*memtables, *lc, reversed, filter);
  }

  std::mutex mu;
  std::vector<std::vector<Entry>> published;  // guarded by mu
  // The flusher's wait after a failure (set before Open; null: a real sleep).
  std::function<void(std::chrono::milliseconds)> flushSleep;

  std::unique_ptr<KeyRegistry> registry;
  std::unique_ptr<manifestFile> manifest;
  std::unique_ptr<MemTables> memtables;
  std::unique_ptr<levelsController> lc;
  std::unique_ptr<VlogThreshold> threshold;
  std::unique_ptr<ValueLog> vlog;
  std::unique_ptr<Flusher> flusher;
  std::optional<Oracle> orc;
  std::unique_ptr<WriteLoop> writes;
  CallbackRunner callbacks;
  txnDeps deps;

 private:
  void Reset() {
    writes.reset();
    flusher.reset();
    memtables.reset();
    vlog.reset();
    threshold.reset();
    lc.reset();
    orc.reset();
    manifest.reset();
    registry.reset();
  }
  Options opt_;
};

}  // namespace ketradb::testkit
