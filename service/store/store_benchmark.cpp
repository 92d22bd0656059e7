// Swap creation through each store from many threads at once: the in-memory store, the
// engine-backed store (every commit synced), and, when built with RocksDB, the same three keys
// per swap written to RocksDB as one synced batch (the durable-write rate to beat), and the
// PostgreSQL store on a throw-away local server that syncs its commits (one connection per
// thread; BRIDGE_BENCH_DATABASE_URL names another server instead).
//
//   build/release/service/store/store_benchmark --benchmark_filter=Create
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "internal/json/json.h"
#include "ketradb/db.h"
#include "service/store/ketra_store.h"
#include "service/store/pg_store.h"
#include "service/store/swap_store.h"
#include "testing/pg_server.h"
#include "testing/temp_dir.h"

#ifdef STORE_BENCH_ROCKSDB
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#endif

namespace bridge {
namespace {

// A record of the size the API creates (about 400 bytes of JSON).
Swap Sample() {
  Swap s;
  s.Amount = 1.25;
  s.SourceNetwork = "ETHEREUM_SEPOLIA";
  s.SourceAsset = "ETH";
  s.DestinationNetwork = "BASE_SEPOLIA";
  s.DestinationAsset = "ETH";
  s.DestinationAddress = "0x00000000000000000000000000000000000000d1";
  s.ReceiveAmount = 1.2;
  s.MinReceiveAmount = 1.19;
  s.ServiceFee = 0.003;
  s.AppName = "bench";
  return s;
}

// A store with the directory it lives in.
struct Bench {
  std::unique_ptr<testkit::TempDir> dir;
  std::unique_ptr<SwapStore> store;
};

// Every thread of a run creates swaps in one store, which thread 0 makes before the first
// iteration and releases after the last (the loop's start and end wait for every thread).
template <class Make>
void RunCreates(benchmark::State& state, Make make) {
  static Bench bench;
  if (state.thread_index() == 0) bench = make();
  const core::Context ctx;
  for (auto _ : state) {
    Swap s = Sample();
    if (core::Error err = bench.store->Create(ctx, &s)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    bench.store.reset();  // closed before its directory goes
    bench.dir.reset();
  }
}

void BM_CreateInMemory(benchmark::State& state) {
  RunCreates(state, [] { return Bench{nullptr, std::make_unique<InMemoryStore>()}; });
}

// SyncWrites on, as the service runs it. "conflicts": the transactions repeated after a write
// conflict, per run (creators of distinct ids should meet none).
void BM_CreateKetra(benchmark::State& state) {
  static std::atomic<int64_t> conflicts{0};
  if (state.thread_index() == 0) conflicts = 0;
  RunCreates(state, [] {
    auto dir = std::make_unique<testkit::TempDir>("store-bench");
    auto wait = [](const core::Context& ctx, std::chrono::milliseconds d) {
      conflicts.fetch_add(1, std::memory_order_relaxed);
      return WaitOrEnd(ctx, d);
    };
    auto store = NewKetraStore(dir->path(), {.retry_wait = wait}).value();
    return Bench{std::move(dir), std::move(store)};
  });
  if (state.thread_index() == 0) state.counters["conflicts"] = double(conflicts.load());
}

// Each run on a fresh database of one durable server (fsync and synchronous commits on, as a
// production server runs), started at the first run.
void BM_CreatePg(benchmark::State& state) {
  RunCreates(state, [&state] {
    static std::unique_ptr<testkit::PgServer> server;  // stopped at exit
    const char* env = std::getenv("BRIDGE_BENCH_DATABASE_URL");
    std::string url = env != nullptr ? env : "";
    if (url.empty()) {
      if (!server) server = std::make_unique<testkit::PgServer>(/*use_environment=*/false, true);
      std::string why;
      url = server->ok() ? server->NewDatabase(&why) : "";
      if (url.empty()) {
        state.SkipWithError(("no PostgreSQL server: " + server->error() + why).c_str());
        return Bench{nullptr, std::make_unique<InMemoryStore>()};
      }
    }
    auto store = OpenPgStore(core::Context(), {.url = url, .pool_size = state.threads()});
    if (!store) {
      state.SkipWithError(store.error().Message().c_str());
      return Bench{nullptr, std::make_unique<InMemoryStore>()};
    }
    return Bench{nullptr, std::move(*store)};
  });
}

// The engine alone, synced, with the three keys of a swap per transaction and no read: what the
// store adds on top of the engine is the difference to BM_CreateKetra.
void BM_EngineThreeKeysSynced(benchmark::State& state) {
  static std::unique_ptr<testkit::TempDir> dir;
  static std::unique_ptr<ketradb::DB> db;
  if (state.thread_index() == 0) {
    dir = std::make_unique<testkit::TempDir>("store-bench-engine");
    db = ketradb::DB::Open(
             ketradb::DefaultOptions(dir->path()).WithLogger(nullptr).WithSyncWrites(true))
             .value();
  }
  const std::string value = json::Marshal(Sample()).value();
  uint64_t n = 0;
  for (auto _ : state) {
    const std::string id =
        "swap_" + std::to_string(state.thread_index()) + "_" + std::to_string(n++);
    core::Error err = db->Update([&](ketradb::Txn& txn) -> core::Error {
      if (core::Error e = txn.Set("swap:" + id, value)) return e;
      if (core::Error e = txn.Set("idx:status:user_deposit_pending:" + id, "")) return e;
      return txn.Set("idx:src:ETHEREUM_SEPOLIA:" + id, "");
    });
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    (void)db->Close();
    db.reset();
    dir.reset();
  }
}
BENCHMARK(BM_EngineThreeKeysSynced)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

#ifdef STORE_BENCH_ROCKSDB
void BM_CreateRocksDBSynced(benchmark::State& state) {
  static std::unique_ptr<testkit::TempDir> dir;
  static rocksdb::DB* db = nullptr;
  if (state.thread_index() == 0) {
    dir = std::make_unique<testkit::TempDir>("store-bench-rocksdb");
    rocksdb::Options o;
    o.create_if_missing = true;
    o.IncreaseParallelism(4);
    if (!rocksdb::DB::Open(o, dir->path(), &db).ok()) state.SkipWithError("rocksdb open");
  }
  rocksdb::WriteOptions w;
  w.sync = true;
  const std::string value = json::Marshal(Sample()).value();
  uint64_t n = 0;
  for (auto _ : state) {
    const std::string id =
        "swap_" + std::to_string(state.thread_index()) + "_" + std::to_string(n++);
    rocksdb::WriteBatch batch;
    batch.Put("swap:" + id, value);
    batch.Put("idx:status:user_deposit_pending:" + id, "");
    batch.Put("idx:src:ETHEREUM_SEPOLIA:" + id, "");
    if (!db->Write(w, &batch).ok()) {
      state.SkipWithError("rocksdb write");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete db;
    db = nullptr;
    dir.reset();
  }
}
BENCHMARK(BM_CreateRocksDBSynced)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
#endif

BENCHMARK(BM_CreateInMemory)->Threads(1)->Threads(64)->UseRealTime();
BENCHMARK(BM_CreateKetra)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_CreatePg)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

}  // namespace
}  // namespace bridge
