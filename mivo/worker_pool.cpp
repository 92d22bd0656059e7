#include "mivo/worker_pool.h"

#include <algorithm>

namespace mivo {

WorkerPool::WorkerPool(size_t min_threads, size_t max_threads,
                       std::chrono::milliseconds idle_timeout)
    : min_threads_(min_threads),
      max_threads_(std::max<size_t>(1, std::max(min_threads, max_threads))),
      idle_timeout_(idle_timeout) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < min_threads_; ++i) Spawn();
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  // Threads run what is queued, then leave; each moves itself to finished_ on the way out.
  exit_cv_.wait(lock, [this] { return threads_.empty(); });
  ReapFinished();
}

void WorkerPool::Spawn() {
  threads_.emplace_front();
  auto self = threads_.begin();
  *self = std::thread([this, self] { Loop(self); });
}

void WorkerPool::ReapFinished() {
  for (auto& t : finished_) t.join();
  finished_.clear();
}

void WorkerPool::Submit(Task task) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    if (queue_.size() <= idle_) {
      wake = true;
    } else if (threads_.size() < max_threads_) {
      if (!finished_.empty()) ReapFinished();
      Spawn();
    }
  }
  if (wake) work_cv_.notify_one();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t WorkerPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void WorkerPool::Loop(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // destroy captures outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool timed_out =
        work_cv_.wait_for(lock, idle_timeout_) == std::cv_status::timeout && queue_.empty();
    --idle_;
    if (timed_out && !stopping_ && threads_.size() > min_threads_) break;
  }
  // Hand this thread's handle to whoever joins next (Submit or the destructor).
  finished_.splice(finished_.end(), threads_, self);
  if (threads_.empty()) exit_cv_.notify_all();
}

}  // namespace mivo
