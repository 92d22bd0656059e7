// Lines per second and heap allocations per line for the logger's common shapes.
//
// Allocations are counted by replacing the global operator new in this binary; the
// "allocs_per_line" counter is measured over the timed loop only (after a warm-up line).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "log/logger.h"

namespace {

std::atomic<uint64_t> g_allocs{0};

void* CountedAlloc(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return CountedAlloc(n); }
void* operator new[](std::size_t n) { return CountedAlloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;

logging::Logger DiscardLogger() {
  return logging::NewWithWriter(std::make_shared<logging::DiscardWriter>(), "service",
                                "orvo-bridge");
}

// Runs `line` once to warm the thread's buffer, then in the timed loop, and reports
// allocations per line.
template <class Fn>
void Measure(benchmark::State& state, Fn line) {
  line();
  uint64_t before = g_allocs.load(std::memory_order_relaxed);
  for (auto _ : state) line();
  uint64_t allocs = g_allocs.load(std::memory_order_relaxed) - before;
  state.counters["allocs_per_line"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}

// The typical driver line: six pairs (strings, an int, a duration, an error, a bool).
void BM_DriverLine(benchmark::State& state) {
  logging::Logger log = DiscardLogger();
  std::string swap_id = "7f3a9c2e4b1d8f6a0c5e3b9d7a1f4c2e";
  core::Error err = core::New("broadcast: eth_sendRawTransaction: nonce too low");
  Measure(state, [&] {
    log.Warn("broadcast failed; will retry", "swap_id", swap_id, "network", "BASE_SEPOLIA",
             "attempt", 3, "elapsed", 1500ms, "err", err, "retry", true);
  });
}
BENCHMARK(BM_DriverLine);

// Floats, unsigned integers, times and a null error.
void BM_NumbersAndTimes(benchmark::State& state) {
  logging::Logger log = DiscardLogger();
  core::Time created = core::Time::FromUnix(1767323045, 0);
  Measure(state, [&] {
    log.Info("quote", "amount", 1234.5678, "fee_rate", 0.003, "ticks", uint64_t{987654321},
             "created_at", created, "err", core::Error(), "ok", false);
  });
}
BENCHMARK(BM_NumbersAndTimes);

// A line with a fixed clock (what tests do) instead of the local time.
void BM_DriverLineFixedClock(benchmark::State& state) {
  logging::Logger log =
      DiscardLogger().WithClock([] { return core::Time::FromUnix(1767323045, 0); });
  Measure(state, [&] {
    log.Info("deposit confirmed", "swap_id", "s-1", "network", "BASE_SEPOLIA", "attempt", 1,
             "elapsed", 2s, "err", core::Error(), "ok", true);
  });
}
BENCHMARK(BM_DriverLineFixedClock);

// A dropped (trace) event: the level check only.
void BM_DroppedEvent(benchmark::State& state) {
  logging::Logger log = DiscardLogger();
  std::string swap_id = "s-1";
  Measure(state, [&] { log.Log(logging::Level::kTrace, "dropped", "swap_id", swap_id, "n", 1); });
}
BENCHMARK(BM_DroppedEvent);

// The same driver line through the real output path (one write(2) per line) to /dev/null,
// from several threads at once.
void BM_DriverLineToDevNull(benchmark::State& state) {
  static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  static logging::Logger log = logging::NewWithWriter(
      std::make_shared<logging::FdWriter>(fd, "/dev/null"), "service", "orvo-bridge");
  core::Error err = core::New("broadcast: nonce too low");
  for (auto _ : state) {
    log.Warn("broadcast failed; will retry", "swap_id", "7f3a9c2e4b1d8f6a", "network",
             "BASE_SEPOLIA", "attempt", 3, "elapsed", 1500ms, "err", err, "retry", true);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DriverLineToDevNull)->Threads(1)->Threads(4);

}  // namespace
