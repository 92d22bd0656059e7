#include "mivo/worker_pool.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MIVO_CPU_RELAX() _mm_pause()
#else
#define MIVO_CPU_RELAX() std::this_thread::yield()
#endif

namespace mivo {

WorkerPool::WorkerPool(WorkerPoolOptions opts) : opts_(opts) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < std::max<size_t>(1, opts_.min_threads); ++i) Spawn();
  supervisor_ = std::thread([this] { Supervise(); });
}

WorkerPool::~WorkerPool() {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    supervisor_cv_.notify_all();
    // Workers run what is queued, then leave; each moves itself to finished_ on the way out.
    exit_cv_.wait(lock, [this] { return threads_.empty(); });
    ReapFinished();
  }
  supervisor_.join();
}

void WorkerPool::Spawn() {
  awake_.fetch_add(1, std::memory_order_relaxed);
  threads_.emplace_front();
  auto self = threads_.begin();
  self->thread = std::thread([this, self] { Loop(self); });
}

void WorkerPool::ReapFinished() {
  for (auto& w : finished_) w.thread.join();
  finished_.clear();
}

size_t WorkerPool::CountStuck(Clock::time_point now) const {
  const int64_t limit = (now - opts_.grow_after).time_since_epoch().count();
  size_t stuck = 0;
  for (const Worker& w : threads_) {
    int64_t since = w.busy_since.load(std::memory_order_relaxed);
    if (since != 0 && since <= limit) ++stuck;
  }
  return stuck;
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t WorkerPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

bool WorkerPool::HandToSpinner(Task& task) {
  const size_t n = std::min(opts_.max_spinners, kMaxSlots);
  for (size_t i = 0; i < n; ++i) {
    Worker* w = slots_[i].load(std::memory_order_acquire);
    if (w != nullptr && slots_[i].compare_exchange_strong(w, nullptr, std::memory_order_acq_rel)) {
      w->inbox = std::move(task);
      w->full.store(true, std::memory_order_release);
      return true;
    }
  }
  return false;
}

void WorkerPool::Submit(Task task) {
  if (HandToSpinner(task)) return;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.push_back(Item{std::move(task), Clock::now()});
    size_t queued = queued_.fetch_add(1, std::memory_order_seq_cst) + 1;
    // Spinning threads also look at the queue; else wake a sleeping one. When more is queued
    // than threads can take right now, the supervisor watches the queue and grows the pool if
    // tasks wait too long.
    size_t spinning = spinners_.load(std::memory_order_seq_cst);
    if (spinning >= queued) return;
    wake = idle_ > 0 && awake_.load(std::memory_order_relaxed) < opts_.max_awake;
    if (!watching_ && (!wake || queued > idle_ + spinning)) {
      watching_ = true;
      supervisor_cv_.notify_one();
    }
  }
  if (wake) work_cv_.notify_one();
}

bool WorkerPool::TryClaim() {
  size_t n = queued_.load(std::memory_order_acquire);
  while (n > 0) {
    if (queued_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

WorkerPool::Task WorkerPool::SpinForWork(Worker& self, bool* claimed) {
  if (spinners_.fetch_add(1, std::memory_order_seq_cst) >= opts_.max_spinners) {
    spinners_.fetch_sub(1, std::memory_order_seq_cst);
    return nullptr;
  }
  // Register in a free slot so that Submit can hand a task over directly.
  const size_t n = std::min(opts_.max_spinners, kMaxSlots);
  std::atomic<Worker*>* slot = nullptr;
  for (size_t i = 0; i < n && slot == nullptr; ++i) {
    Worker* empty = nullptr;
    if (slots_[i].compare_exchange_strong(empty, &self, std::memory_order_acq_rel)) {
      slot = &slots_[i];
    }
  }
  const auto until = Clock::now() + opts_.spin;
  for (int i = 0;; ++i) {
    if (self.full.load(std::memory_order_acquire)) break;
    if (queued_.load(std::memory_order_relaxed) > 0 && TryClaim()) {
      *claimed = true;
      break;
    }
    MIVO_CPU_RELAX();
    if ((i & 63) == 63 && Clock::now() >= until) break;
  }
  // Leave the slot. If a Submit already took this thread out of it, its task is on the way.
  if (slot != nullptr) {
    Worker* me = &self;
    if (!slot->compare_exchange_strong(me, nullptr, std::memory_order_acq_rel)) {
      while (!self.full.load(std::memory_order_acquire)) MIVO_CPU_RELAX();
    }
  }
  spinners_.fetch_sub(1, std::memory_order_seq_cst);
  if (!self.full.load(std::memory_order_acquire)) return nullptr;
  Task task = std::move(self.inbox);
  self.inbox = nullptr;
  self.full.store(false, std::memory_order_relaxed);
  return task;
}

void WorkerPool::Loop(std::list<Worker>::iterator self) {
  std::unique_lock lock(mu_);
  bool claimed = false;  // this thread owns one queued task (see TryClaim)
  for (;;) {
    if (claimed || TryClaim()) {
      claimed = false;
      Task task = std::move(queue_.front().task);
      queue_.pop_front();
      lock.unlock();
      self->busy_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      task();
      task = nullptr;  // destroy captures outside the lock
      self->busy_since.store(0, std::memory_order_relaxed);
      // Run what is handed over while spinning finds it; a claimed queue task is popped next.
      for (;;) {
        Task handed = SpinForWork(*self, &claimed);
        if (!handed) break;
        self->busy_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        handed();
        handed = nullptr;
        self->busy_since.store(0, std::memory_order_relaxed);
        if (claimed) break;
      }
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    awake_.fetch_sub(1, std::memory_order_relaxed);
    bool timed_out = work_cv_.wait_for(lock, opts_.idle_timeout) == std::cv_status::timeout &&
                     queued_.load(std::memory_order_acquire) == 0;
    awake_.fetch_add(1, std::memory_order_relaxed);
    --idle_;
    if (timed_out && !stopping_ && threads_.size() > opts_.min_threads) break;
  }
  // Hand this thread's handle to whoever joins next (the supervisor or the destructor).
  awake_.fetch_sub(1, std::memory_order_relaxed);
  finished_.splice(finished_.end(), threads_, self);
  if (threads_.empty()) exit_cv_.notify_all();
}

void WorkerPool::Supervise() {
  // After the queue drains the supervisor keeps watching for a while (so that a busy pool does
  // not wake it for every task), then sleeps until Submit calls.
  constexpr auto kLinger = std::chrono::milliseconds(100);
  auto last_busy = Clock::now();
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!finished_.empty()) ReapFinished();
    if (queue_.empty()) {
      if (watching_ && Clock::now() - last_busy < kLinger) {
        supervisor_cv_.wait_for(lock, opts_.grow_after);
        continue;
      }
      watching_ = false;
      supervisor_cv_.wait(lock);
      last_busy = Clock::now();
      continue;
    }
    watching_ = true;
    last_busy = Clock::now();
    const auto now = Clock::now();
    const auto oldest = queue_.front().queued_at;
    if (now - oldest < opts_.grow_after) {
      supervisor_cv_.wait_until(lock, oldest + opts_.grow_after);
      continue;
    }
    // Tasks wait: wake sleeping threads, and keep min_threads threads beside the stuck ones,
    // one per waiting task at most.
    for (size_t i = 0; i < std::min(idle_, queue_.size()); ++i) work_cv_.notify_one();
    size_t target = std::min(opts_.max_threads, opts_.min_threads + CountStuck(now));
    size_t spawn = target > threads_.size() ? target - threads_.size() : 0;
    spawn = std::min(spawn, queue_.size());
    for (size_t i = 0; i < spawn; ++i) Spawn();
    supervisor_cv_.wait_until(lock, now + opts_.grow_after);
  }
}

}  // namespace mivo
