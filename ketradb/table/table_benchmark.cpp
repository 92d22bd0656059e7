// Table file benchmarks: building a 64 MiB table from sorted 16-byte keys with 100-byte values
// (without compression and with Snappy), point lookups through the block cache (every block
// cached, and no cache at all) and a full scan; beside each, the same on a RocksDB SST file
// (SstFileWriter / SstFileReader) when the benchmark is built with RocksDB.
//
// Both sides use 4 KiB blocks, a bloom filter of about 1% and the same keys and values; building
// includes writing the file and flushing it to disk. Lookups seek a reused iterator to the key
// (RocksDB's SstFileReader has no point lookup of its own) and compare the key found.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ketradb/base/keys.h"
#include "ketradb/table/builder.h"
#include "ketradb/table/filename.h"
#include "ketradb/table/iterator.h"
#include "ketradb/table/table.h"

#ifdef KETRADB_BENCH_ROCKSDB
#include <rocksdb/cache.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_reader.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/table.h>
#endif

namespace {

namespace kt = ketradb::table;
using ketradb::options::CompressionType;

constexpr size_t kTableBytes = size_t{64} << 20;
constexpr size_t kKeyLen = 16, kValueLen = 100;
// 67108864 / 116 = 578524 entries. Only keys and values are counted, so the file itself does not
// come to exactly 64 MiB.
constexpr size_t kEntries = kTableBytes / (kKeyLen + kValueLen);

// Zero padding makes byte order match numeric order, so rising `i` gives the sorted keys a table
// needs: 3 becomes "0000000000000021". The buffer has one extra byte for the terminator that
// snprintf writes.
std::string UserKey(size_t i) {
  char buf[kKeyLen + 1];
  std::snprintf(buf, sizeof(buf), "%016zu", i * 7);
  return std::string(buf, kKeyLen);
}

// Values about half compressible, different per entry.
std::string Value(size_t i) {
  // Seeded with the index, so a given entry has the same bytes in every run and for both engines.
  // The first 50 bytes are random letters and the other 50 stay 'x'.
  std::mt19937 rng{uint32_t(i)};
  std::string v(kValueLen, 'x');
  for (size_t j = 0; j < kValueLen / 2; ++j) v[j] = char('a' + rng() % 26);
  return v;
}

// Built once and reused in turn, entry 1024 taking value 0 again, so random generation stays out
// of nearly all the timed work. Repeats lie over 100 KB apart, too far to share a 4 KiB block and
// flatter the compression.
const std::vector<std::string>& Values() {
  static const std::vector<std::string> values = [] {
    std::vector<std::string> v;
    for (size_t i = 0; i < 1024; ++i) v.push_back(Value(i));
    return v;
  }();
  return values;
}

std::string BenchDir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ktable-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, which is why it gets the
    // string's own mutable buffer.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(BenchDir()); });
    return tmpl;
  }();
  return dir;
}

kt::Options OurOptions(CompressionType c) {
  // One pool for all calls, so that arenas can be reused from one build to the next.
  static auto pool = std::make_shared<kt::AllocatorPool>(2);
  kt::Options o;
  // Keeps the metric counters out of the measured time. No block cache is set here; a caller that
  // wants one adds it.
  o.MetricsEnabled = false;
  o.BlockSize = 4096;
  o.BloomFalsePositive = 0.01;
  o.TableSize = kTableBytes;
  o.Compression = c;
  o.AllocPool = pool;
  return o;
}

// Returns a table with one reference, which the caller has to drop. Making the keys is part of the
// measured build, as it is in BuildRocks.
kt::Table* BuildOurs(CompressionType c, uint64_t id, const kt::Options& o) {
  kt::Builder b(o);
  const auto& values = Values();
  ketradb::ValueStruct v;
  std::string key;
  for (size_t i = 0; i < kEntries; ++i) {
    // Every key gets version 1, and BM_PointLookup has to build its targets with the same version.
    key = ketradb::KeyWithTs(UserKey(i), 1);
    v.Value = values[i % values.size()];
    b.Add(key, v, 0);
  }
  // Create finishes the builder but does not close it, so Close follows on success and failure
  // alike.
  auto t = kt::Table::Create(kt::NewFilename(id, BenchDir()), b);
  b.Close();
  if (!t) {
    std::fprintf(stderr, "create: %s\n", t.error().Message().c_str());
    std::abort();
  }
  (void)c;
  return *t;
}

void BM_BuildTable(benchmark::State& state) {
  const auto c = CompressionType(state.range(0));
  const kt::Options o = OurOptions(c);
  uint64_t id = 1000;
  for (auto _ : state) {
    // A fresh id gives each iteration a new path, because creation fails on an existing file.
    // Starting above 1000 keeps clear of id 1, which SharedTable uses.
    kt::Table* t = BuildOurs(c, ++id, o);
    // Deleting the file is not part of building, so it is left out of the time.
    state.PauseTiming();
    (void)t->DecrRef();  // deletes the file
    state.ResumeTiming();
  }
  // Counts the user's keys and values rather than bytes on disk, so the rates with and without
  // compression can be compared.
  state.SetBytesProcessed(int64_t(state.iterations() * kEntries * (kKeyLen + kValueLen)));
  state.SetLabel(c == CompressionType::kSnappy ? "ketradb snappy" : "ketradb none");
}
// Real time is used because waiting for the disk flush takes no CPU time and would otherwise go
// uncounted.
BENCHMARK(BM_BuildTable)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

// One 64 MiB Snappy table shared by the read benchmarks.
kt::Table* SharedTable(bool withCache) {
  // Must be initialized before `uncached`, which opens the file this one writes. Both are set up
  // on the first call, whichever is asked for, and their references are never dropped, so the file
  // stays.
  static kt::Table* cached = [] {
    kt::Options o = OurOptions(CompressionType::kSnappy);
    // 256 MiB is four times the table's 64 MiB of entries, leaving room for every block to stay
    // cached.
    o.BlockCache = std::make_shared<kt::BlockCache>(kt::BlockCache::Options{.MaxCost = 256 << 20});
    return BuildOurs(CompressionType::kSnappy, 1, o);
  }();
  static kt::Table* uncached = [] {
    // The same file opened again without a block cache.
    kt::Options o = OurOptions(CompressionType::kSnappy);
    auto f = kt::MmapFile::Open(kt::NewFilename(1, BenchDir()), false);
    auto t = kt::Table::Open(std::move(*f), o);
    return *t;
  }();
  return withCache ? cached : uncached;
}

void BM_PointLookup(benchmark::State& state) {
  const bool withCache = state.range(0) == 1;
  kt::Table* t = SharedTable(withCache);
  auto it = t->NewIterator(0);
  if (withCache) {
    // Option bits 0 allow insertion, so this untimed pass leaves the blocks in the cache and the
    // timed seeks measure hits.
    for (it->Rewind(); it->Valid(); it->Next()) {  // warm every block into the cache
    }
  }
  // The fixed seed gives the same key sequence here and in BM_RocksPointLookup.
  std::mt19937_64 rng(42);
  std::string target;
  size_t found = 0;
  for (auto _ : state) {
    // The modulo keeps the number inside the table, so each key exists and `found` must end equal
    // to the iteration count.
    const std::string user = UserKey(rng() % kEntries);
    target = ketradb::KeyWithTs(user, 1);
    it->Seek(target);
    // A seek may stop on a later key when the target is absent, so being valid is not enough;
    // ParseKey strips the version before the comparison.
    found += it->Valid() && ketradb::ParseKey(it->Key()) == user;
  }
  if (int64_t(found) != state.iterations()) state.SkipWithError("a present key was not found");
  (void)it->Close();
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetLabel(withCache ? "ketradb cache hit" : "ketradb no cache");
}
BENCHMARK(BM_PointLookup)->Arg(1)->Arg(0);

void BM_Scan(benchmark::State& state) {
  kt::Table* t = SharedTable(true);
  size_t n = 0;
  for (auto _ : state) {
    // NOCACHE stops insertions, but Table::block still looks in the cache first, so blocks left by
    // an earlier benchmark are served from there.
    auto it = t->NewIterator(kt::NOCACHE);
    size_t bytes = 0;
    for (it->Rewind(); it->Valid(); it->Next()) {
      bytes += it->Key().size() + it->Value().Value.size();
      ++n;
    }
    // Keeps the compiler from dropping the reads whose only result is this sum.
    benchmark::DoNotOptimize(bytes);
    (void)it->Close();
  }
  state.SetItemsProcessed(int64_t(n));
  state.SetLabel("ketradb");
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond);

#ifdef KETRADB_BENCH_ROCKSDB

rocksdb::Options RocksOptions(rocksdb::CompressionType c, size_t cacheBytes) {
  rocksdb::Options o;
  o.compression = c;
  rocksdb::BlockBasedTableOptions bbto;
  bbto.block_size = 4096;
  // Ten bits per key gives a false positive rate of about 1%, in line with the 0.01 in OurOptions.
  bbto.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  if (cacheBytes == 0) {
    // Has to be said explicitly: leaving block_cache null makes RocksDB create a default cache.
    bbto.no_block_cache = true;
  } else {
    bbto.block_cache = rocksdb::NewLRUCache(cacheBytes);
  }
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(bbto));
  return o;
}

// SstFileWriter accepts keys in strictly ascending order only, which UserKey provides. Any failure
// aborts, so a partial file is never measured.
void BuildRocks(const std::string& path, const rocksdb::Options& o) {
  rocksdb::SstFileWriter w(rocksdb::EnvOptions(), o);
  if (!w.Open(path).ok()) std::abort();
  const auto& values = Values();
  for (size_t i = 0; i < kEntries; ++i) {
    if (!w.Put(UserKey(i), values[i % values.size()]).ok()) std::abort();
  }
  if (!w.Finish().ok()) std::abort();
}

void BM_RocksBuildTable(benchmark::State& state) {
  const auto c = state.range(0) == 1 ? rocksdb::kSnappyCompression : rocksdb::kNoCompression;
  const rocksdb::Options o = RocksOptions(c, 8 << 20);
  int n = 0;
  for (auto _ : state) {
    const std::string path = BenchDir() + "/rocks-build-" + std::to_string(++n) + ".sst";
    BuildRocks(path, o);
    state.PauseTiming();
    // Removed outside the measured time, which also frees the name for the next run, where `n`
    // starts from zero again.
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kEntries * (kKeyLen + kValueLen)));
  state.SetLabel(std::string(c == rocksdb::kSnappyCompression ? "rocksdb snappy" : "rocksdb none") +
                 " (" KETRADB_ROCKSDB_BUILD ")");
}
BENCHMARK(BM_RocksBuildTable)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

struct RocksTable {
  rocksdb::Options opts;
  std::unique_ptr<rocksdb::SstFileReader> reader;
};

RocksTable& SharedRocks(bool withCache) {
  static const std::string path = [] {
    const std::string p = BenchDir() + "/rocks-shared.sst";
    BuildRocks(p, RocksOptions(rocksdb::kSnappyCompression, 8 << 20));
    return p;
  }();
  // Each call makes a reader with its own cache over the same file, so warming one leaves the
  // other cold. `path` is static and needs no capture.
  auto open = [](size_t cache) {
    auto* r = new RocksTable;
    r->opts = RocksOptions(rocksdb::kSnappyCompression, cache);
    r->reader = std::make_unique<rocksdb::SstFileReader>(r->opts);
    if (!r->reader->Open(path).ok()) std::abort();
    return r;
  };
  static RocksTable* cached = open(256 << 20);
  static RocksTable* uncached = open(0);
  return withCache ? *cached : *uncached;
}

void BM_RocksPointLookup(benchmark::State& state) {
  const bool withCache = state.range(0) == 1;
  RocksTable& t = SharedRocks(withCache);
  rocksdb::ReadOptions ro;
  std::unique_ptr<rocksdb::Iterator> it(t.reader->NewIterator(ro));
  if (withCache) {
    // Default read options fill the cache, so this pass warms it as in BM_PointLookup.
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
    }
  }
  std::mt19937_64 rng(42);
  size_t found = 0;
  for (auto _ : state) {
    const std::string user = UserKey(rng() % kEntries);
    it->Seek(user);
    found += it->Valid() && it->key() == user;
  }
  if (int64_t(found) != state.iterations()) state.SkipWithError("a present key was not found");
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetLabel(std::string(withCache ? "rocksdb cache hit" : "rocksdb no cache") +
                 " (" KETRADB_ROCKSDB_BUILD ")");
}
BENCHMARK(BM_RocksPointLookup)->Arg(1)->Arg(0);

void BM_RocksScan(benchmark::State& state) {
  RocksTable& t = SharedRocks(true);
  size_t n = 0;
  for (auto _ : state) {
    rocksdb::ReadOptions ro;
    // The counterpart of NOCACHE: blocks read by the scan are not added, though those already
    // cached are still used.
    ro.fill_cache = false;
    std::unique_ptr<rocksdb::Iterator> it(t.reader->NewIterator(ro));
    size_t bytes = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      bytes += it->key().size() + it->value().size();
      ++n;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(int64_t(n));
  state.SetLabel("rocksdb (" KETRADB_ROCKSDB_BUILD ")");
}
BENCHMARK(BM_RocksScan)->Unit(benchmark::kMillisecond);

#endif  // KETRADB_BENCH_ROCKSDB

}  // namespace
