#pragma once
// MemTables: the database's memtable set — the mutable memtable (`mt`), the immutable ones
// waiting for their flush (`imm`, oldest first), the number of the next memtable log, and the
// flush queue (`flushChan`, room for NumMemtables) the flusher takes them from.
//
// Thread safety: every member function may be called from any thread. `mt` and `imm` change only
// under the exclusive lock (rotation, flush completion, close); Snapshot takes it shared. The
// write path reads mt() without the lock: only the write path rotates while writes run.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/error.h"
#include "ketradb/memtable.h"

namespace ketradb {

struct Options;
class KeyRegistry;

// "No room for write": the mutable memtable is full and the flush queue has no room.
inline const core::Error ErrNoRoom = core::Error::New("No room for write");
// The mutable memtable is full and the flusher has stopped (the database is closing): nothing
// more can be written; what was written stays in the memtable logs.
inline const core::Error ErrFlusherStopped =
    core::Error::New("memtable flusher stopped: the database is closing");

class MemTables {
 public:
  // REQUIRES: opt passed checkAndSetOptions; opt and registry outlive the set.
  MemTables(const Options& opt, KeyRegistry* registry);
  MemTables(const MemTables&) = delete;
  MemTables& operator=(const MemTables&) = delete;
  ~MemTables();

  // Takes the memtables replayed at open (oldest first) as `imm` and their next log number.
  void Adopt(OpenedMemTables replayed);
  // Creates the mutable memtable ("cannot create memtable"). REQUIRES: none yet.
  core::Error CreateMutable();
  // Puts every memtable of `imm` on the flush queue, oldest first, waiting for room when more
  // were replayed than it holds. REQUIRES: the flusher runs.
  void QueueImmutables();

  // ensureRoomForWrite: when the mutable memtable is full, queues it for flushing and replaces it
  // with a new one; ErrNoRoom when the queue is full (the caller waits and retries). With
  // SyncWrites the retiring memtable's log is synced first. Errors: "cannot create new mem table".
  core::Error ensureRoomForWrite();

  // The mutable memtable (null when read-only or after close moved it).
  MemTable* mt() const { return mt_.get(); }

  // Close: moves a non-empty mutable memtable to the flush queue (retrying in 10 ms steps while
  // it is full) or releases an empty one; then closes the queue. Once the flusher has stopped, a
  // non-empty mutable memtable stays where it is (its log replays at the next open).
  void FlushMutableAndCloseQueue();

  // Closes the flush queue without moving the mutable memtable (a crash, in tests).
  void CloseQueue();
  // Every memtable of the set keeps its log file when freed (closing without flushing them).
  void KeepLogs();
  // The flusher ended before the queue was drained (the database is closing): nothing will make
  // room in the queue any more, so the write path and the close stop waiting for it.
  void FlusherStopped();

  // The flusher's side: the next memtable to flush (it keeps its queue slot until Flushed), or
  // null once the queue is closed and empty.
  MemTable* NextToFlush();
  // The flushed memtable `m` leaves `imm` (it must be the oldest: "Assert failed" otherwise);
  // its skiplist is freed, and its log deleted, once readers let go.
  void Flushed(MemTable* m);

  // The skiplists readers consult, newest first (mutable, then immutable newest to oldest), each
  // with a reference the caller drops with DecrRef.
  std::vector<Skiplist*> Snapshot() const;
  // The largest version put into any memtable of the set.
  uint64_t MaxVersion() const;
  size_t ImmCount() const;

 private:
  const Options& opt_;
  KeyRegistry* const registry_;
  mutable std::shared_mutex lock_;
  std::unique_ptr<MemTable> mt_;               // written under lock_ exclusively
  std::deque<std::unique_ptr<MemTable>> imm_;  // guarded by lock_
  uint32_t nextMemFid_ = 1;                    // guarded by lock_

  std::mutex chMu_;
  std::condition_variable chCv_;
  std::deque<MemTable*> flushChan_;  // guarded by chMu_; at most NumMemtables
  bool chClosed_ = false;            // guarded by chMu_
  bool flusherGone_ = false;         // guarded by chMu_
  bool tryQueue(MemTable* m);
};

}  // namespace ketradb
