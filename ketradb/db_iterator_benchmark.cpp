// Iterator benchmarks over a database on disk (200k keys of 16 bytes, written once and closed,
// so that they are read from tables; the block cache holds them after the first pass):
//   - a full forward or reverse scan, with and without value prefetch, 100-byte inline values
//     (arg 0) or 1 KiB values in the value log (arg 1);
//   - a Seek to a random key followed by ten Next calls (arg: values as above).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "ketradb/db.h"

namespace ketradb {
namespace {

constexpr int kKeys = 200000;

std::string KeyOf(int i) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "key%013d", i);
  return buf;
}

// A temporary directory removed at exit.
struct ScratchDir {
  ScratchDir() {
    char tmpl[] = "/tmp/ketradb-iterator-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// One database per value size, built on first use and kept for the process.
DB& Database(bool largeValues) {
  static ScratchDir dirs[2];
  static std::unique_ptr<DB> dbs[2];
  const int i = largeValues ? 1 : 0;
  if (dbs[i]) return *dbs[i];
  Options o = DefaultOptions(dirs[i].path + "/db").WithLogger(nullptr);
  o.ValueThreshold = 512;
  {
    auto db = DB::Open(o);
    if (!db) std::abort();
    const std::string value(largeValues ? 1024 : 100, 'v');
    for (int done = 0; done < kKeys;) {
      core::Error err = (*db)->Update([&](Txn& txn) -> core::Error {
        for (int n = 0; n < 1000; ++n, ++done) {
          if (auto e = txn.Set(KeyOf(done), value)) return e;
        }
        return core::Error();
      });
      if (err) std::abort();
    }
    if ((*db)->Close()) std::abort();
  }
  auto db = DB::Open(o);
  if (!db) std::abort();
  dbs[i] = std::move(*db);
  return *dbs[i];
}

void BM_IteratorScan(benchmark::State& state) {
  DB& db = Database(state.range(0) != 0);
  IteratorOptions o;
  o.Reverse = state.range(1) != 0;
  o.PrefetchValues = state.range(2) != 0;
  int64_t items = 0, bytes = 0;
  for (auto _ : state) {
    core::Error err = db.View([&](Txn& txn) -> core::Error {
      auto it = txn.NewIterator(o);
      for (it->Rewind(); it->Valid(); it->Next()) {
        core::Error e = it->Item().Value([&](std::string_view v) {
          bytes += int64_t(v.size());
          return core::Error();
        });
        if (e) return e;
        ++items;
      }
      it->Close();
      return core::Error();
    });
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.SetItemsProcessed(items);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_IteratorScan)
    ->ArgNames({"large", "reverse", "prefetch"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_IteratorSeekNext10(benchmark::State& state) {
  DB& db = Database(state.range(0) != 0);
  std::mt19937 rng(1);
  auto txn = db.NewTransaction(false);
  IteratorOptions o;
  o.PrefetchSize = 10;
  auto it = txn->NewIterator(o);
  for (auto _ : state) {
    it->Seek(KeyOf(int(rng() % kKeys)));
    for (int n = 0; n < 10 && it->Valid(); ++n) {
      benchmark::DoNotOptimize(it->Item().Version());
      it->Next();
    }
  }
  it->Close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IteratorSeekNext10)->ArgNames({"large"})->Arg(0)->Arg(1);

}  // namespace
}  // namespace ketradb
