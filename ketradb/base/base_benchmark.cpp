// Hot-path costs of the record encodings: key comparison, value-record decoding, checksums and
// reading log entries.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ketradb/base/bytes.h"
#include "ketradb/base/checksum.h"
#include "ketradb/base/keys.h"
#include "ketradb/base/log_entry.h"
#include "ketradb/base/value_struct.h"

namespace ketradb {
namespace {

// The keys differ only in the timestamp given to KeyWithTs, so the user keys alone cannot settle
// the comparison.
void BM_CompareKeys(benchmark::State& state) {
  const std::string a = KeyWithTs("swaps/0123456789abcdef/status", 5);
  const std::string b = KeyWithTs("swaps/0123456789abcdef/status", 3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(CompareKeys(a, b));
  }
}
BENCHMARK(BM_CompareKeys);

// Encoding happens once, outside the timed loop, and `out` is reused. Observing the decoded Value
// pointer as well as the result keeps the compiler from dropping the work that sets it.
void BM_ValueStructDecode(benchmark::State& state) {
  std::string value(size_t(state.range(0)), 'v');
  const ValueStruct vs{.Meta = 0, .ExpiresAt = 1700000000, .Value = value};
  std::vector<uint8_t> enc(vs.EncodedSize());
  vs.Encode(enc.data());
  ValueStruct out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(out.Decode(enc));
    benchmark::DoNotOptimize(out.Value.data());
  }
}
BENCHMARK(BM_ValueStructDecode)->Arg(16)->Arg(1024);

void BM_CRC32C(benchmark::State& state) {
  std::vector<uint8_t> data(size_t(state.range(0)), 0xAB);
  for (auto _ : state) benchmark::DoNotOptimize(CRC32C(data));
  // Iterations times input size lets the library report bytes per second, which makes the 64-byte
  // and 4096-byte runs comparable.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CRC32C)->Arg(64)->Arg(4096);

void BM_XXH64(benchmark::State& state) {
  std::vector<uint8_t> data(size_t(state.range(0)), 0xAB);
  for (auto _ : state) benchmark::DoNotOptimize(XXH64Of(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_XXH64)->Arg(64)->Arg(4096);

// Replaying a log of entries with `range(0)`-byte values, without and with encryption.
void ReadLog(benchmark::State& state, bool encrypted) {
  const std::array<uint8_t, kBaseIVSize> base_iv{};
  // Stays default-constructed in the unencrypted run. The encoder and the reader must be given the
  // same cipher, or the reader could not make sense of the entries.
  KVCipher cipher;
  if (encrypted) cipher = *NewLogCipher(std::vector<uint8_t>(16, 7), base_iv);
  // Twenty bytes stand before the first entry, so its offset is 20. The read loop starts at the
  // same number, and the two must change together.
  std::string buf(20, '\0');
  const std::string value(size_t(state.range(0)), 'v');
  // Each entry is encoded with the buffer length before its append as its offset. The read loop
  // arrives at that same offset by adding up Len().
  for (int i = 0; i < 1000; ++i) {
    (void)EncodeLogEntry(&buf, KeyWithTs("key-" + std::to_string(i), uint64_t(i) + 1), value, 0, 0,
                         0, uint32_t(buf.size()), cipher);
  }
  // The last Read of each pass lands just past entry 1000. These zero bytes leave a full header's
  // room there, and that Read has to come back empty for the loop to end.
  buf.append(kMaxHeaderSize, '\0');
  LogEntryReader reader(AsBytes(buf), cipher);
  for (auto _ : state) {
    uint32_t off = 20;
    for (auto e = reader.Read(off); e; e = reader.Read(off)) off += e->Len();
    benchmark::DoNotOptimize(off);
  }
  // Must match the number of entries written above. The byte count below also takes in the 20
  // leading bytes and the zero tail.
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
void BM_ReadLog(benchmark::State& state) { ReadLog(state, false); }
void BM_ReadLogEncrypted(benchmark::State& state) { ReadLog(state, true); }
BENCHMARK(BM_ReadLog)->Arg(32)->Arg(1024);
BENCHMARK(BM_ReadLogEncrypted)->Arg(32)->Arg(1024);

// Writing one entry with a `range(0)`-byte value into a log file's mapping at its append offset,
// without (range(1) 0) and with (1) encryption. The string path encodes into a reused buffer
// and copies that into the mapping (as a writer without the in-place encoder must).
struct EncodeFixture {
  explicit EncodeFixture(const benchmark::State& state)
      : value(size_t(state.range(0)), 'v'), key(KeyWithTs("swaps/0123456789abcdef/status", 7)) {
    if (state.range(1) != 0) {
      const std::array<uint8_t, kBaseIVSize> base_iv{};
      cipher = *NewLogCipher(std::vector<uint8_t>(32, 7), base_iv);
    }
    // The 64 spare bytes are for what the encoding adds around key and value. The string path
    // copies with an unchecked memcpy, so the mapping must hold the whole encoded entry.
    mapping.resize(value.size() + key.size() + 64);
  }
  std::string value, key;
  KVCipher cipher;
  std::vector<uint8_t> mapping;
  // Only passed to the encoders as the entry's offset; the bytes themselves go to the start of
  // `mapping`.
  static constexpr uint32_t kOffset = 20;
};

void BM_EncodeLogEntryViaString(benchmark::State& state) {
  EncodeFixture f(state);
  std::string buf;
  for (auto _ : state) {
    // Clearing keeps the capacity, so after the first pass the loop measures encoding and copying
    // rather than buffer growth.
    buf.clear();
    auto n = EncodeLogEntry(&buf, f.key, f.value, 0x40, 0, 1700000000, f.kOffset, f.cipher);
    std::memcpy(f.mapping.data(), buf.data(), *n);
    benchmark::DoNotOptimize(f.mapping.data());
  }
  // Counts value bytes only, as the in-place benchmark does, so the two throughputs compare
  // directly.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.value.size()));
}
// Three value sizes times two cipher settings give six runs.
BENCHMARK(BM_EncodeLogEntryViaString)->ArgsProduct({{32, 1024, 1 << 20}, {0, 1}});

void BM_EncodeLogEntryIntoMapping(benchmark::State& state) {
  EncodeFixture f(state);
  for (auto _ : state) {
    auto n = EncodeLogEntryTo(f.mapping, f.key, f.value, 0x40, 0, 1700000000, f.kOffset, f.cipher);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(f.mapping.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.value.size()));
}
BENCHMARK(BM_EncodeLogEntryIntoMapping)->ArgsProduct({{32, 1024, 1 << 20}, {0, 1}});

}  // namespace
}  // namespace ketradb
