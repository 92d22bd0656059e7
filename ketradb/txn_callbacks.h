#pragma once
// CallbackRunner: runs the completion callbacks of asynchronous commits, each on a thread of its
// own (a callback waits for its write and may take locks the committing thread holds), and joins
// them all on Wait or destruction, so that no callback outlives the database that owns the
// runner.
//
// Thread safety: Run and Wait may be called from any thread; a callback may call Run itself.
// REQUIRES: Wait is not called from inside a callback.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace ketradb {

class CallbackRunner {
 public:
  CallbackRunner() = default;
  ~CallbackRunner() { Wait(); }
  CallbackRunner(const CallbackRunner&) = delete;
  CallbackRunner& operator=(const CallbackRunner&) = delete;

  // Starts `fn` on a new thread.
  void Run(std::function<void()> fn);
  // Returns once every callback started so far (and any they started) has finished.
  void Wait();

 private:
  // Joins the threads of finished callbacks. REQUIRES: mu_ held.
  void reapLocked();

  std::mutex mu_;
  std::condition_variable idle_;
  std::list<std::thread> running_;   // guarded by mu_
  std::list<std::thread> finished_;  // guarded by mu_: ended, not yet joined
  size_t active_ = 0;                // guarded by mu_
};

}  // namespace ketradb
