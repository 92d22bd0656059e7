#include "ketradb/txn_callbacks.h"

#include <utility>

namespace ketradb {

void CallbackRunner::reapLocked() {
  for (std::thread& t : finished_) t.join();  // each has returned from its body already
  finished_.clear();
}

void CallbackRunner::Run(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  reapLocked();
  ++active_;
  auto it = running_.emplace(running_.end());
  *it = std::thread([this, it, fn = std::move(fn)] {
    fn();
    std::lock_guard done(mu_);
    // The thread object moves to the finished list; it is joined by a later Run or Wait.
    finished_.splice(finished_.end(), running_, it);
    if (--active_ == 0) idle_.notify_all();
  });
}

void CallbackRunner::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return active_ == 0; });
  reapLocked();
}

}  // namespace ketradb
