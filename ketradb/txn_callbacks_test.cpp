#include "ketradb/txn_callbacks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace ketradb {
namespace {

TEST(CallbackRunnerTest, WaitCoversCallbacksStartedByCallbacks) {
  std::atomic<int> ran{0};
  std::latch bothStarted(2);
  {
    CallbackRunner runner;
    for (int i = 0; i < 2; ++i) {
      runner.Run([&] {
        bothStarted.arrive_and_wait();  // the two run at the same time, on threads of their own
        runner.Run([&] { ran.fetch_add(10); });
        ran.fetch_add(1);
      });
    }
    runner.Wait();
    EXPECT_EQ(ran.load(), 22);
    runner.Run([&] { ran.fetch_add(100); });
  }  // the destructor waits too
  EXPECT_EQ(ran.load(), 122);
}

}  // namespace
}  // namespace ketradb
