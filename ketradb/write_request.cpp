/*
 * Carries a request from queueing to its outcome and then recycles it. Wait lets the driver, if
 * set, do the work, then sleeps until Complete has stored the error; Call wakes a sleeper without
 * finishing the request. Dropping the last reference clears the request before the pool can hand
 * it out again.
 */
#include "ketradb/write_request.h"

#include "ketradb/base/errors.h"

namespace ketradb {

core::Error Request::Wait() {
  if (driver_ != nullptr) driver_->driveUntilDone(*this);
  core::Error err;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    err = err_;
  }
  // Comes after err_ is copied and mu_ released: dropping the last reference runs reset, which
  // locks mu_ and clears err_.
  DecrRef();
  return err;
}

void Request::Complete(core::Error err) {
  std::lock_guard lock(mu_);
  err_ = std::move(err);
  done_ = true;
  // Notified under the lock: once the lock is released the requester may free the request.
  cv_.notify_all();
}

void Request::Call() {
  std::lock_guard lock(mu_);
  called_ = true;
  cv_.notify_all();
}

bool Request::WaitDoneOrCalled() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_ || called_; });
  // One Call ends one wait; a Call made before the wait still counts.
  called_ = false;
  return done_;
}

bool Request::IsDone() {
  std::lock_guard lock(mu_);
  return done_;
}

void Request::DecrRef() {
  const int left = ref_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  AssertTrue(left >= 0);
  if (left > 0) return;
  reset();
  pool_->Put(this);
}

void Request::reset() {
  Entries.clear();
  Ptrs.clear();
  CommitTs = 0;
  driver_ = nullptr;
  std::lock_guard lock(mu_);
  done_ = false;
  called_ = false;
  err_ = core::Error();
}

RequestPool::~RequestPool() {
  for (Request* r : free_) delete r;
}

Request* RequestPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      Request* r = free_.back();
      free_.pop_back();
      return r;
    }
  }
  return new Request(this);
}

void RequestPool::Put(Request* r) {
  std::lock_guard lock(mu_);
  free_.push_back(r);
}

}  // namespace ketradb
