#pragma once
// Test stand-ins for the database around transactions (tests only): MemoryStore applies queued
// batches to one skiplist on a worker thread, in queue order, and answers reads at a version
// from it; TestDB wires options, oracle, store and callback runner into txnDeps.
//
// Thread safety: MemoryStore may be called from any thread (one worker applies; readers read the
// skiplist without locks).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ketradb/base/keys.h"
#include "ketradb/base/meta.h"
#include "ketradb/options.h"
#include "ketradb/oracle.h"
#include "ketradb/skiplist/skiplist.h"
#include "ketradb/txn_callbacks.h"
#include "ketradb/txn_deps.h"

namespace ketradb::testkit {

class MemoryStore final : public WriteSink, public VersionedReader {
 public:
  MemoryStore() : list_(NewSkiplist(int64_t{64} << 20)), worker_([this] { loop(); }) {}
  ~MemoryStore() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    worker_.join();
    list_->DecrRef();
  }

  core::Result<RequestHandle> sendToWriteCh(std::vector<Entry> entries,
                                            uint64_t commitTs) override {
    std::lock_guard lock(mu_);
    if (failSend_) return core::Fail(std::exchange(failSend_, core::Error()));
    auto* r = new Request(this);
    r->entries = std::move(entries);
    r->commitTs = commitTs;
    r->err = std::exchange(failApply_, core::Error());
    queue_.push_back(r);
    cv_.notify_all();
    return RequestHandle(r);
  }

  core::Result<VersionedValue> get(std::string_view versionedKey) override {
    if (failGet_) return core::Fail(failGet_);
    ValueStruct vs = list_->Get(versionedKey);
    VersionedValue out;
    out.Meta = vs.Meta;
    out.UserMeta = vs.UserMeta;
    out.ExpiresAt = vs.ExpiresAt;
    out.Version = vs.Version;
    out.Value.assign(vs.Value);
    return out;
  }

  core::Result<std::vector<std::unique_ptr<Iterator>>> newIterators(bool reversed,
                                                                    const TableFilter&) override {
    std::vector<std::unique_ptr<Iterator>> out;
    out.push_back(std::make_unique<Skiplist::UniIterator>(list_->NewUniIterator(reversed)));
    return out;
  }

  // The next sendToWriteCh fails with `err` (nothing queued).
  void FailNextSend(core::Error err) {
    std::lock_guard lock(mu_);
    failSend_ = std::move(err);
  }
  // The next queued request completes with `err` and writes nothing.
  void FailNextApply(core::Error err) {
    std::lock_guard lock(mu_);
    failApply_ = std::move(err);
  }
  // Every get fails with `err` (null: reads work again). REQUIRES: no concurrent get.
  void FailGets(core::Error err) { failGet_ = std::move(err); }

  // Marks a request's commit timestamp done before the request completes (TestDB wires the
  // oracle's). Set before the first request.
  std::function<void(uint64_t)> doneCommit;

  // Every batch applied so far, in order.
  std::vector<std::vector<Entry>> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  // Batches whose commit timestamp was not above the previous batch's.
  int OutOfOrderBatches() {
    std::lock_guard lock(mu_);
    return outOfOrder_;
  }

 private:
  struct Request final : WriteRequest {
    explicit Request(MemoryStore* s) : store(s) {}
    core::Error Wait() override {
      std::unique_lock lock(store->mu_);
      store->cv_.wait(lock, [&] { return done; });
      core::Error e = err;
      lock.unlock();
      delete this;
      return e;
    }
    MemoryStore* store;
    std::vector<Entry> entries;
    uint64_t commitTs = 0;
    core::Error err;
    bool done = false;  // guarded by store->mu_
  };

  void loop() {
    for (;;) {
      Request* r;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        r = queue_.front();
        queue_.pop_front();
      }
      if (!r->err) {
        for (const Entry& e : r->entries) {
          if (e.meta & kMetaTxnEnd) continue;  // log framing only
          ValueStruct v;
          v.Meta = e.meta;
          v.UserMeta = e.UserMeta;
          v.ExpiresAt = e.ExpiresAt;
          v.Value = e.Value;
          list_->Put(e.Key, v);
        }
      }
      std::lock_guard lock(mu_);
      if (!r->err) {
        const uint64_t ts = r->entries.empty() ? 0 : ParseTs(r->entries.front().Key);
        if (ts <= lastTs_) ++outOfOrder_;
        lastTs_ = ts;
        batches_.push_back(r->entries);
      }
      if (r->commitTs != 0 && doneCommit) doneCommit(r->commitTs);
      r->done = true;
      cv_.notify_all();
    }
  }

  Skiplist* list_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request*> queue_;  // guarded by mu_
  bool stopping_ = false;       // guarded by mu_
  core::Error failSend_;        // guarded by mu_
  core::Error failApply_;       // guarded by mu_
  core::Error failGet_;
  std::vector<std::vector<Entry>> batches_;  // guarded by mu_
  uint64_t lastTs_ = 0;                      // guarded by mu_
  int outOfOrder_ = 0;                       // guarded by mu_
  std::thread worker_;
};

// Options, oracle (seeded with `maxVersion`), store and deps of one test database.
struct TestDB {
  explicit TestDB(Options o = TestOptions(), uint64_t maxVersion = 0) : opt(std::move(o)) {
    orc.emplace(opt);
    if (!opt.managedTxns) orc->initAt(maxVersion);
    store.doneCommit = [this](uint64_t ts) { orc->doneCommit(ts); };
    deps.opt = &opt;
    deps.orc = &*orc;
    deps.reader = &store;
    deps.sink = &store;
    deps.callbacks = &callbacks;
    deps.nowUnix = [this] { return now.load(); };
  }
  ~TestDB() {
    callbacks.Wait();
    orc->Stop();
  }

  static Options TestOptions() {
    Options o = DefaultOptions("/nonexistent/ketradb-test");
    o.Logger = nullptr;
    (void)checkAndSetOptions(o);
    return o;
  }

  Options opt;
  MemoryStore store;
  std::optional<Oracle> orc;
  CallbackRunner callbacks;
  std::atomic<uint64_t> now{1'000'000};
  txnDeps deps;
};

}  // namespace ketradb::testkit
