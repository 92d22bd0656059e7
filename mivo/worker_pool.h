#pragma once
// The pool of threads that run request handlers, apart from the network threads.
//
// Sizing: `min_threads` threads live for the pool's lifetime. A thread that has been running
// one task for longer than `grow_after` counts as stuck (a handler blocked on an outside
// service). While tasks wait, a supervisor thread keeps the pool at `min_threads` plus one
// thread per stuck thread (up to `max_threads`), so handlers that block never hold back new
// requests for more than about `grow_after`, while short tasks on a busy machine do not make
// the pool grow. Threads beyond `min_threads` that stay idle for `idle_timeout` end. At the
// cap, tasks wait in FIFO order.
//
// Wake-ups: at most `max_awake` threads are kept awake (running a task or spinning) for
// submitted tasks; while that many are awake a new task waits in the queue for one of them
// instead of waking a sleeping thread (a cross-CPU wake-up costs more than a trivial handler).
// If the oldest task waits longer than `grow_after`, the supervisor wakes sleeping threads
// and grows the pool as above.
//
// Hand-off: a thread that runs out of work spins for a short while before it sleeps. A spinning
// thread registers in one of `max_spinners` slots; Submit hands a task straight to a registered
// thread (its inbox) without taking the pool's lock, so under load a task moves between threads
// without a lock or a wake-up. Without a spinning thread the task goes through the locked queue.
//
// Invariants (under mu_): idle_ counts threads waiting on work_cv_ (including ones notified but
// not yet running); queued_ <= queue_.size(), the difference being tasks claimed by threads
// that pop them next; whenever a queued task has no thread woken or spinning for it, watching_
// is true and the supervisor re-checks the queue at least every `grow_after` until it is empty.
//
// Thread safety: every method may be called from any thread. The destructor runs the queued
// tasks, then joins every thread; it must not be called from a pool thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace mivo {

struct WorkerPoolOptions {
  size_t min_threads = 4;
  size_t max_threads = 1024;
  size_t max_spinners = 2;
  size_t max_awake = 2;
  std::chrono::microseconds spin{50};
  std::chrono::microseconds grow_after{1000};
  std::chrono::milliseconds idle_timeout{10'000};
};

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit WorkerPool(WorkerPoolOptions opts);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; never blocks on running tasks. Tasks submitted after the destructor started
  // are dropped.
  void Submit(Task task);

  size_t Threads() const;  // live threads
  size_t Idle() const;     // threads waiting for work

 private:
  using Clock = std::chrono::steady_clock;
  struct Item {
    Task task;
    Clock::time_point queued_at;
  };

  struct Worker {
    std::thread thread;
    // Steady-clock ticks when the running task started; 0 while not running one.
    std::atomic<int64_t> busy_since{0};
    // A task handed over directly: written by the one Submit that took this thread out of its
    // spin slot, then `full` is set; read and cleared by this thread.
    Task inbox;
    std::atomic<bool> full{false};
  };

  void Spawn();         // REQUIRES: mu_ held
  void ReapFinished();  // REQUIRES: mu_ held; joins threads that already left Loop
  size_t CountStuck(Clock::time_point now) const;  // REQUIRES: mu_ held
  void Loop(std::list<Worker>::iterator self);
  void Supervise();
  // Claims one queued task (decrements queued_); the claimer pops a task under mu_ next.
  bool TryClaim();
  // Hands `task` to a spinning thread; false (task untouched) when none is registered.
  bool HandToSpinner(Task& task);
  // Spins briefly for work: a task handed over (returned) and/or one queued (claimed: sets
  // *claimed). REQUIRES: !*claimed.
  Task SpinForWork(Worker& self, bool* claimed);

  const WorkerPoolOptions opts_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;        // work queued or stopping
  std::condition_variable supervisor_cv_;  // the supervisor has something to watch
  std::condition_variable exit_cv_;        // the last worker left
  std::deque<Item> queue_;                 // guarded by mu_
  std::list<Worker> threads_;              // guarded by mu_: live workers
  std::list<Worker> finished_;             // guarded by mu_: ended, not yet joined
  size_t idle_ = 0;                        // guarded by mu_
  bool stopping_ = false;                  // guarded by mu_
  bool watching_ = false;                  // guarded by mu_: the supervisor watches the queue
  std::atomic<size_t> queued_{0};          // queued tasks not yet claimed by a thread
  std::atomic<size_t> spinners_{0};
  std::atomic<size_t> awake_{0};  // threads not waiting on work_cv_
  static constexpr size_t kMaxSlots = 64;
  std::atomic<Worker*> slots_[kMaxSlots] = {};  // spinning threads awaiting a hand-over
  std::thread supervisor_;
};

}  // namespace mivo
