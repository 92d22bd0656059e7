#include "ketradb/write_loop.h"

#include "ketradb/base/errors.h"
#include "ketradb/base/meta.h"
#include "ketradb/memtables.h"
#include "ketradb/metrics.h"
#include "ketradb/options.h"
#include "ketradb/txn_errors.h"
#include "ketradb/value_log.h"
#include "ketradb/vlog_threshold.h"

namespace ketradb {

const core::Error ErrBlockedWrites =
    core::Error::New("Writes are blocked, possibly due to DropAll or Close");

WriteLoop::WriteLoop(writeDeps deps) : deps_(std::move(deps)), opt_(*deps_.opt) {}

WriteLoop::~WriteLoop() { Stop(); }

void WriteLoop::Start() {
  {
    std::lock_guard lock(mu_);
    started_ = true;
    callNext();  // requests queued before the start may be applied now
  }
  background_ = std::thread([this] { background(); });
}

void WriteLoop::Stop() {
  std::call_once(stopOnce_, [this] {
    BlockWrites(true);
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      bgCv_.notify_all();
    }
    if (background_.joinable()) background_.join();
    // Never started: whatever was queued fails rather than waiting forever.
    std::deque<Request*> left;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      left.swap(writeCh_);
      cv_.notify_all();
    }
    const std::vector<Request*> never(left.begin(), left.end());
    finish(never, ErrBlockedWrites);
    std::lock_guard lock(mu_);
    cv_.notify_all();  // their requesters wait for that
  });
}

void WriteLoop::sleep(std::chrono::milliseconds d) const {
  if (deps_.sleep) {
    deps_.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

core::Result<RequestHandle> WriteLoop::sendToWriteCh(std::vector<Entry> entries,
                                                     uint64_t commitTs) {
  AssertTrue(commitTs == 0 || deps_.doneCommit != nullptr);
  if (blocked_.load(std::memory_order_acquire)) return core::Fail(ErrBlockedWrites);
  const int64_t threshold = deps_.threshold->Current();
  int64_t size = 0;
  for (Entry& e : entries) size += e.EstimateSizeAndSetThreshold(threshold);
  NumBytesWrittenUserAdd(opt_.MetricsEnabled, size);
  if (int64_t(entries.size()) >= opt_.maxBatchCount || size >= opt_.maxBatchSize) {
    return core::Fail(ErrTxnTooBig);
  }
  const int64_t count = int64_t(entries.size());
  Request* r = pool_.Get();
  r->Entries = std::move(entries);
  r->CommitTs = commitTs;
  r->SetDriver(this);
  r->IncrRef();
  {
    std::unique_lock lock(mu_);
    if (!closed_ && writeCh_.size() >= kWriteChCapacity) {
      ++roomWaiters_;
      cv_.wait(lock, [this] { return closed_ || writeCh_.size() < kWriteChCapacity; });
      --roomWaiters_;
    }
    if (closed_) {
      lock.unlock();
      r->DecrRef();
      return core::Fail(ErrBlockedWrites);
    }
    writeCh_.push_back(r);
    // No waiter needs to hear of it: a requester waits only while a batch is applied, and the
    // end of that batch wakes them all.
    if (bgSleeping_) bgCv_.notify_one();
  }
  NumPutsAdd(opt_.MetricsEnabled, count);
  return RequestHandle(r);
}

void WriteLoop::driveUntilDone(Request& r) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (r.IsDone()) return;
      if (started_ && !inflight_ && !writeCh_.empty()) {
        applyNext(lock);
        continue;
      }
    }
    // Woken by the batch that completes `r`, or called to apply the next batch (its front).
    if (r.WaitDoneOrCalled()) return;
  }
}

void WriteLoop::callNext() {
  // The front cannot be completed meanwhile: that takes the token, which is free.
  if (!writeCh_.empty()) writeCh_.front()->Call();
}

void WriteLoop::applyNext(std::unique_lock<std::mutex>& lock) {
  inflight_ = true;
  std::vector<Request*> batch;
  batch.reserve(std::min(writeCh_.size(), kMaxBatchRequests));
  while (!writeCh_.empty() && batch.size() < kMaxBatchRequests) {
    batch.push_back(writeCh_.front());
    writeCh_.pop_front();
  }
  PendingWritesSet(opt_.MetricsEnabled, opt_.Dir, int64_t(batch.size()));
  if (roomWaiters_ > 0) cv_.notify_all();  // room for blocked senders
  lock.unlock();
  const core::Error err = writeRequests(batch);
  if (err) opt_.Errorf("writeRequests: %s", err.Message().c_str());
  lock.lock();
  inflight_ = false;
  // The next batch (everything queued meanwhile) is applied by one of its requesters, which
  // waits for it anyway, while this thread wakes the requesters of its own batch: the wake-ups
  // are not on the next batch's path. The batch is written and synced already; completing it
  // late changes nothing on disk.
  callNext();
  ++completing_;
  lock.unlock();
  finish(batch, err);
  lock.lock();
  --completing_;
  if (stopping_) cv_.notify_all();  // the background thread waits for the token and for this
}

void WriteLoop::background() {
  std::unique_lock lock(mu_);
  // Checks every kStrandedDelay while requests come; after a second without any it sleeps until
  // the next request is queued.
  constexpr int kIdleChecks = int(std::chrono::seconds(1) / kStrandedDelay);
  int idle = 0;
  Request* seen = nullptr;  // the front of the queue at the last check
  while (!stopping_) {
    if (idle >= kIdleChecks) {
      bgSleeping_ = true;
      bgCv_.wait(lock, [this] { return stopping_ || !writeCh_.empty(); });
      bgSleeping_ = false;
      idle = 0;
      seen = nullptr;
    }
    bgCv_.wait_for(lock, kStrandedDelay, [this] { return stopping_; });
    if (stopping_) break;
    if (writeCh_.empty()) {
      ++idle;
      seen = nullptr;
      continue;
    }
    idle = 0;
    // The same request still first and nobody applying: nobody waits for it (yet).
    if (!inflight_ && writeCh_.front() == seen) {
      applyNext(lock);
      seen = nullptr;
      continue;
    }
    seen = writeCh_.front();
  }
  // Stop: everything queued before it is applied, after the batch in flight.
  for (;;) {
    if (inflight_) {
      cv_.wait(lock);
      continue;
    }
    if (writeCh_.empty()) break;
    applyNext(lock);
  }
  // Nothing may touch the loop once Stop returns: the last completions end first.
  cv_.wait(lock, [this] { return completing_ == 0; });
  closed_ = true;
  cv_.notify_all();
}

core::Error WriteLoop::writeRequests(const std::vector<Request*>& batch) {
  opt_.Debugf("writeRequests called. Writing to value log");
  std::vector<VlogWrite> vw;
  vw.reserve(batch.size());
  for (Request* r : batch) vw.push_back(VlogWrite{std::span<Entry>(r->Entries), &r->Ptrs});
  if (auto err = deps_.vlog->Write(vw)) return err;
  opt_.Debugf("Writing to memtable");
  MemTables& mts = *deps_.memtables;
  int64_t count = 0;
  MemTable* last = nullptr;
  for (Request* r : batch) {
    if (r->Entries.empty()) continue;
    count += int64_t(r->Entries.size());
    core::Error err;
    for (int i = 0;; i++) {
      err = mts.ensureRoomForWrite();
      if (!err.Is(ErrNoRoom)) break;
      if (i % 100 == 0) opt_.Debugf("Making room for writes");
      sleep(std::chrono::milliseconds(10));
    }
    if (!err) {
      last = mts.mt();
      err = writeToLSM(*r);
    }
    if (err) return WrapText(err, "writeRequests");
  }
  // One log flush for the whole batch (a memtable retired within it was synced when it was).
  if (opt_.SyncWrites && last != nullptr) {
    if (auto err = last->SyncWAL()) return WrapText(err, "writeRequests");
  }
  opt_.Debugf("Sending updates to subscribers");
  if (deps_.publish) deps_.publish(std::span<Request* const>(batch));
  opt_.Debugf("%lld entries written", static_cast<long long>(count));
  return {};
}

void WriteLoop::finish(std::span<Request* const> batch, const core::Error& err) {
  // All marks first: a requester woken by the first completion and reading at once finds every
  // commit of the batch done, not waiting for the others' requesters to be scheduled.
  for (Request* r : batch) {
    if (r->CommitTs != 0) deps_.doneCommit(r->CommitTs);
  }
  // Complete is the last touch of each request: its requester may reuse it at once.
  for (Request* r : batch) r->Complete(err);
}

core::Error WriteLoop::writeToLSM(Request& r) {
  if (!opt_.InMemory && r.Ptrs.size() != r.Entries.size()) {
    return Errorf("Ptrs and Entries don't match: %zu pointers for %zu entries", r.Ptrs.size(),
                  r.Entries.size());
  }
  MemTable* mt = deps_.memtables->mt();
  for (size_t i = 0; i < r.Entries.size(); i++) {
    const Entry& e = r.Entries[i];
    ValueStruct v;
    v.UserMeta = e.UserMeta;
    v.ExpiresAt = e.ExpiresAt;
    std::array<uint8_t, ValuePointer::kEncodedSize> ptr;
    if (int64_t(e.Value.size()) < e.valThreshold || i >= r.Ptrs.size() || r.Ptrs[i].IsZero()) {
      v.Meta = uint8_t(e.meta & ~kMetaValuePointer);
      v.Value = e.Value;
    } else {
      v.Meta = uint8_t(e.meta | kMetaValuePointer);
      ptr = r.Ptrs[i].Encode();
      v.Value = std::string_view(reinterpret_cast<const char*>(ptr.data()), ptr.size());
    }
    if (auto err = mt->Put(e.Key, v)) return WrapText(err, "while writing to memTable");
  }
  return {};
}

}  // namespace ketradb
