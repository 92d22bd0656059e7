/*
 * Exercises the pool only through Submit, Threads and the destructor. Each test gives the pool an
 * inner scope, so the destructor has already run what was queued when the counts are compared
 * after it.
 */
#include "mivo/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "testing/served_app.h"

namespace mivo {
namespace {

TEST(WorkerPool, BlockedTasksDoNotStarveNewOnes) {
  testing::Gate release;
  std::atomic<int> started{0};
  std::promise<void> quick_done;
  {
    WorkerPool pool({.min_threads = 2, .max_threads = 64});
    for (int i = 0; i < 10; ++i) {
      pool.Submit([&] {
        started++;
        release.Wait();
      });
    }
    pool.Submit([&] { quick_done.set_value(); });
    // Only the pool's growth past the ten blocked tasks lets this finish before the gate opens.
    EXPECT_EQ(quick_done.get_future().wait_for(testing::kGuard), std::future_status::ready);
    // 11 stands for the ten threads held at the gate plus one for the quick task.
    EXPECT_GE(pool.Threads(), 11u);
    // The gate has to open before the scope ends: the destructor waits for every worker to leave,
    // and a blocked one never would.
    release.Open();
  }
  EXPECT_EQ(started.load(), 10);
}

TEST(WorkerPool, DestructorRunsEverythingQueued) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool({.min_threads = 1, .max_threads = 1});
    for (int i = 0; i < 1000; ++i) pool.Submit([&] { ran++; });
  }
  EXPECT_EQ(ran.load(), 1000);
}

TEST(WorkerPool, ManySubmittersManyTasks) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool({.min_threads = 3, .max_threads = 8});
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
      submitters.emplace_back([&] {
        for (int i = 0; i < 5000; ++i) pool.Submit([&] { ran++; });
      });
    }
    for (auto& t : submitters) t.join();
  }
  EXPECT_EQ(ran.load(), 20000);
}

}  // namespace
}  // namespace mivo
