#pragma once
// WaterMark: tracks which indices (timestamps) of a monotone sequence are still in use, and the
// largest index up to which every begun index is done (DoneUntil).
//
// Each Begin(i) opens i once more, each Done(i) closes it once; DoneUntil advances past the
// smallest open index as soon as its count reaches zero. The engine keeps two: read timestamps
// still used by live transactions, and commit timestamps not yet applied to the memtables.
//
// Thread safety: Begin, Done, DoneUntil, LastIndex, WaitForMark and SetDoneUntil may be called
// from any thread. Marks travel through a FIFO queue (capacity 100) to the watermark's own task,
// the only code that changes the open counts and DoneUntil; other threads read DoneUntil
// atomically and wait through one-shot waiters.
//
// Ordering rules (the caller's side of the contract):
//   - Done(i) is sent after the Begin(i) it closes (by the same thread, or ordered after it).
//   - Begin(i) is never sent for an i below DoneUntil: callers that begin indices from several
//     threads do so under one lock with non-decreasing indices, so the queue holds them in order.
//     A mark below DoneUntil is a broken invariant: the process stops with
//     "Name: <name> doneUntil: <d>. Index: <i>".
//   - A Done(i) with no Begin(i) (count below zero) counts as done: the engine marks its starting
//     timestamp done that way so that DoneUntil starts there.
//
// Lifecycle: Init(stop) starts the task; marks sent before Init wait in the queue. When `stop`
// fires the task ends: later Begin/Done calls are dropped, pending and later WaitForMark calls
// return ErrWaterMarkStopped unless the mark was already reached. The destructor requests nothing
// itself: it joins the task, so the owner fires the stop signal first (Stop does both).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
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

  // Starts the task, which ends when `stop` fires. REQUIRES: called once.
  void Init(std::stop_token stop);
  // Waits for the task to end. REQUIRES: the stop signal has fired (or will).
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
  struct Mark {
    uint64_t index = 0;
    std::shared_ptr<Waiter> waiter;  // set: a WaitForMark request
    std::vector<uint64_t> indices;
    bool done = false;
  };

  // Queues `m`, waiting while the queue is full. Drops it once the task has stopped.
  void send(Mark m);
  void process(std::stop_token stop);

  static constexpr size_t kQueueCapacity = 100;

  const std::string name_;
  std::atomic<uint64_t> doneUntil_{0};
  std::atomic<uint64_t> lastIndex_{0};

  std::mutex mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::deque<Mark> queue_;  // guarded by mu_
  bool stopped_ = false;    // guarded by mu_: the task has ended
  std::thread task_;
};

}  // namespace ketradb
