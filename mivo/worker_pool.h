#pragma once
// The pool of threads that run request handlers, apart from the network threads.
//
// The pool grows on demand: when a task is submitted and no idle thread is left to take it, a new
// thread starts (up to `max_threads`), so handlers that block for a long time never hold back
// new requests. Threads beyond `min_threads` that stay idle for `idle_timeout` end. At the cap,
// tasks wait in FIFO order.
//
// Invariants (under mu_): idle_ counts threads waiting for work; every queued task either has an
// idle thread that will take it or the pool is at max_threads.
//
// Thread safety: every method may be called from any thread. The destructor runs the queued
// tasks, then joins every thread; it must not be called from a pool thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace mivo {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  WorkerPool(size_t min_threads, size_t max_threads, std::chrono::milliseconds idle_timeout);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; never blocks on running tasks. Tasks submitted after the destructor started
  // are dropped.
  void Submit(Task task);

  size_t Threads() const;  // live threads
  size_t Idle() const;     // threads waiting for work

 private:
  void Spawn();  // REQUIRES: mu_ held
  void Loop(std::list<std::thread>::iterator self);
  void ReapFinished();  // REQUIRES: mu_ held; joins threads that already left Loop

  const size_t min_threads_;
  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // work queued or stopping
  std::condition_variable exit_cv_;  // the last thread left
  std::deque<Task> queue_;                 // guarded by mu_
  std::list<std::thread> threads_;         // guarded by mu_: live threads
  std::list<std::thread> finished_;        // guarded by mu_: ended, not yet joined
  size_t idle_ = 0;                        // guarded by mu_
  bool stopping_ = false;                  // guarded by mu_
};

}  // namespace mivo
