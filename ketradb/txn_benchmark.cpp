// Transaction path benchmarks over the in-memory test store:
//   - WaterMark Begin+Done of increasing indices from one thread (the task keeps up);
//   - a read-only transaction: read timestamp, one Get, Discard;
//   - a one-key Update (read timestamp, Set, commit timestamp, queue, wait, done) from 1..4
//     threads at once; each commit waits for the store's worker, so this measures the handoff.
#include <benchmark/benchmark.h>

#include <string>

#include "ketradb/txn.h"
#include "ketradb/txn_run.h"
#include "ketradb/txn_testkit.h"

namespace ketradb {
namespace {

void BM_WaterMarkBeginDone(benchmark::State& state) {
  std::stop_source stop;
  WaterMark mark("bench.Mark");
  mark.Init(stop.get_token());
  uint64_t i = 0;
  for (auto _ : state) {
    ++i;
    mark.Begin(i);
    mark.Done(i);
  }
  (void)mark.WaitForMark(core::Context::Background(), i);
  stop.request_stop();
  mark.Join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WaterMarkBeginDone);

void BM_ViewGet(benchmark::State& state) {
  testkit::TestDB db;
  (void)Update(db.deps, [](Txn& txn) { return txn.Set("key", "value"); });
  for (auto _ : state) {
    Txn txn(db.deps, false);
    auto item = txn.Get("key");
    benchmark::DoNotOptimize(item);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ViewGet);

testkit::TestDB* sharedDB = nullptr;

void BM_UpdateOneKey(benchmark::State& state) {
  // The timed loops of all threads start together after this setup and end together before
  // the teardown below.
  if (state.thread_index() == 0) sharedDB = new testkit::TestDB();
  uint64_t n = 0;
  const std::string prefix = "t" + std::to_string(state.thread_index()) + "-";
  for (auto _ : state) {
    const std::string key = prefix + std::to_string(n++ % 100000);
    core::Error err = Update(sharedDB->deps, [&](Txn& txn) { return txn.Set(key, "value"); });
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete sharedDB;
    sharedDB = nullptr;
  }
}
// A fixed count keeps every version inside the store's 64 MiB skiplist arena.
BENCHMARK(BM_UpdateOneKey)->ThreadRange(1, 4)->Iterations(50000)->UseRealTime();

}  // namespace
}  // namespace ketradb
