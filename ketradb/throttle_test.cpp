#include "ketradb/throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace ketradb {
namespace {

// Never more than n pieces run at once, and every started piece is done when Finish returns.
TEST(ThrottleTest, BoundsConcurrencyAndFinishWaitsForAll) {
  constexpr int kSlots = 3;
  constexpr int kJobs = 40;
  Throttle t(kSlots);
  std::atomic<int> running{0}, maxRunning{0}, done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(t.Do().ok());
    threads.emplace_back([&] {
      const int now = running.fetch_add(1) + 1;
      int seen = maxRunning.load();
      while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::yield();
      running.fetch_sub(1);
      done.fetch_add(1);
      t.Done({});
    });
  }
  EXPECT_TRUE(t.Finish().ok());
  EXPECT_EQ(done.load(), kJobs);
  EXPECT_LE(maxRunning.load(), kSlots);
  for (auto& th : threads) th.join();
}

// A reported error is handed to the next Do (which takes no slot); an error no Do took is
// returned by Finish, by every call of it.
TEST(ThrottleTest, ErrorsReachDoOrFinish) {
  const core::Error e1 = core::New("first");
  const core::Error e2 = core::New("second");
  Throttle t(2);
  ASSERT_TRUE(t.Do().ok());
  ASSERT_TRUE(t.Do().ok());
  t.Done(e1);
  // A slot is free and an error waits: the error comes first.
  EXPECT_TRUE(t.Do().Is(e1));
  ASSERT_TRUE(t.Do().ok());  // the freed slot
  t.Done(e2);
  t.Done({});
  EXPECT_TRUE(t.Finish().Is(e2));
  EXPECT_TRUE(t.Finish().Is(e2));

  Throttle clean(1);
  ASSERT_TRUE(clean.Do().ok());
  clean.Done({});
  EXPECT_TRUE(clean.Finish().ok());
}

// Do blocks while all slots are held and no error waits; a Done from another thread frees it.
TEST(ThrottleTest, DoWaitsForASlot) {
  Throttle t(1);
  ASSERT_TRUE(t.Do().ok());
  std::atomic<bool> secondStarted{false};
  std::thread waiter([&] {
    EXPECT_TRUE(t.Do().ok());
    secondStarted = true;
    t.Done({});
  });
  EXPECT_FALSE(secondStarted.load());  // cannot pass before the Done below
  t.Done({});
  waiter.join();
  EXPECT_TRUE(secondStarted.load());
  EXPECT_TRUE(t.Finish().ok());
}

TEST(ThrottleDeathTest, DoneWithoutDoIsFatal) {
  EXPECT_DEATH(
      {
        Throttle t(2);
        t.Done({});
      },
      "Throttle Do Done mismatch");
}

}  // namespace
}  // namespace ketradb
