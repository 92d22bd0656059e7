#include "ketradb/periodic_task.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace ketradb {
namespace {

// The task waits an interval before each step and ends at Stop, also in the middle of a wait.
TEST(PeriodicTaskTest, StepsAfterEachWaitUntilStopped) {
  std::mutex mu;
  std::condition_variable cv;
  int steps = 0, waits = 0;
  std::chrono::milliseconds asked{0};
  periodicTask task(
      std::chrono::milliseconds(60000),
      [&] {
        std::lock_guard lock(mu);
        ++steps;
        cv.notify_all();
      },
      [&](const core::Context& stop, std::chrono::milliseconds d) {
        {
          std::lock_guard lock(mu);
          asked = d;
          if (++waits <= 3) return true;  // three intervals pass at once
        }
        return !stop.Wait();  // then the task waits for Stop
      });
  task.Start();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return steps == 3; });
  }
  task.Stop();
  task.Stop();  // idempotent
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(waits, 4);
  EXPECT_EQ(asked, std::chrono::milliseconds(60000));
}

TEST(PeriodicTaskTest, StopWithoutStart) {
  periodicTask task(std::chrono::milliseconds(1), [] { FAIL() << "never started"; });
  task.Stop();
}

}  // namespace
}  // namespace ketradb
