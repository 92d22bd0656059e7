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
  apply_ = std::thread([this] { applier(); });
  gather_ = std::thread([this] { doWrites(); });
}

void WriteLoop::Stop() {
  std::call_once(stopOnce_, [this] {
    BlockWrites(true);
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (gather_.joinable()) gather_.join();
    {
      std::lock_guard lock(mu_);
      closed_ = true;  // also when never started: nothing may wait in the queue for nobody
      applierExit_ = true;
      cv_.notify_all();
    }
    if (apply_.joinable()) apply_.join();
    // Never started: whatever was queued fails rather than waiting forever.
    for (Request* r : writeCh_) r->Complete(ErrBlockedWrites);
    writeCh_.clear();
  });
}

void WriteLoop::sleep(std::chrono::milliseconds d) const {
  if (deps_.sleep) {
    deps_.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

core::Result<RequestHandle> WriteLoop::sendToWriteCh(std::vector<Entry> entries) {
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
  r->IncrRef();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_ || writeCh_.size() < kWriteChCapacity; });
    if (closed_) {
      lock.unlock();
      r->DecrRef();
      return core::Fail(ErrBlockedWrites);
    }
    writeCh_.push_back(r);
    cv_.notify_all();
  }
  NumPutsAdd(opt_.MetricsEnabled, count);
  return RequestHandle(r);
}

void WriteLoop::doWrites() {
  std::vector<Request*> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    // Gather what is queued (up to a full batch); hand the batch over as soon as the token is
    // free; otherwise keep gathering until it is.
    while (!writeCh_.empty() && batch.size() < kMaxBatchRequests) {
      batch.push_back(writeCh_.front());
      writeCh_.pop_front();
      cv_.notify_all();  // room for blocked senders
    }
    if (!batch.empty()) {
      PendingWritesSet(opt_.MetricsEnabled, opt_.Dir, int64_t(batch.size()));
    }
    if (stopping_) break;
    if (!batch.empty() && !inflight_) {
      inflight_ = true;
      handoff_ = std::move(batch);
      batch.clear();
      cv_.notify_all();
      continue;
    }
    cv_.wait(lock, [&] {
      return stopping_ || (!batch.empty() && !inflight_) ||
             (!writeCh_.empty() && batch.size() < kMaxBatchRequests);
    });
  }
  // Stop: take everything still queued, wait for the batch in flight, apply the rest here.
  for (Request* r : writeCh_) batch.push_back(r);
  writeCh_.clear();
  closed_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return !inflight_; });
  lock.unlock();
  if (!batch.empty()) {
    if (auto err = writeRequests(batch)) opt_.Errorf("writeRequests: %s", err.Message().c_str());
  }
}

void WriteLoop::applier() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return applierExit_ || !handoff_.empty(); });
    if (handoff_.empty()) return;
    std::vector<Request*> batch = std::move(handoff_);
    handoff_.clear();
    lock.unlock();
    if (auto err = writeRequests(batch)) opt_.Errorf("writeRequests: %s", err.Message().c_str());
    lock.lock();
    inflight_ = false;
    cv_.notify_all();
  }
}

core::Error WriteLoop::writeRequests(std::vector<Request*>& batch) {
  auto completeAll = [&batch](const core::Error& err) {
    // Complete is the last touch of each request: its requester may reuse it at once.
    for (Request* r : batch) r->Complete(err);
    batch.clear();
  };
  opt_.Debugf("writeRequests called. Writing to value log");
  std::vector<VlogWrite> vw;
  vw.reserve(batch.size());
  for (Request* r : batch) vw.push_back(VlogWrite{std::span<Entry>(r->Entries), &r->Ptrs});
  if (auto err = deps_.vlog->Write(vw)) {
    completeAll(err);
    return err;
  }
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
    if (err) {
      err = WrapText(err, "writeRequests");
      completeAll(err);
      return err;
    }
  }
  // One log flush for the whole batch (a memtable retired within it was synced when it was).
  if (opt_.SyncWrites && last != nullptr) {
    if (auto err = last->SyncWAL()) {
      err = WrapText(err, "writeRequests");
      completeAll(err);
      return err;
    }
  }
  opt_.Debugf("Sending updates to subscribers");
  if (deps_.publish) deps_.publish(std::span<Request* const>(batch));
  opt_.Debugf("%lld entries written", static_cast<long long>(count));
  completeAll(core::Error());
  return {};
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
