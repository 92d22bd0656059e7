/*
 * One mutex guards the counters and the error queue, and one condition variable serves the waits
 * in Do, Done and Finish. That is why changes wake everyone: notify_one could pick a waiter whose
 * condition still fails.
 */
#include "ketradb/throttle.h"

#include <utility>

namespace ketradb {

Throttle::Throttle(int n) : n_(n), free_(n) {
  if (n < 1) core::Fatal("Throttle needs at least one slot");
}

core::Error Throttle::Do() {
  std::unique_lock lock(mu_);
  if (finished_) core::Fatal("Throttle Do after Finish");
  cv_.wait(lock, [&] { return free_ > 0 || !errs_.empty(); });
  if (!errs_.empty()) {
    core::Error err = std::move(errs_.front());
    errs_.pop_front();
    cv_.notify_all();  // room in the queue
    return err;
  }
  --free_;
  ++pending_;
  return {};
}

void Throttle::Done(core::Error err) {
  std::unique_lock lock(mu_);
  if (err) {
    cv_.wait(lock, [&] { return static_cast<int>(errs_.size()) < n_; });
    // Queued before pending_ drops, so Finish cannot stop waiting and miss this error.
    errs_.push_back(std::move(err));
  }
  if (free_ >= n_ || pending_ == 0) core::Fatal("Throttle Do Done mismatch");
  ++free_;
  --pending_;
  cv_.notify_all();
}

core::Error Throttle::Finish() {
  std::unique_lock lock(mu_);
  if (!finished_) {
    cv_.wait(lock, [&] { return pending_ == 0; });
    finished_ = true;
    if (!errs_.empty()) final_ = errs_.front();
    errs_.clear();
  }
  return final_;
}

}  // namespace ketradb
