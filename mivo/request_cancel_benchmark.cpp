// What a request's cancellation costs the server per request: the reset at dispatch and the
// cancel at the end, for a handler that never asks for its context (the /health path) and for
// one that does.
#include <benchmark/benchmark.h>

#include "mivo/request_cancel.h"

namespace {

void BM_RequestCancelUnused(benchmark::State& state) {
  mivo::RequestCancel rc;
  for (auto _ : state) {
    rc.Reset();
    rc.Cancel();
  }
}
BENCHMARK(BM_RequestCancelUnused);

void BM_RequestCancelContextAsked(benchmark::State& state) {
  mivo::RequestCancel rc;
  for (auto _ : state) {
    rc.Reset();
    benchmark::DoNotOptimize(rc.Context());
    rc.Cancel();
  }
}
BENCHMARK(BM_RequestCancelContextAsked);

}  // namespace
