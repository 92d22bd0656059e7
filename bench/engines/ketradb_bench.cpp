// ketradb_bench: the engine benchmark. Runs write and read workloads against ketradb and, when
// the build has them, RocksDB and LevelDB, side by side in one process: every workload runs on
// each engine in turn (the order rotating from workload to workload) before the next workload
// starts, so that a busy machine slows all engines alike. One line per workload and engine:
// ops/s, MB/s (key + value bytes), p50 and p99 latency of one operation.
//
// Keys are 16 bytes: the decimal digits of 2*i for the i-th present key (so key order is index
// order) and of 2*i+1 for the i-th missing one. Values are db_bench-style data that Snappy halves.
//
// Workloads (in this order; --benchmarks picks and orders a subset):
//   fillseq       num puts in key order into a new store
//   fillrandom    num puts of every key once, in random order, into a new store
//   overwrite     num puts of uniformly random keys into the filled store
//   readrandom    reads gets of uniformly random present keys
//   readmissing   reads gets of uniformly random missing keys
//   readseq       one cursor from the first key, up to reads entries (key and value)
//   seekrandom    reads seeks to random present keys, reading the entry found
//   readers       readrandom from --threads threads at once
//   fillsync      sync_num durable puts of random keys into a new store
//   writers_sync  sync_num durable puts from --threads threads at once into a new store
// The read workloads use the store the last fill left (filled by an untimed fillseq first when
// no fill ran). Before the first read workload on a store written since (fill or overwrite), the
// tool waits, untimed, until the store's background compaction has settled (nothing pending or
// running for a second, at most ten minutes), so that reads meet the level shape compaction
// gives, and prints that shape; --settle=0 starts the reads at once.
//
// Usage: ketradb_bench [--num=1000000] [--reads=N] [--sync_num=10000] [--threads=4]
//          [--value_size=100] [--value_threshold=-1] [--engines=ketradb,rocksdb,leveldb]
//          [--benchmarks=fillseq,...] [--db=/tmp/ketradb_bench-<pid>] [--seed=301] [--settle=1]
//          [--json]
// The stores live in <db>/<engine>-main and <db>/<engine>-sync, made empty at the start of each
// fill and removed at the end (and <db> itself when nothing else is in it).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/engines/engine.h"

namespace bench {
namespace {

constexpr size_t kKeySize = 16;

struct Flags {
  uint64_t num = 1000000;
  int64_t reads = -1;  // -1 = num
  uint64_t syncNum = 10000;
  int threads = 4;
  size_t valueSize = 100;
  int64_t valueThreshold = -1;
  std::vector<std::string> engines = {"ketradb", "rocksdb", "leveldb"};
  std::vector<std::string> benchmarks = {"fillseq",     "fillrandom",  "overwrite",  "readrandom",
                                         "readmissing", "readseq",     "seekrandom", "readers",
                                         "fillsync",    "writers_sync"};
  std::string db;
  uint64_t seed = 301;
  bool settle = true;
  bool json = false;
};

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "ketradb_bench: %s\n"
               "usage: ketradb_bench [--num=N] [--reads=N] [--sync_num=N] [--threads=N]\n"
               "         [--value_size=BYTES] [--value_threshold=BYTES]\n"
               "         [--engines=ketradb,rocksdb,leveldb] [--benchmarks=LIST] [--db=DIR]\n"
               "         [--seed=N] [--settle=0|1] [--json]\n",
               why);
  std::exit(2);
}

uint64_t parseNumber(const std::string& name, const std::string& v) {
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || errno != 0 || v[0] == '-') {
    usage(("--" + name + " needs a non-negative number").c_str());
  }
  return n;
}

Flags parseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--json") {
      f.json = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0 || arg.find('=') == std::string::npos) {
      usage(("unknown argument " + arg).c_str());
    }
    std::string name = arg.substr(2, arg.find('=') - 2);
    std::string v = arg.substr(arg.find('=') + 1);
    if (name == "num") {
      f.num = parseNumber(name, v);
    } else if (name == "reads") {
      f.reads = static_cast<int64_t>(parseNumber(name, v));
    } else if (name == "sync_num") {
      f.syncNum = parseNumber(name, v);
    } else if (name == "threads") {
      f.threads = static_cast<int>(std::clamp<uint64_t>(parseNumber(name, v), 1, 256));
    } else if (name == "value_size") {
      f.valueSize = parseNumber(name, v);
      if (f.valueSize > (size_t{1} << 24)) usage("--value_size is at most 16 MiB");
    } else if (name == "value_threshold") {
      f.valueThreshold = static_cast<int64_t>(parseNumber(name, v));
    } else if (name == "engines") {
      f.engines = splitList(v);
    } else if (name == "benchmarks") {
      f.benchmarks = splitList(v);
    } else if (name == "db") {
      f.db = v;
    } else if (name == "seed") {
      f.seed = parseNumber(name, v);
    } else if (name == "settle") {
      f.settle = parseNumber(name, v) != 0;
    } else {
      usage(("unknown flag --" + name).c_str());
    }
  }
  if (f.reads < 0) f.reads = static_cast<int64_t>(f.num);
  if (f.num == 0) usage("--num must be at least 1");
  if (f.db.empty()) f.db = "/tmp/ketradb_bench-" + std::to_string(getpid());
  return f;
}

// The key of index k (2*i present, 2*i+1 missing): its last 16 decimal digits, zero-padded
// (written by hand: a formatted print would cost more than some of the reads measured).
void makeKey(uint64_t k, char* out) {
  for (size_t i = kKeySize; i-- > 0;) {
    out[i] = static_cast<char>('0' + k % 10);
    k /= 10;
  }
}

// Value bytes that compress to about half: 1 MiB of pieces, each 100 bytes of which the first 50
// are random printable characters and the rest repeat them. Values are slices at moving offsets.
class ValueSource {
 public:
  ValueSource(size_t valueSize, uint64_t seed) : size_(valueSize) {
    std::mt19937_64 rnd(seed);
    const size_t total = (size_t{1} << 20) + valueSize;
    data_.reserve(total + 100);
    while (data_.size() < total) {
      char piece[100];
      for (int i = 0; i < 50; ++i) piece[i] = static_cast<char>(' ' + rnd() % 95);
      for (int i = 50; i < 100; ++i) piece[i] = piece[i - 50];
      data_.append(piece, sizeof piece);
    }
  }
  std::string_view Next(size_t& pos) const {
    if (pos + size_ > data_.size()) pos = 0;
    std::string_view v(data_.data() + pos, size_);
    pos += size_ % 997 + 1;
    return v;
  }

 private:
  size_t size_;
  std::string data_;
};

enum class StoreUse {
  kFresh,      // a new store that the read workloads use afterwards
  kFreshSync,  // a new durable store, dropped afterwards
  kExisting,   // the filled store
};

struct Workload {
  std::string name;
  StoreUse use;
  bool threaded;
};

const std::vector<Workload>& AllWorkloads() {
  static const std::vector<Workload> all = {
      {"fillseq", StoreUse::kFresh, false},        {"fillrandom", StoreUse::kFresh, false},
      {"overwrite", StoreUse::kExisting, false},   {"readrandom", StoreUse::kExisting, false},
      {"readmissing", StoreUse::kExisting, false}, {"readseq", StoreUse::kExisting, false},
      {"seekrandom", StoreUse::kExisting, false},  {"readers", StoreUse::kExisting, true},
      {"fillsync", StoreUse::kFreshSync, false},   {"writers_sync", StoreUse::kFreshSync, true},
  };
  return all;
}

struct Result {
  std::string workload, engine;
  uint64_t ops = 0, found = 0, bytes = 0;
  int threads = 1;
  double seconds = 0, p50us = 0, p99us = 0;
  bool skipped = false;
  std::string note;
  double opsPerSec() const { return seconds > 0 ? ops / seconds : 0; }
  double mbPerSec() const { return seconds > 0 ? bytes / seconds / (1 << 20) : 0; }
};

// What one thread of a workload holds.
struct Worker {
  std::mt19937_64 rnd;
  size_t valuePos = 0;
  std::string value;
  std::unique_ptr<Cursor> cursor;
  std::vector<uint32_t> nanos;  // one sample per operation
  uint64_t ops = 0, found = 0, bytes = 0;
  core::Error err;
};

class Runner {
 public:
  explicit Runner(const Flags& f) : f_(f), values_(f.valueSize, f.seed) {}

  // A store directory of its own per engine and use.
  std::string dirFor(const std::string& engine, const char* use) const {
    return f_.db + "/" + engine + "-" + use;
  }

  core::Result<std::unique_ptr<Engine>> openFresh(const EngineKind& kind, const std::string& dir,
                                                  bool sync) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    if (ec) return core::Fail(core::Error::New("cannot create " + dir + ": " + ec.message()));
    EngineOptions o;
    o.dir = dir;
    o.sync = sync;
    o.valueThreshold = f_.valueThreshold;
    return kind.open(o);
  }

  // Runs `op` for `total` operations spread over `threads` threads. op returns false when the
  // workload ran out (readseq at the end of the store).
  template <class Op>
  Result measure(const std::string& workload, const std::string& engine, int threads,
                 uint64_t total, Op op) {
    std::vector<Worker> workers(threads);
    for (int t = 0; t < threads; ++t) {
      workers[t].rnd.seed(f_.seed * 7919 + t);
      workers[t].valuePos = t * 4099;
      workers[t].nanos.reserve(total / threads + 1);
    }
    std::barrier start(threads + 1);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      uint64_t share = total / threads + (static_cast<uint64_t>(t) < total % threads ? 1 : 0);
      pool.emplace_back([&, t, share] {
        Worker& w = workers[t];
        start.arrive_and_wait();
        for (uint64_t i = 0; i < share; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          core::Result<bool> more = op(w, i);
          auto t1 = std::chrono::steady_clock::now();
          if (!more) {
            w.err = more.error();
            break;
          }
          if (!*more) break;
          uint64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
          w.nanos.push_back(static_cast<uint32_t>(std::min<uint64_t>(ns, UINT32_MAX)));
          ++w.ops;
        }
      });
    }
    auto begin = std::chrono::steady_clock::now();
    start.arrive_and_wait();
    for (auto& th : pool) th.join();
    auto end = std::chrono::steady_clock::now();

    Result r;
    r.workload = workload;
    r.engine = engine;
    r.threads = threads;
    r.seconds = std::chrono::duration<double>(end - begin).count();
    std::vector<uint32_t> all;
    for (Worker& w : workers) {
      if (w.err && r.note.empty()) r.note = w.err.Message();
      r.ops += w.ops;
      r.found += w.found;
      r.bytes += w.bytes;
      all.insert(all.end(), w.nanos.begin(), w.nanos.end());
    }
    if (!all.empty()) {
      auto pct = [&all](double p) {
        size_t k = std::min(all.size() - 1, static_cast<size_t>(p * all.size()));
        std::nth_element(all.begin(), all.begin() + k, all.end());
        return all[k] / 1000.0;
      };
      r.p50us = pct(0.50);
      r.p99us = pct(0.99);
    }
    return r;
  }

  core::Error put(Engine& db, Worker& w, uint64_t index) {
    char key[kKeySize];
    makeKey(2 * index, key);
    std::string_view v = values_.Next(w.valuePos);
    w.bytes += kKeySize + v.size();
    return db.Put(std::string_view(key, kKeySize), v);
  }

  core::Result<bool> get(Engine& db, Worker& w, uint64_t keyIndex) {
    char key[kKeySize];
    makeKey(keyIndex, key);
    core::Result<bool> found = db.Get(std::string_view(key, kKeySize), &w.value);
    if (!found) return found;
    w.bytes += kKeySize;
    if (*found) {
      if (w.value.size() != f_.valueSize) {
        return core::Fail(core::Error::New("value of " + std::to_string(w.value.size()) +
                                           " bytes read, " + std::to_string(f_.valueSize) +
                                           " written"));
      }
      ++w.found;
      w.bytes += w.value.size();
    }
    return true;
  }

  // Runs one workload on one engine's store.
  Result run(const Workload& wl, Engine& db, const std::string& engine) {
    const uint64_t n = f_.num;
    const uint64_t reads = static_cast<uint64_t>(f_.reads);
    const std::string& name = wl.name;
    auto asMore = [](core::Error err) -> core::Result<bool> {
      if (err) return core::Fail(err);
      return true;
    };
    if (name == "fillseq") {
      return measure(name, engine, 1, n,
                     [&](Worker& w, uint64_t i) { return asMore(put(db, w, i)); });
    }
    if (name == "fillrandom") {
      std::vector<uint64_t> order(n);
      std::iota(order.begin(), order.end(), 0);
      std::shuffle(order.begin(), order.end(), std::mt19937_64(f_.seed));
      return measure(name, engine, 1, n,
                     [&](Worker& w, uint64_t i) { return asMore(put(db, w, order[i])); });
    }
    if (name == "overwrite" || name == "fillsync" || name == "writers_sync") {
      uint64_t total = name == "overwrite" ? n : f_.syncNum;
      int threads = wl.threaded ? f_.threads : 1;
      return measure(name, engine, threads, total,
                     [&](Worker& w, uint64_t) { return asMore(put(db, w, w.rnd() % n)); });
    }
    if (name == "readrandom" || name == "readers") {
      int threads = wl.threaded ? f_.threads : 1;
      return measure(name, engine, threads, reads,
                     [&](Worker& w, uint64_t) { return get(db, w, 2 * (w.rnd() % n)); });
    }
    if (name == "readmissing") {
      return measure(name, engine, 1, reads,
                     [&](Worker& w, uint64_t) { return get(db, w, 2 * (w.rnd() % n) + 1); });
    }
    // Cursor workloads.
    if (!db.NewCursor(false)) {
      Result r;
      r.workload = name;
      r.engine = engine;
      r.skipped = true;
      r.note = "no cursor";
      return r;
    }
    if (name == "readseq") {
      return measure(name, engine, 1, reads, [&](Worker& w, uint64_t i) -> core::Result<bool> {
        if (i == 0) {
          w.cursor = db.NewCursor(true);
          w.cursor->SeekToFirst();
        } else {
          w.cursor->Next();
        }
        if (!w.cursor->Valid()) return false;
        if (core::Error err = w.cursor->value(&w.value)) return core::Fail(err);
        ++w.found;
        w.bytes += w.cursor->key().size() + w.value.size();
        return true;
      });
    }
    // seekrandom: a cursor per thread, reused.
    return measure(name, engine, 1, reads, [&](Worker& w, uint64_t) -> core::Result<bool> {
      if (!w.cursor) w.cursor = db.NewCursor(false);
      char key[kKeySize];
      makeKey(2 * (w.rnd() % n), key);
      w.cursor->Seek(std::string_view(key, kKeySize));
      if (w.cursor->Valid()) {
        if (core::Error err = w.cursor->value(&w.value)) return core::Fail(err);
        if (w.cursor->key() == std::string_view(key, kKeySize)) ++w.found;
        w.bytes += w.cursor->key().size() + w.value.size();
      }
      return true;
    });
  }

 private:
  const Flags& f_;
  ValueSource values_;
};

void printText(const Result& r) {
  if (r.skipped) {
    std::printf("%-13s %-8s   (skipped: %s)\n", r.workload.c_str(), r.engine.c_str(),
                r.note.c_str());
    return;
  }
  std::printf("%-13s %-8s %11.0f ops/s %8.1f MB/s  p50 %9.2f us  p99 %9.2f us  (%" PRIu64
              " ops, %d thr, found %" PRIu64 ")%s%s\n",
              r.workload.c_str(), r.engine.c_str(), r.opsPerSec(), r.mbPerSec(), r.p50us, r.p99us,
              r.ops, r.threads, r.found, r.note.empty() ? "" : "  ERROR: ", r.note.c_str());
  std::fflush(stdout);
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void printJson(const Result& r, const Flags& f) {
  std::printf("{\"workload\":%s,\"engine\":%s,\"value_size\":%zu,\"value_threshold\":%" PRId64
              ",\"num\":%" PRIu64 ",\"threads\":%d,\"ops\":%" PRIu64 ",\"found\":%" PRIu64
              ",\"seconds\":%.6f,\"ops_per_sec\":%.1f,\"mb_per_sec\":%.3f,\"p50_us\":%.3f,"
              "\"p99_us\":%.3f,\"skipped\":%s,\"error\":%s}\n",
              jsonString(r.workload).c_str(), jsonString(r.engine).c_str(), f.valueSize,
              f.valueThreshold, f.num, r.threads, r.ops, r.found, r.seconds, r.opsPerSec(),
              r.mbPerSec(), r.p50us, r.p99us, r.skipped ? "true" : "false",
              jsonString(r.note).c_str());
  std::fflush(stdout);
}

// Waits until `db` has no background compaction pending or running for a second (polled every
// 100 ms, at most ten minutes), then reports the wait and the store's level shape (to standard
// error with --json, so that standard output stays one object per line).
void settle(Engine& db, const std::string& engine, bool json) {
  using Clock = std::chrono::steady_clock;
  const auto begin = Clock::now();
  std::string note;
  for (int quiet = 0; quiet < 10;) {
    core::Result<bool> pending = db.CompactionPending();
    if (!pending) {
      note = "  ERROR: " + pending.error().Message();
      break;
    }
    quiet = *pending ? 0 : quiet + 1;
    if (Clock::now() - begin > std::chrono::minutes(10)) {
      note = "  (still compacting after 10 minutes)";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  std::FILE* out = json ? stderr : stdout;
  std::fprintf(out, "settle        %-8s %.1f s until compaction was idle%s; levels:\n%s\n",
               engine.c_str(), secs, note.c_str(), db.LevelShape().c_str());
  std::fflush(out);
}

// Per workload: ketradb's ops/s over the better peer's.
void printSummary(const std::vector<Result>& results) {
  std::map<std::string, std::pair<double, double>> byWorkload;  // ketradb, best peer
  std::vector<std::string> order;
  for (const Result& r : results) {
    if (r.skipped || !r.note.empty()) continue;
    if (!byWorkload.count(r.workload)) order.push_back(r.workload);
    auto& [ours, best] = byWorkload[r.workload];
    if (r.engine == "ketradb") {
      ours = r.opsPerSec();
    } else {
      best = std::max(best, r.opsPerSec());
    }
  }
  std::printf("\nketradb / better peer (ops/s):\n");
  for (const std::string& w : order) {
    auto [ours, best] = byWorkload[w];
    if (ours > 0 && best > 0) std::printf("  %-13s %6.2fx\n", w.c_str(), ours / best);
  }
}

int Main(int argc, char** argv) {
  const Flags f = parseFlags(argc, argv);
  std::vector<EngineKind> kinds;
  for (const std::string& name : f.engines) {
    auto it = std::find_if(Engines().begin(), Engines().end(),
                           [&](const EngineKind& k) { return k.name == name; });
    if (it == Engines().end()) {
      std::fprintf(stderr, "ketradb_bench: engine %s is not built in; skipped\n", name.c_str());
      continue;
    }
    kinds.push_back(*it);
  }
  if (kinds.empty()) usage("no engine to run");
  std::vector<Workload> workloads;
  for (const std::string& name : f.benchmarks) {
    auto it = std::find_if(AllWorkloads().begin(), AllWorkloads().end(),
                           [&](const Workload& w) { return w.name == name; });
    if (it == AllWorkloads().end()) usage(("unknown benchmark " + name).c_str());
    workloads.push_back(*it);
  }

  if (!f.json) {
    std::printf("keys: %zu bytes, values: %zu bytes, num: %" PRIu64 ", reads: %" PRId64
                ", sync_num: %" PRIu64 ", threads: %d, value_threshold: %s\n",
                kKeySize, f.valueSize, f.num, f.reads, f.syncNum, f.threads,
                f.valueThreshold < 0 ? "default" : std::to_string(f.valueThreshold).c_str());
    for (const EngineKind& k : kinds) std::printf("  %-8s %s\n", k.name.c_str(), k.build.c_str());
    std::printf("engines run interleaved, workload by workload\n\n");
  }

  Runner runner(f);
  std::vector<std::unique_ptr<Engine>> main(kinds.size());  // the filled store of each engine
  std::vector<bool> filled(kinds.size(), false);
  std::vector<bool> written(kinds.size(), false);  // written since it last settled
  std::vector<Result> results;
  int status = 0;
  for (size_t wi = 0; wi < workloads.size(); ++wi) {
    const Workload& wl = workloads[wi];
    for (size_t j = 0; j < kinds.size(); ++j) {
      const size_t e = (wi + j) % kinds.size();
      const EngineKind& kind = kinds[e];
      std::unique_ptr<Engine> scratch;
      Engine* db = nullptr;
      core::Error openErr;
      if (wl.use == StoreUse::kFresh || (wl.use == StoreUse::kExisting && !filled[e])) {
        if (main[e]) (void)main[e]->Close();
        main[e].reset();
        auto opened = runner.openFresh(kind, runner.dirFor(kind.name, "main"), false);
        if (opened) {
          main[e] = std::move(*opened);
          if (wl.use == StoreUse::kExisting) {  // an untimed fill first
            (void)runner.run(AllWorkloads()[0], *main[e], kind.name);
          }
          filled[e] = true;
        } else {
          openErr = opened.error();
        }
        db = main[e].get();
        written[e] = db != nullptr;
      } else if (wl.use == StoreUse::kFreshSync) {
        auto opened = runner.openFresh(kind, runner.dirFor(kind.name, "sync"), true);
        if (opened) {
          scratch = std::move(*opened);
        } else {
          openErr = opened.error();
        }
        db = scratch.get();
      } else {
        db = main[e].get();
      }
      const bool writes = wl.name == "overwrite" || wl.use == StoreUse::kFresh;
      if (wl.use == StoreUse::kExisting && !writes && db && written[e]) {
        if (f.settle) settle(*db, kind.name, f.json);
        written[e] = false;
      }
      if (writes && wl.use == StoreUse::kExisting) written[e] = true;
      Result r;
      if (!db) {
        r.workload = wl.name;
        r.engine = kind.name;
        r.note = "open: " + openErr.Message();
      } else {
        r = runner.run(wl, *db, kind.name);
      }
      if (!r.note.empty() && !r.skipped) status = 1;
      if (f.json) {
        printJson(r, f);
      } else {
        printText(r);
      }
      results.push_back(r);
      if (scratch) {
        if (core::Error err = scratch->Close()) {
          std::fprintf(stderr, "%s close: %s\n", kind.name.c_str(), err.Message().c_str());
        }
        scratch.reset();
        std::error_code ec;
        std::filesystem::remove_all(runner.dirFor(kind.name, "sync"), ec);
      }
    }
  }
  for (size_t e = 0; e < kinds.size(); ++e) {
    if (main[e]) {
      if (core::Error err = main[e]->Close()) {
        std::fprintf(stderr, "%s close: %s\n", kinds[e].name.c_str(), err.Message().c_str());
        status = 1;
      }
    }
  }
  // Only what this run made: --db may name a directory that holds other things.
  std::error_code ec;
  for (const EngineKind& k : kinds) {
    std::filesystem::remove_all(runner.dirFor(k.name, "main"), ec);
    std::filesystem::remove_all(runner.dirFor(k.name, "sync"), ec);
  }
  std::filesystem::remove(f.db, ec);  // only when empty
  if (!f.json) printSummary(results);
  return status;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::Main(argc, argv); }
