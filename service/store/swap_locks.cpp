/*
 * Keeps held ids in one mutex-guarded set: Lock waits until its id is absent, and Held's
 * destructor erases it.
 */
#include "service/store/swap_locks.h"

namespace bridge {

SwapLocks::Held::~Held() { owner_->Release(id_); }

SwapLocks::Held SwapLocks::Lock(std::string_view id) {
  std::unique_lock<std::mutex> lock(mu_);
  ++waiters_;
  cv_.wait(lock, [&] { return !held_.contains(id); });
  --waiters_;
  held_.emplace(id);
  return Held(this, std::string(id));
}

size_t SwapLocks::Waiters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiters_;
}

void SwapLocks::Release(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_.erase(id);
  }
  // Waiters for different ids share cv_, so waking just one could pick the wrong id.
  cv_.notify_all();
}

}  // namespace bridge
