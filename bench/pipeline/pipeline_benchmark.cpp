// The swap pipeline's drivers, one tick at a time, over a fresh in-memory store per iteration
// (setup and checks untimed). Each run reports, per swap of the tick:
//   ns_per_swap         the whole tick divided by the swaps it moved
//   fake_ns_per_swap    the share spent inside the in-process fakes
//   driver_us_per_swap  the driver's own cost (the difference; target: at most 50 µs)
//   swaps_per_s / driver_swaps_per_s   the same as rates
// and the fit of one tick's time against N (the swaps in the listed status).
//
//   BM_Stage<stage>/N   one stage's tick over N swaps of its status
//   BM_Pipeline/N       user_deposit_pending -> completed: the three ticks in a row, per stage
//   BM_RefundStage/N    the refund tick: balance read, refund signed and sent, swap patched
//   BM_RefundStageHTTP/N   the same with the balance read by eth_getBalance over loopback HTTP
//                       from the fake upstreams (the round trip counts as the driver's cost)
//   BM_BalanceFetch     that balance query alone (one loopback HTTP round trip)
//   BM_IdleRound/N      one tick of each of the four drivers over a store of N completed swaps
//   BM_SlowUpstream<stage>/C   one stage's tick over 1,000 swaps with every upstream answering
//                       after 20 ms, the drivers working on C swaps at once (1 and the default
//                       16); tick_s is the tick's wall time. One sender pays every swap here, so
//                       the broadcast stage sends them one after another whatever C (nonce
//                       order); BM_SlowUpstreamBroadcast16Senders spreads them over 16 senders
//
// Build: cmake -S . -B build-x -G Ninja -DCMAKE_BUILD_TYPE=Release &&
//        cmake --build build-x --target pipeline_benchmark
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/pipeline/pipeline_fixture.h"
#include "bench/pipeline/upstream_fakes.h"
#include "core/context.h"
#include "internal/depositcheck/client.h"
#include "service/drivers/refund_balance.h"

namespace pipebench {
namespace {

// The fake upstreams and one HTTP client for the whole process (kept-alive connections).
struct Upstreams {
  std::unique_ptr<UpstreamFakes> fakes;
  std::shared_ptr<const httpc::Client> client;
  BalanceSource Source() const { return {client, fakes->URL() + "/rpc"}; }
};

const Upstreams& SharedUpstreams() {
  static const Upstreams* u = [] {
    auto started = UpstreamFakes::Start("127.0.0.1:0", true);
    if (!started) core::Fatal(started.error().Message());
    return new Upstreams{
        std::move(*started),
        std::make_shared<const httpc::Client>(std::chrono::nanoseconds(std::chrono::seconds(8)))};
  }();
  return *u;
}

struct Totals {
  int64_t wall_ns = 0;
  int64_t fake_ns = 0;
  int64_t swaps = 0;
  void Add(const TickCost& c, int n) {
    wall_ns += c.wall_ns;
    fake_ns += c.fake_ns;
    swaps += n;
  }
};

// The per-swap counters of `t`, keys prefixed with `prefix`.
void Report(benchmark::State& state, const Totals& t, const std::string& prefix = "") {
  if (t.swaps == 0) return;
  const double swaps = static_cast<double>(t.swaps);
  const double driver_ns = static_cast<double>(t.wall_ns - t.fake_ns);
  state.counters[prefix + "ns_per_swap"] = static_cast<double>(t.wall_ns) / swaps;
  state.counters[prefix + "fake_ns_per_swap"] = static_cast<double>(t.fake_ns) / swaps;
  state.counters[prefix + "driver_us_per_swap"] = driver_ns / swaps / 1e3;
  state.counters[prefix + "swaps_per_s"] = swaps / (static_cast<double>(t.wall_ns) / 1e9);
  state.counters[prefix + "driver_swaps_per_s"] = swaps / (driver_ns / 1e9);
}

// Times one tick of `stage` over `n` swaps per iteration, each on a fresh fixture.
Totals TimeTicks(benchmark::State& state, Stage stage, int n, const BalanceSource& source,
                 const Tuning& tuning) {
  Totals t;
  for (auto _ : state) {
    state.PauseTiming();
    auto p = std::make_unique<Pipeline>(n, source, tuning);
    if (!p->PrepareFor(stage)) {
      state.SkipWithError("setup did not bring every swap into the stage's status");
      break;
    }
    state.ResumeTiming();
    const TickCost c = p->Tick(stage);
    state.PauseTiming();
    if (p->Count(TargetStatus(stage)) != static_cast<size_t>(n)) {
      state.SkipWithError("the tick did not move every swap");
      break;
    }
    t.Add(c, n);
    p.reset();
    state.ResumeTiming();
  }
  return t;
}

// `balances_over_http`: the refund driver reads balances from the fake upstreams over loopback
// HTTP (otherwise from the in-process fake).
void RunStage(benchmark::State& state, Stage stage, bool balances_over_http = false) {
  const int n = static_cast<int>(state.range(0));
  const BalanceSource source = balances_over_http ? SharedUpstreams().Source() : BalanceSource{};
  Report(state, TimeTicks(state, stage, n, source, Tuning{}));
  state.SetComplexityN(n);
}

// One stage's tick over 1,000 swaps whose every upstream call answers after 20 ms, with the
// drivers working on state.range(0) swaps at once (1: one after another; 16: the default).
// `senders`: release addresses paying the swaps in turn.
void RunSlowStage(benchmark::State& state, Stage stage, uint64_t senders = 1) {
  constexpr int kSwaps = 1000;
  const Tuning tuning{.concurrency = static_cast<size_t>(state.range(0)),
                      .upstream_delay = std::chrono::milliseconds(20),
                      .senders = senders};
  const Totals t = TimeTicks(state, stage, kSwaps, BalanceSource{}, tuning);
  if (t.swaps == 0) return;
  state.counters["tick_s"] =
      static_cast<double>(t.wall_ns) / 1e9 / (static_cast<double>(t.swaps) / kSwaps);
  state.counters["swaps_per_s"] =
      static_cast<double>(t.swaps) / (static_cast<double>(t.wall_ns) / 1e9);
}

void BM_StageDeposit(benchmark::State& state) { RunStage(state, Stage::kDeposit); }
void BM_StageSigning(benchmark::State& state) { RunStage(state, Stage::kSigning); }
void BM_StageBroadcast(benchmark::State& state) { RunStage(state, Stage::kBroadcast); }
void BM_StageRefundScan(benchmark::State& state) { RunStage(state, Stage::kRefundScan); }
void BM_RefundStage(benchmark::State& state) { RunStage(state, Stage::kRefund); }
void BM_RefundStageHTTP(benchmark::State& state) { RunStage(state, Stage::kRefund, true); }

void BM_SlowUpstreamDeposit(benchmark::State& state) { RunSlowStage(state, Stage::kDeposit); }
void BM_SlowUpstreamSigning(benchmark::State& state) { RunSlowStage(state, Stage::kSigning); }
void BM_SlowUpstreamBroadcast(benchmark::State& state) { RunSlowStage(state, Stage::kBroadcast); }
void BM_SlowUpstreamBroadcast16Senders(benchmark::State& state) {
  RunSlowStage(state, Stage::kBroadcast, 16);
}

void BM_Pipeline(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  constexpr Stage kStages[] = {Stage::kDeposit, Stage::kSigning, Stage::kBroadcast};
  constexpr const char* kNames[] = {"deposit_", "signing_", "broadcast_"};
  Totals per_stage[3];
  Totals all;
  for (auto _ : state) {
    state.PauseTiming();
    auto p = std::make_unique<Pipeline>(n, BalanceSource{});
    for (int i = 0; i < 3; ++i) {
      state.ResumeTiming();
      const TickCost c = p->Tick(kStages[i]);
      state.PauseTiming();
      per_stage[i].Add(c, n);
      all.Add(c, n);
    }
    if (p->Count(bridge::SwapStatus::kCompleted) != static_cast<size_t>(n)) {
      state.SkipWithError("not every swap completed");
      break;
    }
    p.reset();
    state.ResumeTiming();
  }
  for (int i = 0; i < 3; ++i) Report(state, per_stage[i], kNames[i]);
  // All three stages: the cost of bringing one swap from deposit to completion.
  if (all.swaps > 0) {
    state.counters["all_driver_us_per_swap"] =
        static_cast<double>(all.wall_ns - all.fake_ns) / static_cast<double>(all.swaps / 3) / 1e3;
  }
}

void BM_BalanceFetch(benchmark::State& state) {
  const Upstreams& u = SharedUpstreams();
  const bridge::BalanceQuery q(u.client, {{"ETHEREUM_SEPOLIA", u.fakes->URL() + "/rpc"}},
                               depositcheck::DefaultEndpoints());
  const core::Context ctx = core::Context::Background();
  for (auto _ : state) {
    auto b = q.Fetch(ctx, "ETHEREUM_SEPOLIA", "0x00000000000000000000000000000000000de000");
    if (!b) {
      state.SkipWithError(b.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(b);
  }
}

// A store of N completed swaps: every driver's tick lists nothing, yet the store scans them all.
void BM_IdleRound(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto p = std::make_unique<Pipeline>(n, BalanceSource{});
  for (Stage s : {Stage::kDeposit, Stage::kSigning, Stage::kBroadcast}) (void)p->Tick(s);
  if (p->Count(bridge::SwapStatus::kCompleted) != static_cast<size_t>(n)) {
    state.SkipWithError("setup did not complete every swap");
    return;
  }
  int64_t wall_ns = 0;
  int64_t ticks = 0;
  for (auto _ : state) {
    for (Stage s : {Stage::kDeposit, Stage::kSigning, Stage::kBroadcast, Stage::kRefundScan}) {
      wall_ns += p->Tick(s).wall_ns;
      ++ticks;
    }
  }
  if (ticks > 0) {
    state.counters["us_per_driver_tick"] =
        static_cast<double>(wall_ns) / static_cast<double>(ticks) / 1e3;
  }
  state.SetComplexityN(n);
}

void StageArgs(benchmark::internal::Benchmark* b) {
  b->Arg(100)
      ->Arg(1000)
      ->Arg(10000)
      ->Complexity(benchmark::oAuto)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_StageDeposit)->Apply(StageArgs);
BENCHMARK(BM_StageSigning)->Apply(StageArgs);
BENCHMARK(BM_StageBroadcast)->Apply(StageArgs);
BENCHMARK(BM_StageRefundScan)->Apply(StageArgs);
// Each run takes seconds: one iteration each, wall time.
BENCHMARK(BM_SlowUpstreamDeposit)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SlowUpstreamSigning)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SlowUpstreamBroadcast)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SlowUpstreamBroadcast16Senders)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Pipeline)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefundStage)->Apply(StageArgs);
BENCHMARK(BM_RefundStageHTTP)->Apply(StageArgs);
BENCHMARK(BM_BalanceFetch)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleRound)->Apply(StageArgs);

}  // namespace
}  // namespace pipebench

BENCHMARK_MAIN();
