#pragma once
// WriteLoop: the database's write queue (WriteSink). Commits queue requests (sendToWriteCh, in
// commit order: the oracle's writeChLock is held across the call) and one batch at a time (up to
// 3000 requests, taken from the front of the queue) is applied while the next gathers: large
// values to the value log, then every entry to the mutable memtable's log and skiplist, rotating
// full memtables (MemTables::ensureRoomForWrite). With SyncWrites a batch's requests are completed
// only after the memtable log (and the value log) holding them is on disk.
//
// Who applies: the thread that waits for a request (Request::Wait) takes the next batch itself
// when no batch is being applied, so that a lone committer writes its own request without a
// thread hand-off, and concurrent committers share one batch (and one sync) led by the first of
// them. Requesters sleep on their own request: a completed batch wakes its own requesters and,
// when more requests wait, only the requester of the queue's front, which applies the next batch
// (everything queued while the last one was written: one sync for all of them). A background
// thread applies requests that nobody waits for (left in the queue for kStrandedDelay) and drains
// the queue at Stop.
//
// Stop drains: every request queued before it is applied; later sendToWriteCh calls fail with
// ErrBlockedWrites.
//
// Thread safety: sendToWriteCh may be called from any thread. Start and Stop by the owner, once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ketradb/txn_deps.h"
#include "ketradb/write_request.h"

namespace ketradb {

struct Options;
class MemTables;
class ValueLog;
class VlogThreshold;

// "Writes are blocked, possibly due to DropAll or Close".
extern const core::Error ErrBlockedWrites;

inline constexpr size_t kWriteChCapacity = 1000;
inline constexpr size_t kMaxBatchRequests = 3000;
// How long a request may wait in the queue with no batch being applied before the background
// thread applies it (a request whose requester has not come to wait for it yet).
inline constexpr std::chrono::milliseconds kStrandedDelay{5};

struct writeDeps {
  const Options* opt = nullptr;        // REQUIRED
  ValueLog* vlog = nullptr;            // REQUIRED (an empty one in memory)
  VlogThreshold* threshold = nullptr;  // REQUIRED
  MemTables* memtables = nullptr;      // REQUIRED, with a mutable memtable
  // Receives every applied batch before its requests complete (subscriptions). Null: none.
  std::function<void(std::span<Request* const>)> publish;
  // Marks a request's commit timestamp done (Oracle::doneCommit), before the request completes.
  // REQUIRED when requests carry commit timestamps.
  std::function<void(uint64_t)> doneCommit;
  // The wait between attempts while the flush queue is full (null: sleep_for).
  std::function<void(std::chrono::milliseconds)> sleep;
};

class WriteLoop final : public WriteSink, private RequestDriver {
 public:
  explicit WriteLoop(writeDeps deps);
  WriteLoop(const WriteLoop&) = delete;
  WriteLoop& operator=(const WriteLoop&) = delete;
  ~WriteLoop() override;  // Stop

  void Start();
  // Blocks new writes, applies every queued request and ends both threads. Idempotent.
  void Stop();
  // New writes fail with ErrBlockedWrites (close, drop-all); queued ones are still applied.
  void BlockWrites(bool blocked) { blocked_.store(blocked, std::memory_order_release); }

  // Errors: ErrBlockedWrites; ErrTxnTooBig (at least maxBatchCount entries or an estimated
  // maxBatchSize bytes). Blocks while kWriteChCapacity requests wait.
  core::Result<RequestHandle> sendToWriteCh(std::vector<Entry> entries, uint64_t commitTs) override;

 private:
  // RequestDriver: applies batches on the waiting thread until `r` is complete.
  void driveUntilDone(Request& r) override;
  // Takes the token and the next batch from the queue, applies it without the lock, gives the
  // token back. REQUIRES: `lock` holds mu_, !inflight_, !writeCh_.empty().
  void applyNext(std::unique_lock<std::mutex>& lock);
  // Asks the requester of the queue's front (if any) to apply the next batch. REQUIRES: mu_
  // held, !inflight_.
  void callNext();
  // The background thread: stranded requests, and the drain at Stop.
  void background();
  // writeRequests: applies every request of `batch` (value log, memtable log and skiplist, the
  // sync with SyncWrites, the subscribers); the caller completes them with the outcome.
  core::Error writeRequests(const std::vector<Request*>& batch);
  core::Error writeToLSM(Request& r);
  // Marks the commit timestamps of `batch` done and completes its requests with `err`.
  void finish(std::span<Request* const> batch, const core::Error& err);
  void sleep(std::chrono::milliseconds d) const;

  writeDeps deps_;
  const Options& opt_;
  RequestPool pool_;
  std::atomic<bool> blocked_{false};

  std::mutex mu_;
  // Senders waiting for room, and the background thread waiting for the token at Stop.
  // Requesters wait on their own request (Request::WaitDoneOrCalled).
  std::condition_variable cv_;
  int roomWaiters_ = 0;           // guarded by mu_: senders waiting on cv_
  std::condition_variable bgCv_;  // the background thread
  std::deque<Request*> writeCh_;  // guarded by mu_
  bool started_ = false;          // guarded by mu_: requests may be applied
  bool stopping_ = false;         // guarded by mu_: Stop was called
  bool closed_ = false;           // guarded by mu_: the queue is drained; nothing enters
  bool inflight_ = false;         // guarded by mu_: the token (a batch is being applied)
  bool bgSleeping_ = false;       // guarded by mu_: the background thread waits for a request
  int completing_ = 0;            // guarded by mu_: threads completing an applied batch
  std::thread background_;
  std::once_flag stopOnce_;
};

}  // namespace ketradb
