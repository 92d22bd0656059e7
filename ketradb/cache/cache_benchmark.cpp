// Block cache benchmarks: concurrent Get by 1, 4 and 8 threads over a Zipf-distributed key space
// (s = 1.0, 1,000,000 keys of cost 4096; the cache holds 100,000 of them). A miss Sets the key, as
// the table reader does after reading a block. Counters: aggregate Gets/s and the hit ratio.
// A second run mixes in one-off keys (a quarter of the lookups, as a scan would) to show that the
// hot blocks keep their hit ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "ketradb/cache/cache.h"

namespace ketradb {
namespace {

constexpr uint64_t kKeySpace = 1'000'000;
constexpr int64_t kBlockCost = 4096;
constexpr int64_t kCacheCost = 100'000 * kBlockCost;
constexpr size_t kSequence = 1 << 20;

// Key sequences drawn from Zipf(1.0) by inverse CDF over a precomputed table, one per thread.
std::vector<uint64_t> ZipfKeys(uint64_t seed, int scanPercent) {
  static const std::vector<double> cdf = [] {
    std::vector<double> c(kKeySpace);
    double sum = 0;
    for (uint64_t i = 0; i < kKeySpace; ++i) c[i] = (sum += 1.0 / static_cast<double>(i + 1));
    for (double& x : c) x /= sum;
    return c;
  }();
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<uint64_t> keys(kSequence);
  uint64_t scanKey = (seed + 1) << 40;
  for (uint64_t& k : keys) {
    if (static_cast<int>(rng() % 100) < scanPercent) {
      k = scanKey++;
    } else {
      k = static_cast<uint64_t>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin());
    }
  }
  return keys;
}

using Block = std::shared_ptr<const int>;

Cache<Block>& SharedCache(int scanPercent) {
  static std::mutex mu;
  static std::unique_ptr<Cache<Block>> caches[2];
  std::lock_guard lock(mu);
  auto& c = caches[scanPercent == 0 ? 0 : 1];
  if (!c) {
    Cache<Block>::Options o;
    o.MaxCost = kCacheCost;
    c = std::make_unique<Cache<Block>>(o);
    // Warm up with one pass of the plain distribution.
    const auto block = std::make_shared<const int>(0);
    for (uint64_t k : ZipfKeys(99, 0)) {
      if (!c->Get(k)) c->Set(k, block, kBlockCost);
    }
  }
  return *c;
}

void BM_CacheGet(benchmark::State& state) {
  const int scanPercent = static_cast<int>(state.range(0));
  Cache<Block>& cache = SharedCache(scanPercent);
  const std::vector<uint64_t> keys = ZipfKeys(state.thread_index() + 1, scanPercent);
  const auto block = std::make_shared<const int>(1);
  size_t i = 0;
  int64_t hits = 0, hotLookups = 0, hotHits = 0;
  for (auto _ : state) {
    const uint64_t k = keys[i++ & (kSequence - 1)];
    auto v = cache.Get(k);
    const bool hot = k < kKeySpace;
    hotLookups += hot ? 1 : 0;
    if (v) {
      ++hits;
      hotHits += hot ? 1 : 0;
      benchmark::DoNotOptimize(**v);
    } else {
      cache.Set(k, block, kBlockCost);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["hit_ratio"] =
      benchmark::Counter(static_cast<double>(hits) / static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreads);
  state.counters["zipf_hit_ratio"] = benchmark::Counter(
      hotLookups == 0 ? 0 : static_cast<double>(hotHits) / static_cast<double>(hotLookups),
      benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_CacheGet)->Arg(0)->Arg(25)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace ketradb
