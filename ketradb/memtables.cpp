#include "ketradb/memtables.h"

#include <chrono>
#include <thread>

#include "ketradb/base/errors.h"
#include "ketradb/options.h"

namespace ketradb {

MemTables::MemTables(const Options& opt, KeyRegistry* registry) : opt_(opt), registry_(registry) {}

MemTables::~MemTables() = default;

void MemTables::Adopt(OpenedMemTables replayed) {
  std::lock_guard lock(lock_);
  for (auto& m : replayed.imm) imm_.push_back(std::move(m));
  nextMemFid_ = replayed.next_fid;
}

core::Error MemTables::CreateMutable() {
  std::lock_guard lock(lock_);
  AssertTrue(mt_ == nullptr);
  auto m = NewMemTable(opt_, registry_, nextMemFid_);
  if (!m) return WrapText(m.error(), "cannot create memtable");
  if (!opt_.InMemory) nextMemFid_++;
  mt_ = std::move(*m);
  return {};
}

bool MemTables::tryQueue(MemTable* m) {
  std::lock_guard lock(chMu_);
  AssertTrue(!chClosed_);
  if (flushChan_.size() >= size_t(opt_.NumMemtables)) return false;
  flushChan_.push_back(m);
  chCv_.notify_all();
  return true;
}

void MemTables::QueueImmutables() {
  std::vector<MemTable*> all;
  {
    std::shared_lock lock(lock_);
    for (auto& m : imm_) all.push_back(m.get());
  }
  // More memtables than the queue holds may have been replayed (the queue, the one being
  // flushed and the mutable one of the last run): wait for the flusher to make room.
  std::unique_lock lock(chMu_);
  for (MemTable* m : all) {
    chCv_.wait(lock,
               [this] { return flusherGone_ || flushChan_.size() < size_t(opt_.NumMemtables); });
    if (flusherGone_) return;  // the rest keep their logs
    flushChan_.push_back(m);
    chCv_.notify_all();
  }
}

core::Error MemTables::ensureRoomForWrite() {
  std::lock_guard lock(lock_);
  if (!mt_->IsFull()) return {};
  {
    // Only the write path queues while writes run, so room seen here is still there below.
    std::lock_guard ch(chMu_);
    if (flusherGone_) return ErrFlusherStopped;
    if (flushChan_.size() >= size_t(opt_.NumMemtables)) return ErrNoRoom;
  }
  // Every entry acknowledged so far must be on disk before the log changes hands: later syncs
  // only reach the new memtable's log.
  if (opt_.SyncWrites) {
    if (auto err = mt_->SyncWAL()) return err;
  }
  // The replacement first: a failure leaves the full memtable in place (and the next attempt
  // tries again) rather than no memtable at all.
  auto m = NewMemTable(opt_, registry_, nextMemFid_);
  if (!m) {
    opt_.Errorf("Got error: %s for id: %u\n", m.error().Message().c_str(), nextMemFid_);
    return WrapText(m.error(), "cannot create new mem table");
  }
  if (!opt_.InMemory) nextMemFid_++;
  AssertTrue(tryQueue(mt_.get()));
  opt_.Debugf("Flushing memtable, mt.size=%lld size of flushChan: %zu\n",
              static_cast<long long>(mt_->sl()->MemSize()), imm_.size() + 1);
  imm_.push_back(std::move(mt_));
  mt_ = std::move(*m);
  return {};
}

void MemTables::FlushMutableAndCloseQueue() {
  for (;;) {
    {
      std::lock_guard lock(lock_);
      if (mt_ == nullptr) break;
      if (mt_->Empty()) {
        mt_.reset();
        break;
      }
      {
        std::lock_guard ch(chMu_);
        if (flusherGone_) break;  // the memtable keeps its log (KeepLogs)
      }
      opt_.Debugf("Flushing memtable");
      if (tryQueue(mt_.get())) {
        imm_.push_back(std::move(mt_));
        opt_.Debugf("pushed to flush chan\n");
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(chMu_);
  chClosed_ = true;
  chCv_.notify_all();
}

void MemTables::CloseQueue() {
  std::lock_guard lock(chMu_);
  chClosed_ = true;
  chCv_.notify_all();
}

void MemTables::FlusherStopped() {
  std::lock_guard lock(chMu_);
  flusherGone_ = true;
  chCv_.notify_all();
}

void MemTables::KeepLogs() {
  std::lock_guard lock(lock_);
  if (mt_) mt_->KeepLog();
  for (auto& m : imm_) m->KeepLog();
}

MemTable* MemTables::NextToFlush() {
  std::unique_lock lock(chMu_);
  chCv_.wait(lock, [this] { return chClosed_ || !flushChan_.empty(); });
  if (flushChan_.empty()) return nullptr;
  // The slot stays taken until the flush is done (Flushed), so that at most NumMemtables
  // memtables wait or are being flushed.
  return flushChan_.front();
}

void MemTables::Flushed(MemTable* m) {
  std::unique_ptr<MemTable> done;
  {
    std::lock_guard lock(lock_);
    AssertTrue(!imm_.empty() && imm_.front().get() == m);
    done = std::move(imm_.front());
    imm_.pop_front();
  }
  {
    std::lock_guard lock(chMu_);
    AssertTrue(!flushChan_.empty() && flushChan_.front() == m);
    flushChan_.pop_front();
    chCv_.notify_all();
  }
  // Dropping the set's reference outside the locks: the skiplist (and its log) goes when the
  // last reader lets go.
  done.reset();
}

std::vector<Skiplist*> MemTables::Snapshot() const {
  std::shared_lock lock(lock_);
  std::vector<Skiplist*> out;
  if (mt_) out.push_back(mt_->sl());
  for (auto it = imm_.rbegin(); it != imm_.rend(); ++it) out.push_back((*it)->sl());
  for (Skiplist* s : out) s->IncrRef();
  return out;
}

uint64_t MemTables::MaxVersion() const {
  std::shared_lock lock(lock_);
  uint64_t v = mt_ ? mt_->MaxVersion() : 0;
  for (auto& m : imm_) v = std::max(v, m->MaxVersion());
  return v;
}

size_t MemTables::ImmCount() const {
  std::shared_lock lock(lock_);
  return imm_.size();
}

}  // namespace ketradb
