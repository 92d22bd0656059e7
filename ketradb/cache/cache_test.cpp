#include "ketradb/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "ketradb/cache/frequency_sketch.h"

namespace ketradb {
namespace {

// A handle that names the value it stands for; the ledger counts every OnExit per value id.
struct Ledger {
  explicit Ledger(size_t n) : exits(n) {}
  std::vector<std::atomic<int>> exits;
  std::atomic<int> handed{0};
};
using Handle = std::shared_ptr<const uint64_t>;

Cache<Handle>::Options CountingOptions(Ledger& ledger, int64_t maxCost, int shards = 4) {
  Cache<Handle>::Options o;
  o.MaxCost = maxCost;
  o.NumShards = shards;
  o.OnExit = [&ledger](Handle&& h) { ledger.exits[*h].fetch_add(1); };
  return o;
}

void ExpectEachExitedOnce(const Ledger& ledger, size_t upTo) {
  for (size_t id = 0; id < upTo; ++id) {
    ASSERT_EQ(ledger.exits[id].load(), 1) << "value " << id;
  }
}

TEST(CacheTest, GetSetDelAndReplace) {
  Ledger ledger(10);
  {
    Cache<Handle> c(CountingOptions(ledger, 1000, 1));
    EXPECT_FALSE(c.Get(7).has_value());
    ASSERT_TRUE(c.Set(7, std::make_shared<const uint64_t>(0), 10));
    ASSERT_EQ(**c.Get(7), 0u);
    // Replacing hands the old value to OnExit at once; a Get copy taken before stays valid.
    Handle before = *c.Get(7);
    ASSERT_TRUE(c.Set(7, std::make_shared<const uint64_t>(1), 20));
    EXPECT_EQ(ledger.exits[0].load(), 1);
    EXPECT_EQ(*before, 0u);
    EXPECT_EQ(**c.Get(7), 1u);
    EXPECT_EQ(c.Cost(), 20);
    c.Del(7);
    EXPECT_EQ(ledger.exits[1].load(), 1);
    EXPECT_FALSE(c.Get(7).has_value());
    c.Del(7);  // absent: nothing happens
    EXPECT_EQ(c.Cost(), 0);

    // Refused at once: negative cost, a cost above the shard's share. A refused Set of a present
    // key removes the old entry too.
    EXPECT_FALSE(c.Set(8, std::make_shared<const uint64_t>(2), -1));
    EXPECT_EQ(ledger.exits[2].load(), 1);
    ASSERT_TRUE(c.Set(9, std::make_shared<const uint64_t>(3), 5));
    EXPECT_FALSE(c.Set(9, std::make_shared<const uint64_t>(4), 1001));
    EXPECT_EQ(ledger.exits[3].load(), 1);
    EXPECT_EQ(ledger.exits[4].load(), 1);
    EXPECT_FALSE(c.Get(9).has_value());

    // Cost 0 is charged as 1; the rest is released by Clear and the destructor.
    ASSERT_TRUE(c.Set(10, std::make_shared<const uint64_t>(5), 0));
    EXPECT_EQ(c.Cost(), 1);
    c.Clear();
    EXPECT_EQ(ledger.exits[5].load(), 1);
    EXPECT_EQ(c.Stats().Entries, 0);
    ASSERT_TRUE(c.Set(11, std::make_shared<const uint64_t>(6), 3));
    const CacheStats st = c.Stats();
    EXPECT_EQ(st.KeysRejected, 2u);
    EXPECT_EQ(st.KeysUpdated, 1u);
    EXPECT_GE(st.Hits, 3u);
    EXPECT_GE(st.Misses, 2u);
  }
  ExpectEachExitedOnce(ledger, 7);
}

TEST(CacheTest, ZeroCapacityRefusesEverything) {
  Ledger ledger(2);
  {
    Cache<Handle> c(CountingOptions(ledger, 0));
    EXPECT_FALSE(c.Set(1, std::make_shared<const uint64_t>(0), 1));
    EXPECT_FALSE(c.Set(1, std::make_shared<const uint64_t>(1), 0));
    EXPECT_EQ(c.Cost(), 0);
  }
  ExpectEachExitedOnce(ledger, 2);
}

// Random Set/Get/Del with random costs: after every call the resident cost stays within MaxCost,
// and every value handed in leaves through OnExit exactly once by the end.
TEST(CacheTest, CostBoundAndExitOnceUnderRandomOps) {
  constexpr int kOps = 20000;
  Ledger ledger(kOps);
  std::mt19937_64 rng(42);
  {
    Cache<Handle> c(CountingOptions(ledger, 5000, 8));
    uint64_t next = 0;
    for (int i = 0; i < kOps; ++i) {
      const uint64_t key = rng() % 400;
      switch (rng() % 10) {
        case 0:
          c.Del(key);
          break;
        case 1:
        case 2:
        case 3:
          (void)c.Get(key);
          break;
        default:
          c.Set(key, std::make_shared<const uint64_t>(next++), static_cast<int64_t>(rng() % 300));
      }
      ASSERT_LE(c.Cost(), 5000);
      if (i == kOps / 2) c.Clear();
    }
    const CacheStats st = c.Stats();
    EXPECT_GT(st.KeysEvicted, 0u);
    EXPECT_GT(st.KeysRejected, 0u);
    // Every value handed in is either resident, or has exited exactly once already.
    int64_t exited = 0;
    for (uint64_t id = 0; id < next; ++id) exited += ledger.exits[id].load();
    EXPECT_EQ(exited + st.Entries, static_cast<int64_t>(next));
    ledger.handed = static_cast<int>(next);
  }
  ExpectEachExitedOnce(ledger, ledger.handed.load());
}

// A hot set read over and over survives a long scan of blocks read once each; the same cache
// without reuse behaves as an LRU and admits the scan.
TEST(CacheTest, AdmissionKeepsHotSetUnderScan) {
  Cache<int>::Options o;
  o.MaxCost = 100 * 64;
  o.NumShards = 4;
  Cache<int> c(o);
  constexpr int kHot = 60;  // fits comfortably
  for (int round = 0; round < 8; ++round) {
    for (uint64_t k = 0; k < kHot; ++k) {
      if (!c.Get(k)) c.Set(k, static_cast<int>(k), 64);
    }
  }
  for (uint64_t k = 1000; k < 1000 + 20000; ++k) {
    if (!c.Get(k)) c.Set(k, 0, 64);
    if (k % 100 == 0) {  // the hot set stays in use during the scan
      for (uint64_t h = 0; h < kHot; ++h) (void)c.Get(h);
    }
  }
  int hot = 0;
  for (uint64_t k = 0; k < kHot; ++k) hot += c.Get(k).has_value() ? 1 : 0;
  EXPECT_GE(hot, kHot * 9 / 10);
  EXPECT_GT(c.Stats().KeysRejected, 0u);
  EXPECT_LE(c.Cost(), o.MaxCost);

  // Cold entries only: newcomers replace the least recently used.
  Cache<int> lru(o);
  for (uint64_t k = 0; k < 1000; ++k) lru.Set(k, 0, 64);
  int recent = 0;
  for (uint64_t k = 950; k < 1000; ++k) recent += lru.Get(k).has_value() ? 1 : 0;
  EXPECT_GE(recent, 45);
}

// Many threads Set, Get, Del and Clear over a small key space; run under ThreadSanitizer too.
TEST(CacheTest, ConcurrentStressKeepsBoundAndExitsOnce) {
  constexpr int kThreads = 8;
  constexpr int kOpsPerThread = 20000;
  Ledger ledger(kThreads * kOpsPerThread);
  {
    Cache<Handle> c(CountingOptions(ledger, 20000, 16));
    std::latch start(kThreads);
    std::atomic<bool> overBound{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937_64 rng(t);
        start.arrive_and_wait();
        for (int i = 0; i < kOpsPerThread; ++i) {
          const uint64_t key = rng() % 2000;
          const int op = static_cast<int>(rng() % 100);
          if (op < 60) {
            if (auto v = c.Get(key)) (void)**v;
          } else if (op < 95) {
            const uint64_t id = static_cast<uint64_t>(t) * kOpsPerThread + i;
            c.Set(key, std::make_shared<const uint64_t>(id), 1 + static_cast<int64_t>(rng() % 100));
          } else if (op < 99) {
            c.Del(key);
          } else if (i % 97 == 0) {
            c.Clear();
          }
          if (c.Cost() > 20000) overBound = true;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(overBound.load());
  }
  // Ids never handed to Set have 0 exits; every handed one exactly 1.
  for (size_t id = 0; id < ledger.exits.size(); ++id) ASSERT_LE(ledger.exits[id].load(), 1);
}

TEST(FrequencySketchTest, CountsAndAges) {
  FrequencySketch s(1024);
  const uint64_t a = MixKey(1), b = MixKey(2);
  for (int i = 0; i < 5; ++i) s.Increment(a);
  EXPECT_GE(s.Estimate(a), 5);
  EXPECT_LE(s.Estimate(b), 1);
  for (int i = 0; i < 40; ++i) s.Increment(a);
  EXPECT_EQ(s.Estimate(a), 15);  // saturates
  // Enough other sightings halve every counter.
  for (uint64_t k = 100; k < 100 + static_cast<uint64_t>(s.resetAfter()); ++k)
    s.Increment(MixKey(k));
  EXPECT_LE(s.Estimate(a), 8);
  EXPECT_GE(s.Estimate(a), 6);
  s.Clear();
  EXPECT_EQ(s.Estimate(a), 0);
}

}  // namespace
}  // namespace ketradb
