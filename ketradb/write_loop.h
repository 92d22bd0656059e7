#pragma once
// WriteLoop: the database's write queue (WriteSink). Commits queue requests (sendToWriteCh, in
// commit order: the oracle's writeChLock is held across the call); one gathering thread batches
// them (up to 3000 requests) while one applying thread writes the previous batch: large values to
// the value log, then every entry to the mutable memtable's log and skiplist, rotating full
// memtables (MemTables::ensureRoomForWrite). With SyncWrites a batch's requests are completed only
// after the memtable log (and the value log) holding them is on disk.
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

struct writeDeps {
  const Options* opt = nullptr;        // REQUIRED
  ValueLog* vlog = nullptr;            // REQUIRED (an empty one in memory)
  VlogThreshold* threshold = nullptr;  // REQUIRED
  MemTables* memtables = nullptr;      // REQUIRED, with a mutable memtable
  // Receives every applied batch before its requests complete (subscriptions). Null: none.
  std::function<void(std::span<Request* const>)> publish;
  // The wait between attempts while the flush queue is full (null: sleep_for).
  std::function<void(std::chrono::milliseconds)> sleep;
};

class WriteLoop final : public WriteSink {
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
  core::Result<RequestHandle> sendToWriteCh(std::vector<Entry> entries) override;

 private:
  void doWrites();
  void applier();
  // writeRequests: applies and completes every request of `batch`.
  core::Error writeRequests(std::vector<Request*>& batch);
  core::Error writeToLSM(Request& r);
  void sleep(std::chrono::milliseconds d) const;

  writeDeps deps_;
  const Options& opt_;
  RequestPool pool_;
  std::atomic<bool> blocked_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request*> writeCh_;   // guarded by mu_
  bool stopping_ = false;          // guarded by mu_: Stop was called
  bool closed_ = false;            // guarded by mu_: the final batch is taken; nothing enters
  bool inflight_ = false;          // guarded by mu_: the token (a batch is being applied)
  std::vector<Request*> handoff_;  // guarded by mu_: the batch given to the applier
  bool applierExit_ = false;       // guarded by mu_
  std::thread gather_, apply_;
  std::once_flag stopOnce_;
};

}  // namespace ketradb
