// Skiplist memtable benchmarks, each beside the same workload on a std::map under a
// std::shared_mutex:
//   - Put of 1,000,000 random 16-byte user keys (24-byte versioned keys) with 100-byte values;
//     counters: heap allocations per Put, arena bytes per entry.
//   - Get of existing keys by 1, 2, 4, ... (up to the core count, at most 8) reader threads while
//     one writer thread inserts new keys; counters: aggregate Gets/s, the writer's Puts/s.
// Heap allocations are counted by the replaced global operator new below (per thread).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ketradb/base/keys.h"
#include "ketradb/skiplist/skiplist.h"

// ---- heap allocation counter ----

namespace {
constinit thread_local uint64_t tHeapAllocations = 0;

void* CountedAlloc(std::size_t size) {
  ++tHeapAllocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* CountedAlignedAlloc(std::size_t size, std::align_val_t align) {
  ++tHeapAllocations;
  const std::size_t a = static_cast<std::size_t>(align);
  return std::aligned_alloc(a, (std::max<std::size_t>(size, 1) + a - 1) / a * a);
}
void* OrThrow(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

// GCC cannot see that these deletes pair with the replaced news above them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return OrThrow(CountedAlloc(n)); }
void* operator new[](std::size_t n) { return OrThrow(CountedAlloc(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return OrThrow(CountedAlignedAlloc(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) {
  return OrThrow(CountedAlignedAlloc(n, a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return CountedAlignedAlloc(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return CountedAlignedAlloc(n, a);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace ketradb {
namespace {

constexpr size_t kUserKeySize = 16;
constexpr size_t kValueSize = 100;
constexpr uint32_t kPutEntries = 1'000'000;
// Keys present before the readers start (about 78 MB of arena, one default-sized memtable), and
// the most the writer inserts during one run.
constexpr uint32_t kReadEntries = 500'000;
constexpr uint32_t kMaxWriterPuts = 2'000'000;
constexpr int64_t kGetsPerThread = 1'000'000;

constexpr size_t kKeySize = kUserKeySize + 8;

// `count` random user keys versioned at 1, packed back to back so that fetching a key is not
// itself a cache miss in another heap block.
class Keys {
 public:
  Keys(uint32_t count, uint64_t seed) : count_(count) {
    std::mt19937_64 rng(seed);
    flat_.reserve(size_t{count} * kKeySize);
    std::string user(kUserKeySize, '\0');
    for (uint32_t k = 0; k < count; ++k) {
      for (size_t i = 0; i < kUserKeySize; i += 8) {
        const uint64_t r = rng();
        std::memcpy(user.data() + i, &r, 8);
      }
      AppendKeyWithTs(&flat_, user, 1);
    }
  }
  uint32_t size() const { return count_; }
  std::string_view operator[](size_t i) const { return {flat_.data() + i * kKeySize, kKeySize}; }

 private:
  uint32_t count_;
  std::string flat_;
};

const Keys& PutKeys() {
  static const auto* keys = new Keys(kPutEntries, 1);
  return *keys;
}
const std::string& Value() {
  static const auto* value = new std::string(kValueSize, 'v');
  return *value;
}

// ---- the two structures behind one interface ----

class SkiplistTarget {
 public:
  explicit SkiplistTarget(uint32_t entries)
      : list_(NewSkiplist(std::min<int64_t>(kMaxArenaSize, int64_t{entries} * kEntryBound))) {}
  ~SkiplistTarget() { list_->DecrRef(); }
  void Put(std::string_view key, std::string_view value) {
    list_->Put(key, ValueStruct{.Value = value});
  }
  bool Get(std::string_view key) const {
    const ValueStruct v = list_->Get(key);
    benchmark::DoNotOptimize(v.Value.data());
    return !v.Value.empty();
  }
  int64_t MemSize() const { return list_->MemSize(); }

 private:
  // Upper bound of the arena bytes of one entry: full node, 24-byte key, 103-byte record.
  static constexpr int64_t kEntryBound = kMaxNodeSize + 24 + 103;
  Skiplist* list_;
};

class MapTarget {
 public:
  explicit MapTarget(uint32_t) {}
  void Put(std::string_view key, std::string_view value) {
    std::unique_lock lock(mu_);
    map_.insert_or_assign(std::string(key), std::string(value));
  }
  bool Get(std::string_view key) const {
    std::shared_lock lock(mu_);
    const auto it = map_.find(key);
    if (it == map_.end()) return false;
    benchmark::DoNotOptimize(it->second.data());
    return true;
  }
  int64_t MemSize() const { return 0; }

 private:
  struct Less {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return CompareKeys(a, b) < 0; }
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, Less> map_;  // guarded by mu_
};

// ---- Put ----

template <class Target>
void BM_Put(benchmark::State& state) {
  const Keys& keys = PutKeys();
  const std::string& value = Value();
  uint64_t allocations = 0;
  int64_t arenaBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto target = std::make_unique<Target>(kPutEntries);
    const int64_t startSize = target->MemSize();
    const uint64_t startAllocations = tHeapAllocations;
    state.ResumeTiming();

    for (uint32_t i = 0; i < keys.size(); ++i) target->Put(keys[i], value);

    state.PauseTiming();
    allocations += tHeapAllocations - startAllocations;
    arenaBytes += target->MemSize() - startSize;
    target.reset();
    state.ResumeTiming();
  }
  const double puts = double(state.iterations()) * kPutEntries;
  state.SetItemsProcessed(int64_t(puts));
  state.counters["allocs_per_put"] = double(allocations) / puts;
  state.counters["arena_bytes_per_entry"] = double(arenaBytes) / puts;
}
BENCHMARK(BM_Put<SkiplistTarget>)
    ->Name("Skiplist/Put")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_Put<MapTarget>)
    ->Name("SharedMutexMap/Put")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// ---- Get while one writer inserts ----

// One run's structure, prefilled, and the writer thread that keeps inserting into it.
template <class Target>
struct ReadRun {
  static inline std::unique_ptr<Target> target;
  static inline std::unique_ptr<Keys> readKeys;
  static inline std::unique_ptr<Keys> writeKeys;
  static inline std::atomic<uint64_t> writerPuts{0};
  static inline std::jthread writer;

  static void Setup(const benchmark::State&) {
    if (!readKeys) {
      readKeys = std::make_unique<Keys>(kReadEntries, 2);
      writeKeys = std::make_unique<Keys>(kMaxWriterPuts, 3);
    }
    target = std::make_unique<Target>(kReadEntries + kMaxWriterPuts);
    for (uint32_t i = 0; i < readKeys->size(); ++i) target->Put((*readKeys)[i], Value());
    writerPuts.store(0);
    writer = std::jthread([](std::stop_token stop) {
      for (uint32_t i = 0; i < writeKeys->size() && !stop.stop_requested(); ++i) {
        target->Put((*writeKeys)[i], Value());
        writerPuts.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  static void Teardown(const benchmark::State&) {
    writer.request_stop();
    writer.join();
    target.reset();
  }
};

template <class Target>
void BM_GetWhileWriting(benchmark::State& state) {
  using Run = ReadRun<Target>;
  const Keys& keys = *Run::readKeys;
  const Target& target = *Run::target;
  uint64_t x = 0x9E3779B97F4A7C15ULL * uint64_t(state.thread_index() + 1);
  const uint64_t startAllocations = tHeapAllocations;
  const uint64_t startPuts = Run::writerPuts.load();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    x ^= x >> 12, x ^= x << 25, x ^= x >> 27;
    if (!target.Get(keys[(x * 0x2545F4914F6CDD1DULL >> 32) % keys.size()])) {
      state.SkipWithError("an existing key was not found");
      break;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_get"] =
      benchmark::Counter(double(tHeapAllocations - startAllocations) / double(state.iterations()),
                         benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) {
    state.counters["writer_puts_per_s"] = double(Run::writerPuts.load() - startPuts) / seconds;
  }
}

void ReaderThreads(benchmark::internal::Benchmark* b) {
  const int most = std::min(8, int(std::max(1u, std::thread::hardware_concurrency())));
  int threads = 1;
  for (; threads < most; threads *= 2) b->Threads(threads);
  b->Threads(most);
}
BENCHMARK(BM_GetWhileWriting<SkiplistTarget>)
    ->Name("Skiplist/GetWhileWriting")
    ->Setup(ReadRun<SkiplistTarget>::Setup)
    ->Teardown(ReadRun<SkiplistTarget>::Teardown)
    ->Iterations(kGetsPerThread)
    ->UseRealTime()
    ->Apply(ReaderThreads);
BENCHMARK(BM_GetWhileWriting<MapTarget>)
    ->Name("SharedMutexMap/GetWhileWriting")
    ->Setup(ReadRun<MapTarget>::Setup)
    ->Teardown(ReadRun<MapTarget>::Teardown)
    ->Iterations(kGetsPerThread)
    ->UseRealTime()
    ->Apply(ReaderThreads);

}  // namespace
}  // namespace ketradb
