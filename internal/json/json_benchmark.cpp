// Writing and reading the stored swap record, the hottest JSON path of the service (every store
// change writes it; every read parses it).
#include <benchmark/benchmark.h>

#include <string>

#include "internal/json/json.h"
#include "internal/json/test_records.h"

namespace {

// Shared by the swap benchmarks and BM_ParseValue, so that their timings describe the same record.
// Fields not set here, such as Refuel and AppName, keep their defaults.
jsontest::Swap Sample() {
  jsontest::Swap s;
  s.ID = "swap_0f3a5c7e9b1d2f40";
  s.Status = "bridge_transfer_pending_broadcasting";
  s.Amount = 0.25;
  s.SourceNetwork = "ETHEREUM_SEPOLIA";
  s.SourceAsset = "ETH";
  s.DestinationNetwork = "ORVO_TESTNET";
  s.DestinationAsset = "ORVO";
  s.DestinationAddress = "0x52908400098527886E0F7030069857D2E4169EE7";
  s.Sender = "0x8617E340B3D01FA5F11F306F4090FD50E238070D";
  s.UseDepositAddress = true;
  s.ReceiveAmount = 0.2475;
  s.MinReceiveAmount = 0.245025;
  s.ServiceFee = 0.0025;
  s.DepositAddress = "wallet-1234###0xde0B295669a9FD93d5F28D9Ec85E40f4cb697BAe";
  s.ReleaseWalletID = "wallet-9";
  s.ReleaseAddress = "0x1111111111111111111111111111111111111111";
  s.DestRawTx = std::string(220, 'f');
  s.LastError = "broadcast: insufficient funds for gas * price + value";
  // Nine fraction digits and a non-zero offset give the long time form,
  // 2026-01-01T01:00:00.123456789+01:00.
  s.CreatedAt = core::Time::FromUnix(1767225600, 123456789, 3600);
  s.UpdatedAt = core::Time::FromUnix(1767225660, 5, 3600);
  return s;
}

void BM_AppendSwap(benchmark::State& state) {
  const jsontest::Swap s = Sample();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the buffer's capacity, so later iterations time the writing and not the
    // growth of the string.
    out.clear();
    benchmark::DoNotOptimize(json::Append(out, s));
  }
  // `out` still holds the last iteration's text, and every iteration writes the same record, so
  // its size is the bytes per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_AppendSwap);

void BM_UnmarshalSwap(benchmark::State& state) {
  const std::string text = json::Marshal(Sample()).value();
  for (auto _ : state) {
    // A new record each time, so building and destroying its strings is part of the measured cost.
    jsontest::Swap s;
    benchmark::DoNotOptimize(json::Unmarshal(text, &s));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UnmarshalSwap);

void BM_ParseValue(benchmark::State& state) {
  const std::string text = json::Marshal(Sample()).value();
  // Builds the generic Value tree only; no record is filled.
  for (auto _ : state) benchmark::DoNotOptimize(json::Parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseValue);

void BM_AppendStringEscapes(benchmark::State& state) {
  // Mixes plain runs with HTML characters, a three-byte U+2028, a two-byte letter and a newline.
  const std::string text = "plain ascii text <with> some & html \xe2\x80\xa8 and \xc3\xa9 here\n";
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::AppendString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts input bytes, unlike BM_AppendSwap, so text added by escaping does not raise the
  // reported rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AppendStringEscapes);

}  // namespace
