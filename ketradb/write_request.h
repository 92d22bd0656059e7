#pragma once
// Request: one commit's entries on their way through the write loop, with the value pointers the
// value log fills (one per entry; a zero pointer keeps the value inline), the outcome and a
// completion signal. Requests come from a RequestPool and go back to it when their reference
// count drops to 0: the queueing takes one reference, and Wait (called once by the requester)
// drops it after reading the outcome.
//
// Thread safety: the write path fills Ptrs and calls Complete; the requester calls Wait; the two
// meet only through the completion signal. After Complete the write path must not touch the
// request again (the requester may already have given it back to the pool). RequestPool may be
// used from any thread.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/error.h"
#include "ketradb/base/entry.h"
#include "ketradb/base/value_pointer.h"
#include "ketradb/txn_deps.h"

namespace ketradb {

class Request;
class RequestPool;

// What Request::Wait asks to get its request applied (the write loop): returns once the request
// is complete, having applied batches on the calling thread when nobody else was.
class RequestDriver {
 public:
  virtual void driveUntilDone(Request& r) = 0;

 protected:
  ~RequestDriver() = default;
};

class Request final : public WriteRequest {
 public:
  std::vector<Entry> Entries;
  std::vector<ValuePointer> Ptrs;
  // The commit timestamp the write loop marks done before Complete (0: none).
  uint64_t CommitTs = 0;

  // Waits for Complete (through the driver when one is set), returns the outcome and drops the
  // requester's reference.
  core::Error Wait() override;
  // Records the outcome and wakes the requester. REQUIRES: called once per queueing.
  void Complete(core::Error err);
  // Complete has been called.
  bool IsDone();
  // Wakes the requester waiting in WaitDoneOrCalled (or the next one to wait there): the write
  // queue asks it to apply the next batch.
  void Call();
  // Waits until Complete or Call; returns whether the request is complete (a Call is consumed).
  bool WaitDoneOrCalled();
  // The driver Wait goes through; cleared when the request returns to its pool.
  void SetDriver(RequestDriver* d) { driver_ = d; }

  void IncrRef() { ref_.fetch_add(1, std::memory_order_relaxed); }
  // The last reference clears the request and returns it to its pool.
  void DecrRef();

 private:
  friend class RequestPool;
  explicit Request(RequestPool* pool) : pool_(pool) {}
  void reset();

  RequestPool* const pool_;
  RequestDriver* driver_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;    // guarded by mu_
  bool called_ = false;  // guarded by mu_
  core::Error err_;      // guarded by mu_
  std::atomic<int> ref_{0};
};

// Reuses requests (and their vectors' storage). Destroying the pool frees the idle requests.
// REQUIRES: every request taken has been given back before the pool is destroyed.
class RequestPool {
 public:
  RequestPool() = default;
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;
  ~RequestPool();

  // A cleared request with no reference.
  Request* Get();

 private:
  friend class Request;
  void Put(Request* r);

  std::mutex mu_;
  std::vector<Request*> free_;  // guarded by mu_
};

}  // namespace ketradb
