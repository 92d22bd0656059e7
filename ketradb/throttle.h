#pragma once
// Throttle: runs at most n pieces of work at a time and collects their errors. The caller calls
// Do before starting each piece (it waits for a free slot, or returns an error that a finished
// piece reported, so the caller can stop launching), the piece calls Done with its result, and
// Finish waits for everything started and returns the first error not already handed out by Do.
//
//   Throttle t(3);
//   for (auto& job : jobs) {
//     if (auto err = t.Do()) return err;   // (still call Finish before leaving in real code)
//     pool.Run([&] { t.Done(job()); });
//   }
//   return t.Finish();
//
// Thread safety: every member may be called from any thread. Do must not be called after Finish
// began; Done is called once for each Do that took a slot.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/error.h"

namespace ketradb {

class Throttle {
 public:
  // REQUIRES: n >= 1.
  explicit Throttle(int n);
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Waits until a slot is free (takes it: the work counts as started; returns null) or a
  // reported error waits in the queue (takes it and returns it; no slot is taken). When both are
  // ready the error is returned.
  core::Error Do();
  // Reports the end of one piece of work: a non-null `err` is queued (waiting for room; the queue
  // holds n), the slot is released. A Done without a held slot stops the process ("Throttle Do
  // Done mismatch").
  void Done(core::Error err);
  // The first call waits until all started work is done, then keeps the first error left in the
  // queue and closes the throttle; every call returns that error.
  core::Error Finish();

 private:
  const int n_;
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;                      // slots not held
  int pending_ = 0;               // started, not done
  std::deque<core::Error> errs_;  // at most n_
  bool finished_ = false;
  core::Error final_;
};

}  // namespace ketradb
