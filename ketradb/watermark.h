#pragma once
// WaterMark: tracks which indices (timestamps) of a monotone sequence are still in use, and the
// largest index up to which every begun index is done (DoneUntil).
//
// Each Begin(i) opens i once more, each Done(i) closes it once; DoneUntil advances past the
// smallest open index as soon as its count reaches zero. The engine keeps two: read timestamps
// still used by live transactions, and commit timestamps not yet applied to the memtables.
//
// Thread safety: Begin, Done, DoneUntil, LastIndex, WaitForMark and SetDoneUntil may be called
// from any thread. A mark is applied to the open counts and DoneUntil by the thread that sends
// it, under the watermark's lock (a commit's Done is on every commit's path, and the next read
// timestamp waits for it: no hand-off to another thread); other threads read DoneUntil
// atomically and wait through one-shot waiters, which the mark that reaches them releases.
//
// Ordering rules (the caller's side of the contract):
//   - Done(i) is sent after the Begin(i) it closes (by the same thread, or ordered after it).
//   - Begin(i) is never sent for an i below DoneUntil: callers that begin indices from several
//     threads do so under one lock with non-decreasing indices, so they arrive in order.
//     A mark below DoneUntil is a broken invariant: the process stops with
//     "Name: <name> doneUntil: <d>. Index: <i>".
//   - A Done(i) with no Begin(i) (count below zero) counts as done: the engine marks its starting
//     timestamp done that way so that DoneUntil starts there.
//
// Lifecycle: Init(stop) starts applying marks; marks sent before Init wait until it. When `stop`
// fires the watermark ends: later Begin/Done calls are dropped, pending and later WaitForMark
// calls return ErrWaterMarkStopped unless the mark was already reached. Join (and the destructor)
// releases the stop signal's hook; the owner fires the signal first (Stop does both).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace ketradb {

// WaitForMark after the watermark's task has ended, for a mark not reached.
inline const core::Error ErrWaterMarkStopped = core::Error::New("watermark stopped");

class WaterMark {
 public:
  explicit WaterMark(std::string name);
  ~WaterMark();
  WaterMark(const WaterMark&) = delete;
  WaterMark& operator=(const WaterMark&) = delete;

  // Starts applying marks (those sent before first) until `stop` fires. REQUIRES: called once.
  void Init(std::stop_token stop);
  // Releases the hook on the stop signal. REQUIRES: the stop signal has fired (or will).
  void Join();

  // Opens `index` once more and records it as LastIndex.
  void Begin(uint64_t index);
  void BeginMany(std::vector<uint64_t> indices);
  // Closes `index` once.
  void Done(uint64_t index);
  void DoneMany(std::vector<uint64_t> indices);

  // Every begun index up to this one is done.
  uint64_t DoneUntil() const { return doneUntil_.load(std::memory_order_acquire); }
  // Sets DoneUntil directly. REQUIRES: no marks are in flight (used before the first Begin).
  void SetDoneUntil(uint64_t index) { doneUntil_.store(index, std::memory_order_release); }
  // The last index given to Begin.
  uint64_t LastIndex() const { return lastIndex_.load(std::memory_order_acquire); }

  // Returns once DoneUntil >= index; ctx's error when ctx ends first; ErrWaterMarkStopped when
  // the task has ended without reaching the index.
  core::Error WaitForMark(const core::Context& ctx, uint64_t index);

  const std::string& Name() const { return name_; }

 private:
  // A one-shot signal for WaitForMark.
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;    // guarded by mu
    bool stopped = false;  // guarded by mu: the task ended before the index was reached
    void Fire(bool stop);
  };
  // Applies one Begin (done = false) or Done of `index`. REQUIRES: mu_ held, started_.
  void processOne(uint64_t index, bool done);
  // Applies or (before Init) keeps a mark; drops it once stopped.
  void mark(uint64_t index, bool done);
  void onStop();

  const std::string name_;
  std::atomic<uint64_t> doneUntil_{0};
  std::atomic<uint64_t> lastIndex_{0};

  std::mutex mu_;
  bool started_ = false;  // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
  // Guarded by mu_: the open count of every index in `indices_`; an index leaves both once its
  // count is zero or less.
  std::unordered_map<uint64_t, int64_t> pending_;
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>> indices_;
  std::map<uint64_t, std::vector<std::shared_ptr<Waiter>>> waiters_;  // guarded by mu_
  std::vector<std::pair<uint64_t, bool>> early_;  // guarded by mu_: marks sent before Init
  // Last: its destruction waits for a running onStop, which uses the members above.
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

}  // namespace ketradb
