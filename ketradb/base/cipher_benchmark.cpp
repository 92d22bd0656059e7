// AES-CTR throughput: one-shot calls (key schedule each time) against a prepared cipher reused with
// a new IV per block, as log files and tables use it.
#include <benchmark/benchmark.h>

#include <vector>

#include "ketradb/base/cipher.h"

namespace ketradb {
namespace {

// The same buffer is source and destination, so each pass works in place and no separate output
// memory is touched. Args give the buffer size first and the key length second: {4096, 32} is 4096
// bytes under AES-256.
void BM_XORBlock(benchmark::State& state) {
  const std::vector<uint8_t> key(static_cast<size_t>(state.range(1)), 7), iv(16, 1);
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)), 3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(XORBlock(buf, buf, key, iv));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_XORBlock)->Args({64, 16})->Args({4096, 16})->Args({4096, 32})->Args({1 << 20, 32});

void BM_CtrCipherReused(benchmark::State& state) {
  const std::vector<uint8_t> key(32, 7);
  std::vector<uint8_t> iv(16, 1);
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)), 3);
  // The key schedule is built once, before the timed loop. A 32-byte key is an accepted length, so
  // the result is used without a check.
  auto cipher = CtrCipher::New(key);
  uint32_t n = 0;
  for (auto _ : state) {
    // Only the low 8 bits of n are kept, so the IVs repeat after 256 passes.
    iv[15] = static_cast<uint8_t>(++n);
    benchmark::DoNotOptimize(cipher->XOR(buf, buf, iv));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CtrCipherReused)->Arg(64)->Arg(4096);

void BM_XORBlockStream(benchmark::State& state) {
  const std::vector<uint8_t> key(32, 7), iv(16, 1);
  const std::vector<uint8_t> src(static_cast<size_t>(state.range(0)), 3);
  size_t total = 0;
  // The sink only adds up lengths, so the time measured is that of the cipher and its chunking.
  const ByteWriter sink = [&](std::span<const uint8_t> chunk) {
    total += chunk.size();
    return core::Error();
  };
  for (auto _ : state) {
    benchmark::DoNotOptimize(XORBlockStream(sink, src, key, iv));
  }
  benchmark::DoNotOptimize(total);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_XORBlockStream)->Arg(1 << 20);

}  // namespace
}  // namespace ketradb
