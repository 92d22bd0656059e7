/*
 * Checks the arena by address arithmetic and fill patterns: blocks must be aligned, stay apart
 * within and across chunks, and survive writes from other threads. Shrink is observed through the
 * address of the next allocation, and the pool through the identity and capacity of the arena it
 * hands back.
 */
#include "ketradb/table/allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace ketradb::table {
namespace {

TEST(AllocatorTest, AllocationsAreAlignedDisjointAndGrowNewChunks) {
  Allocator a(4096);
  std::vector<std::pair<uint8_t*, size_t>> got;
  // Sizes 1, 7 and 4000 take 8, 8 and 4000 bytes of the first chunk. 100 opens one of 8192, 20000
  // one of exactly 20000, and 3 finds that full and opens one of 40000.
  for (size_t n : {size_t{1}, size_t{7}, size_t{4000}, size_t{100}, size_t{20000}, size_t{3}}) {
    uint8_t* p = a.Allocate(n);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    std::memset(p, 0xAB, n);  // the whole allocation is usable
    got.emplace_back(p, n);
  }
  for (size_t i = 0; i < got.size(); ++i) {
    for (size_t j = i + 1; j < got.size(); ++j) {
      const bool apart = got[i].first + got[i].second <= got[j].first ||
                         got[j].first + got[j].second <= got[i].first;
      EXPECT_TRUE(apart) << i << " " << j;
    }
  }
  EXPECT_GT(a.Capacity(), 4096u + 20000u);
  a.Reset();
  EXPECT_EQ(a.Capacity(), 4096u);
}

TEST(AllocatorTest, ShrinkGivesBackOnlyTheNewestTail) {
  Allocator a(1 << 16);
  uint8_t* p = a.Allocate(1000);
  a.Shrink(p, 1000, 16);
  uint8_t* q = a.Allocate(8);
  // Shrink moved the count from 1000 back to 16, where q now starts.
  EXPECT_EQ(q, p + 16);  // the tail was reused
  uint8_t* r = a.Allocate(64);
  a.Shrink(q, 8, 0);  // no longer the newest: nothing happens
  // q ends at 24 but the count stands at 88, so the Shrink changed nothing and the next block
  // starts at r + 64.
  EXPECT_GE(a.Allocate(8), r + 64);
}

TEST(AllocatorTest, ConcurrentAllocationsNeverOverlap) {
  // A small first chunk makes the threads outgrow it, so opening new chunks is contended too.
  Allocator a(1 << 12);
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<std::pair<uint8_t*, size_t>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const size_t n = size_t(1 + (i * 37 + t) % 300);
        uint8_t* p = a.Allocate(n);
        std::memset(p, t, n);
        got[size_t(t)].emplace_back(p, n);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::pair<uint8_t*, size_t>> all;
  for (int t = 0; t < kThreads; ++t) {
    for (auto [p, n] : got[size_t(t)]) {
      for (size_t k = 0; k < n; ++k) ASSERT_EQ(p[k], uint8_t(t));  // nobody wrote over it
      all.emplace_back(p, n);
    }
  }
  std::sort(all.begin(), all.end());
  // Once sorted by address, comparing neighbours is enough to rule out any overlap.
  for (size_t i = 1; i < all.size(); ++i) {
    ASSERT_LE(all[i - 1].first + all[i - 1].second, all[i].first);
  }
}

TEST(AllocatorPoolTest, ReusesArenasThatAreLargeEnough) {
  AllocatorPool pool(1);
  auto a = pool.Get(1 << 16);
  Allocator* raw = a.get();
  a->Allocate(1 << 20);  // a second chunk, freed on return
  pool.Return(std::move(a));
  auto b = pool.Get(1 << 12);
  EXPECT_EQ(b.get(), raw);
  // Return ran Reset, which freed the 1 MiB chunk and left the first one of 64 KiB.
  EXPECT_EQ(b->Capacity(), size_t{1} << 16);
  auto c = pool.Get(1 << 12);  // the pool is empty now
  EXPECT_NE(c.get(), raw);
  pool.Return(std::move(b));
  // b already fills the single place in the pool.
  pool.Return(std::move(c));     // past maxKept: freed
  auto big = pool.Get(1 << 20);  // the kept one is too small
  EXPECT_EQ(big->FirstChunkSize(), size_t{1} << 20);
}

}  // namespace
}  // namespace ketradb::table
