// The watermark's advance rules, its waiters and contexts, its stop, and a many-thread run
// checking that DoneUntil never passes an index still open. Run under ThreadSanitizer too.
#include "ketradb/watermark.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace ketradb {
namespace {

using namespace std::chrono_literals;

// A started watermark stopped and joined at the end of the test.
class WaterMarkTest : public ::testing::Test {
 protected:
  WaterMarkTest() { mark_.Init(stop_.get_token()); }
  ~WaterMarkTest() override { Stop(); }
  void Stop() {
    stop_.request_stop();
    mark_.Join();
  }
  // True when the mark reaches `index` within a short bound. Used only where the answer is
  // fixed by the marks sent (an index still open is never reached, whatever the timing).
  bool ReachedSoon(uint64_t index) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30ms);
    return mark_.WaitForMark(ctx, index).ok();
  }

  std::stop_source stop_;
  WaterMark mark_{"test.Mark"};
};

TEST_F(WaterMarkTest, AdvancesPastTheSmallestOpenIndexOnly) {
  mark_.Begin(1);
  mark_.Begin(2);
  mark_.Begin(3);
  EXPECT_EQ(mark_.LastIndex(), 3u);
  mark_.Done(3);
  mark_.Done(2);
  EXPECT_FALSE(ReachedSoon(1));  // 1 still open
  EXPECT_EQ(mark_.DoneUntil(), 0u);
  mark_.Done(1);
  ASSERT_TRUE(mark_.WaitForMark(core::Context::Background(), 3).ok());
  EXPECT_EQ(mark_.DoneUntil(), 3u);
}

TEST_F(WaterMarkTest, AnIndexBegunTwiceNeedsTwoDones) {
  mark_.Begin(4);
  mark_.Begin(4);
  mark_.Done(4);
  EXPECT_FALSE(ReachedSoon(4));
  mark_.Done(4);
  ASSERT_TRUE(mark_.WaitForMark(core::Context::Background(), 4).ok());
}

TEST_F(WaterMarkTest, ADoneWithoutBeginSetsTheStartingMark) {
  // The engine's start: the largest stored version marked done on a fresh watermark.
  mark_.Done(41);
  ASSERT_TRUE(mark_.WaitForMark(core::Context::Background(), 41).ok());
  EXPECT_EQ(mark_.DoneUntil(), 41u);
  // The starting index may be begun again (a reader at that timestamp), and later ones follow.
  mark_.Begin(41);
  mark_.Begin(42);
  mark_.Done(42);
  EXPECT_FALSE(ReachedSoon(42));
  mark_.Done(41);
  ASSERT_TRUE(mark_.WaitForMark(core::Context::Background(), 42).ok());
}

TEST_F(WaterMarkTest, ManyIndicesInOneMark) {
  mark_.BeginMany({5, 6, 7});
  EXPECT_EQ(mark_.LastIndex(), 7u);
  mark_.DoneMany({7, 5});
  ASSERT_TRUE(mark_.WaitForMark(core::Context::Background(), 5).ok());
  EXPECT_FALSE(ReachedSoon(6));
  mark_.DoneMany({6});
  ASSERT_TRUE(mark_.WaitForMark(core::Context::Background(), 7).ok());
}

TEST_F(WaterMarkTest, WaitersAreReleasedWhenTheirIndexIsDone) {
  mark_.Begin(1);
  mark_.Begin(2);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (uint64_t i : {1, 2, 2}) {
    waiters.emplace_back([&, i] {
      EXPECT_TRUE(mark_.WaitForMark(core::Context::Background(), i).ok());
      EXPECT_GE(mark_.DoneUntil(), i);
      released.fetch_add(1);
    });
  }
  mark_.Done(2);
  mark_.Done(1);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 3);
}

TEST_F(WaterMarkTest, WaitForMarkEndsWithItsContext) {
  mark_.Begin(1);
  {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    std::thread canceller([&] { cancel(); });
    EXPECT_TRUE(mark_.WaitForMark(ctx, 1).Is(core::Canceled));
    canceller.join();
  }
  {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 1ms);
    EXPECT_TRUE(mark_.WaitForMark(ctx, 1).Is(core::DeadlineExceeded));
  }
  // A mark already reached needs no live context.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  EXPECT_TRUE(mark_.WaitForMark(ctx, 0).ok());
}

TEST_F(WaterMarkTest, StopReleasesWaitersAndDropsLaterMarks) {
  mark_.Done(3);
  ASSERT_TRUE(mark_.WaitForMark(core::Context::Background(), 3).ok());
  mark_.Begin(4);
  std::thread waiter([&] {
    EXPECT_TRUE(mark_.WaitForMark(core::Context::Background(), 4).Is(ErrWaterMarkStopped));
  });
  Stop();
  waiter.join();
  // More marks than the queue holds: none blocks once the task has ended.
  for (uint64_t i = 5; i < 1000; ++i) mark_.Begin(i);
  EXPECT_TRUE(mark_.WaitForMark(core::Context::Background(), 9).Is(ErrWaterMarkStopped));
  EXPECT_TRUE(mark_.WaitForMark(core::Context::Background(), 3).ok());
  EXPECT_EQ(mark_.DoneUntil(), 3u);
}

TEST(WaterMarkDeathTest, AMarkBelowDoneUntilStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::stop_source stop;
        WaterMark mark("ketradb.Test");
        mark.Init(stop.get_token());
        mark.Done(5);
        (void)mark.WaitForMark(core::Context::Background(), 5);
        mark.Begin(3);
        (void)mark.WaitForMark(core::Context::Background(), 6);
      },
      "Name: ketradb.Test doneUntil: 5. Index: 3");
}

// Writers begin increasing indices under one lock (the oracle's rule) and finish them in random
// order from several threads; checkers wait for random indices. When a wait returns, every index
// up to it must have been finished, and DoneUntil must never move backwards.
TEST(WaterMarkConcurrencyTest, DoneUntilNeverPassesAnOpenIndex) {
  constexpr int kWriters = 6;
  constexpr uint64_t kPerWriter = 3000;
  constexpr uint64_t kTotal = kWriters * kPerWriter;
  std::stop_source stop;
  WaterMark mark("test.Concurrent");
  mark.Init(stop.get_token());

  std::mutex beginMu;
  uint64_t next = 1;  // guarded by beginMu
  std::vector<std::atomic<bool>> finished(kTotal + 1);
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(w);
      std::vector<uint64_t> open;
      for (uint64_t n = 0; n < kPerWriter; ++n) {
        {
          std::lock_guard lock(beginMu);
          mark.Begin(next);
          open.push_back(next++);
        }
        // Finish a random open index now and then; the rest at the end, shuffled.
        if (rng() % 3 == 0) {
          size_t k = rng() % open.size();
          std::swap(open[k], open.back());
          finished[open.back()].store(true);
          mark.Done(open.back());
          open.pop_back();
        }
      }
      std::shuffle(open.begin(), open.end(), rng);
      for (uint64_t i : open) {
        finished[i].store(true);
        mark.Done(i);
      }
    });
  }
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937_64 rng(100 + c);
      uint64_t last = 0;
      for (int n = 0; n < 300; ++n) {
        const uint64_t target = 1 + rng() % kTotal;
        if (!mark.WaitForMark(core::Context::Background(), target).ok()) failures.fetch_add(1);
        const uint64_t until = mark.DoneUntil();
        if (until < last || until < target) failures.fetch_add(1);
        last = until;
        for (uint64_t i = 1; i <= target; i += 1 + rng() % 7) {
          if (!finished[i].load()) failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(mark.WaitForMark(core::Context::Background(), kTotal).ok());
  EXPECT_EQ(mark.DoneUntil(), kTotal);
  stop.request_stop();
  mark.Join();
}

}  // namespace
}  // namespace ketradb
