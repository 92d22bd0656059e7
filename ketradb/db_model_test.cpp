// Randomised comparison of the database on disk with a plain in-memory snapshot model.
//
// The database runs with a small memtable (flushes into level-0 tables happen during the run) and
// a low value threshold (many values live in the value log). Transactions set, delete, read and
// iterate (forward, reverse, over a prefix, from a sought key, a few items at a time while other
// transactions commit and memtables flush under the open iterator).
//
// Lockstep: one thread interleaves several open transactions and applies every operation to the
// database and to the model at once; every answer (values and versions), every scan and every
// commit outcome, conflicts included, must be identical. The database is closed and reopened in
// the middle of the run.
//
// Concurrent: several threads run random transactions; afterwards the model is rebuilt from the
// commits that succeeded (each commit's timestamp is read back from a marker key it wrote) and
// every read and scan must have seen exactly its snapshot plus its own writes, every commit
// must have been free of conflicts and every conflict must have had a cause.
//
// Seeds are fixed and printed with every failure; KETRADB_MODEL_SEED=<n> runs only seed n.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ketradb/db.h"
#include "ketradb/db_impl.h"
#include "ketradb/oracle.h"
#include "ketradb/table/test_util.h"

namespace ketradb {
namespace {

using table::testing::TempDir;

// One visible version as a read or scan answers it.
struct Row {
  std::string key;
  std::string value;
  uint64_t version = 0;
  bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.key << "@" << r.version << "=" << r.value.substr(0, 12)
            << (r.value.size() > 12 ? "…" : "");
}
using Rows = std::vector<Row>;
using Writes = std::map<std::string, std::optional<std::string>>;  // nullopt: deleted

// What a scan asks for.
struct ScanQuery {
  bool reverse = false;
  std::string prefix;      // IteratorOptions::Prefix
  std::string seekPrefix;  // forward: Seek(seekPrefix) and ValidForPrefix(seekPrefix)
  std::string start;       // Seek(start), within `prefix` when one is set
  size_t limit = SIZE_MAX;
  bool prefetch = true;
  int prefetchSize = 100;
};

// Committed versions of every key.
class Model {
 public:
  void Apply(uint64_t ts, const Writes& writes) {
    for (const auto& [k, v] : writes) versions_[k][ts] = v;
    commits_[ts] = writes;
    lastTs_ = std::max(lastTs_, ts);
  }
  uint64_t lastTs() const { return lastTs_; }

  // Own writes first (at version readTs), then the snapshot.
  std::optional<Row> Get(const std::string& key, uint64_t readTs, const Writes& own) const {
    if (auto w = own.find(key); w != own.end()) {
      if (!w->second) return std::nullopt;
      return Row{key, *w->second, readTs};
    }
    auto it = versions_.find(key);
    if (it == versions_.end()) return std::nullopt;
    auto v = it->second.upper_bound(readTs);
    if (v == it->second.begin()) return std::nullopt;
    --v;
    if (!v->second) return std::nullopt;
    return Row{key, *v->second, v->first};
  }

  Rows Scan(const ScanQuery& s, uint64_t readTs, const Writes& own) const {
    std::set<std::string> keys;
    for (const auto& [k, v] : versions_) keys.insert(k);
    for (const auto& [k, v] : own) keys.insert(k);
    Rows rows;
    for (const std::string& k : keys) {
      if (!k.starts_with(s.prefix) || !k.starts_with(s.seekPrefix)) continue;
      if (!s.start.empty() && (s.reverse ? k > s.start : k < s.start)) continue;
      if (auto r = Get(k, readTs, own)) rows.push_back(*r);
    }
    if (s.reverse) std::reverse(rows.begin(), rows.end());
    if (rows.size() > s.limit) rows.resize(s.limit);
    return rows;
  }

  // True when a commit with a timestamp in (after, before) wrote one of `keys`.
  bool WroteAnyBetween(uint64_t after, uint64_t before, const std::set<std::string>& keys) const {
    for (auto it = commits_.upper_bound(after); it != commits_.end() && it->first < before; ++it) {
      for (const auto& [k, v] : it->second) {
        if (keys.contains(k)) return true;
      }
    }
    return false;
  }

 private:
  std::map<std::string, std::map<uint64_t, std::optional<std::string>>> versions_;
  std::map<uint64_t, Writes> commits_;
  uint64_t lastTs_ = 0;
};

Options TestOptions(const std::string& dir) {
  Options o = DefaultOptions(dir).WithLogger(nullptr);
  o.MemTableSize = 1 << 14;  // a flush every hundred or so writes
  o.ValueThreshold = 200;    // longer values go to the value log
  o.ValueLogFileSize = 1 << 20;
  o.NumLevelZeroTablesStall = 1 << 20;  // flushes never wait for compaction here
  o.BlockCacheSize = 1 << 20;
  return o;
}

std::vector<uint64_t> Seeds(std::vector<uint64_t> defaults) {
  if (const char* s = std::getenv("KETRADB_MODEL_SEED")) return {std::strtoull(s, nullptr, 10)};
  return defaults;
}

class Random {
 public:
  explicit Random(uint64_t seed) : rng_(seed) {}
  uint64_t Uniform(uint64_t n) { return rng_() % n; }
  bool OneIn(uint64_t n) { return Uniform(n) == 0; }
  std::string Key(int keys) {
    const uint64_t k = Uniform(uint64_t(keys));
    return "k" + std::to_string(k / 10) + std::to_string(k % 10);
  }
  // Small values stay inline; about one in three goes to the value log.
  std::string Value(const std::string& tag) {
    const size_t len = OneIn(3) ? 200 + Uniform(3000) : Uniform(60);
    std::string v = tag + ":";
    v.resize(std::max(v.size(), len), char('a' + Uniform(26)));
    return v;
  }
  ScanQuery Scan(int keys) {
    ScanQuery s;
    switch (Uniform(4)) {
      case 0:
        break;
      case 1:
        s.prefix = "k" + std::to_string(Uniform(uint64_t(keys + 9) / 10));
        break;
      case 2:
        s.seekPrefix = "k" + std::to_string(Uniform(uint64_t(keys + 9) / 10));
        break;
      default:
        s.start = Key(keys) + (OneIn(2) ? "x" : "");
        if (OneIn(2)) s.prefix = "k" + std::to_string(Uniform(uint64_t(keys + 9) / 10));
    }
    s.reverse = s.seekPrefix.empty() && OneIn(2);
    if (OneIn(2)) s.limit = 1 + Uniform(6);
    s.prefetch = !OneIn(3);
    s.prefetchSize = OneIn(2) ? 100 : int(Uniform(4));
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// An iterator that is read a few items at a time.
class EngineScan {
 public:
  EngineScan(Txn& txn, const ScanQuery& s) : query_(s) {
    IteratorOptions o;
    o.Reverse = s.reverse;
    o.Prefix = s.prefix;
    o.PrefetchValues = s.prefetch;
    o.PrefetchSize = s.prefetchSize;
    it_ = txn.NewIterator(o);
    it_->Seek(!s.seekPrefix.empty() ? s.seekPrefix : s.start);
  }
  ~EngineScan() { Close(); }
  // Up to n more rows (fewer at the end); `taken` receives every key handed out.
  Rows Take(size_t n, std::set<std::string>* taken) {
    Rows out;
    while (out.size() < n && taken_ < query_.limit && valid()) {
      const Item& item = it_->Item();
      if (taken) taken->emplace(item.Key());
      auto v = item.ValueCopy();
      EXPECT_TRUE(v.has_value()) << v.error().Message();
      out.push_back(Row{std::string(item.Key()), v.value_or(""), item.Version()});
      ++taken_;
      it_->Next();
    }
    if (!done()) return out;
    EXPECT_FALSE(it_->Err()) << it_->Err().Message();
    return out;
  }
  bool done() const { return taken_ >= query_.limit || !valid(); }
  void Close() {
    if (it_) it_->Close();
    it_.reset();
  }

 private:
  bool valid() const {
    return query_.seekPrefix.empty() ? it_->Valid() : it_->ValidForPrefix(query_.seekPrefix);
  }
  ScanQuery query_;
  std::unique_ptr<TxnIterator> it_;
  size_t taken_ = 0;
};

std::optional<Row> EngineGet(Txn& txn, const std::string& key) {
  auto item = txn.Get(key);
  if (!item) {
    EXPECT_TRUE(item.error().Is(ErrKeyNotFound)) << item.error().Message();
    return std::nullopt;
  }
  auto v = item->ValueCopy();
  EXPECT_TRUE(v.has_value()) << v.error().Message();
  return Row{key, v.value_or(""), item->Version()};
}

// A transaction of the lockstep run, in the engine and in the model.
struct OpenTxn {
  std::unique_ptr<Txn> txn;
  bool update = false;
  uint64_t readTs = 0;
  Writes writes;
  std::set<std::string> reads;  // what the engine records as read
  std::unique_ptr<EngineScan> scan;
  Rows scanWant;  // the open scan's rows still to come
};

TEST(DBModelTest, LockstepTransactionsMatchTheModel) {
  for (uint64_t seed : Seeds({11, 12, 13, 14})) {
    SCOPED_TRACE("seed " + std::to_string(seed) +
                 " (rerun with KETRADB_MODEL_SEED=" + std::to_string(seed) + ")");
    TempDir dir;
    auto opened = DB::Open(TestOptions(dir.path()));
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    std::unique_ptr<DB> db = std::move(*opened);
    Random rnd(seed);
    Model model;
    std::vector<OpenTxn> open;
    int commits = 0, conflicts = 0, scans = 0;
    constexpr int kKeys = 40, kSteps = 8000;

    auto finish = [&](size_t i) {
      open[i].scan.reset();
      open.erase(open.begin() + long(i));
    };
    for (int step = 0; step < kSteps; ++step) {
      if (step == kSteps / 2) {
        // Everything survives a reopen, and versions go on from the last one.
        while (!open.empty()) finish(open.size() - 1);
        ASSERT_FALSE(db->Close());
        db.reset();
        opened = DB::Open(TestOptions(dir.path()));
        ASSERT_TRUE(opened.has_value()) << opened.error().Message();
        db = std::move(*opened);
        ASSERT_EQ(db->MaxVersion(), model.lastTs());
      }
      const int action = int(rnd.Uniform(100));
      if (open.empty() || (action < 8 && open.size() < 5)) {
        OpenTxn o;
        o.update = !rnd.OneIn(4);
        o.txn = db->NewTransaction(o.update);
        o.readTs = model.lastTs();
        ASSERT_EQ(o.txn->ReadTs(), o.readTs);
        open.push_back(std::move(o));
        continue;
      }
      const size_t i = rnd.Uniform(open.size());
      OpenTxn& o = open[i];
      SCOPED_TRACE("step " + std::to_string(step) + " txn at " + std::to_string(o.readTs));
      if (o.scan && action < 30) {
        // Go on with the open scan.
        Rows got = o.scan->Take(1 + rnd.Uniform(3), o.update ? &o.reads : nullptr);
        Rows want(o.scanWant.begin(), o.scanWant.begin() + long(got.size()));
        o.scanWant.erase(o.scanWant.begin(), o.scanWant.begin() + long(got.size()));
        ASSERT_EQ(got, want);
        if (o.scan->done()) {
          ASSERT_TRUE(o.scanWant.empty()) << "the scan ended early";
          o.scan.reset();
        }
      } else if (action < 45) {
        const std::string k = rnd.Key(kKeys);
        if (o.update && !o.writes.contains(k)) o.reads.insert(k);
        ASSERT_EQ(EngineGet(*o.txn, k), model.Get(k, o.readTs, o.writes)) << "get " << k;
      } else if (action < 55) {
        const ScanQuery s = rnd.Scan(kKeys);
        const Rows want = model.Scan(s, o.readTs, o.writes);
        auto scan = std::make_unique<EngineScan>(*o.txn, s);
        if (o.update) {
          const std::string& sought = s.seekPrefix.empty() ? s.start : s.seekPrefix;
          if (!sought.empty()) o.reads.insert(sought);
        }
        ++scans;
        if (!o.scan && rnd.OneIn(2)) {
          // Read it a little at a time, interleaved with the other steps.
          o.scan = std::move(scan);
          o.scanWant = want;
          continue;
        }
        ASSERT_EQ(scan->Take(SIZE_MAX, o.update ? &o.reads : nullptr), want);
      } else if (action < 75) {
        const std::string k = rnd.Key(kKeys);
        const std::string v = rnd.Value("s" + std::to_string(step));
        core::Error err = o.txn->Set(k, v);
        if (!o.update) {
          ASSERT_TRUE(err.Is(ErrReadOnlyTxn)) << err.Message();
        } else if (err.Is(ErrTxnTooBig)) {
          // A long transaction reached the batch limit: the write is refused, nothing changes.
        } else {
          ASSERT_FALSE(err) << err.Message();
          o.writes[k] = v;
        }
      } else if (action < 83) {
        const std::string k = rnd.Key(kKeys);
        core::Error err = o.txn->Delete(k);
        if (!err.Is(ErrTxnTooBig)) {
          ASSERT_EQ(err.ok(), o.update) << err.Message();
          if (o.update) o.writes[k] = std::nullopt;
        }
      } else if (action < 97) {
        o.scan.reset();
        const bool conflict =
            !o.writes.empty() && model.WroteAnyBetween(o.readTs, UINT64_MAX, o.reads);
        core::Error err = o.txn->Commit();
        if (conflict) {
          ASSERT_TRUE(err.Is(ErrConflict)) << (err ? err.Message() : "committed");
          ++conflicts;
        } else {
          ASSERT_FALSE(err) << err.Message();
          if (!o.writes.empty()) {
            model.Apply(model.lastTs() + 1, o.writes);
            ++commits;
          }
        }
        ASSERT_EQ(db->MaxVersion(), model.lastTs());
        finish(i);
      } else {
        o.scan.reset();
        o.txn->Discard();
        finish(i);
      }
    }
    while (!open.empty()) finish(open.size() - 1);
    // The run means something only when all of this happened.
    EXPECT_GT(commits, 200);
    EXPECT_GT(conflicts, 20);
    EXPECT_GT(scans, 200);
    // A last reader sees the model's final state, in both directions.
    auto last = db->NewTransaction(false);
    for (bool reverse : {false, true}) {
      ScanQuery all;
      all.reverse = reverse;
      EXPECT_EQ(EngineScan(*last, all).Take(SIZE_MAX, nullptr),
                model.Scan(all, model.lastTs(), {}));
    }
    last->Discard();
    EXPECT_FALSE(db->Close());
    // Memtables were flushed into tables during the run, not only at the two closes. Tables are
    // numbered in the order they are made and compactions merge them, so the highest number
    // tells how many were made.
    uint64_t tables = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().extension() != ".sst") continue;
      tables = std::max<uint64_t>(tables, std::stoull(e.path().stem().string()));
    }
    EXPECT_GE(tables, 4u) << commits << " commits";
  }
}

// One transaction of the concurrent run, as it happened.
struct Record {
  std::string id;  // its marker key, written by every read-write transaction that commits
  uint64_t readTs = 0;
  bool update = false;
  struct Read {
    std::optional<std::string> key;  // a point read; otherwise `scan`
    ScanQuery scan;
    Writes ownThen;  // its own writes at the time
    Rows got;
  };
  std::vector<Read> readsDone;
  Writes writes;
  std::set<std::string> reads;
  enum { kCommitted, kConflict, kDiscarded } outcome = kDiscarded;
  uint64_t boundAfter = 0;  // above every commit timestamp given out before the commit returned
};

TEST(DBModelTest, ConcurrentTransactionsKeepSnapshotIsolation) {
  constexpr int kThreads = 4, kPerThread = 250, kKeys = 24;
  for (uint64_t seed : Seeds({21, 22})) {
    SCOPED_TRACE("seed " + std::to_string(seed) +
                 " (rerun with KETRADB_MODEL_SEED=" + std::to_string(seed) + ")");
    TempDir dir;
    auto opened = DB::Open(TestOptions(dir.path()));
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    DB& db = **opened;
    std::vector<std::vector<Record>> histories(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Random rnd(seed * 100 + uint64_t(t));
        for (int n = 0; n < kPerThread; ++n) {
          Record r;
          r.id = "id/" + std::to_string(t) + "/" + std::to_string(n);
          r.update = !rnd.OneIn(4);
          auto txn = db.NewTransaction(r.update);
          r.readTs = txn->ReadTs();
          const int ops = 1 + int(rnd.Uniform(6));
          for (int o = 0; o < ops; ++o) {
            const int kind = int(rnd.Uniform(10));
            if (kind < 3 || !r.update) {
              Record::Read rd;
              rd.ownThen = r.writes;
              if (rnd.OneIn(2)) {
                rd.key = rnd.Key(kKeys);
                if (r.update && !r.writes.contains(*rd.key)) r.reads.insert(*rd.key);
                if (auto row = EngineGet(*txn, *rd.key)) rd.got.push_back(*row);
              } else {
                rd.scan = rnd.Scan(kKeys);
                const std::string& sought =
                    rd.scan.seekPrefix.empty() ? rd.scan.start : rd.scan.seekPrefix;
                if (r.update && !sought.empty()) r.reads.insert(sought);
                rd.got = EngineScan(*txn, rd.scan).Take(SIZE_MAX, r.update ? &r.reads : nullptr);
              }
              r.readsDone.push_back(std::move(rd));
            } else if (kind < 8) {
              const std::string k = rnd.Key(kKeys);
              const std::string v = rnd.Value(r.id + "/" + std::to_string(o));
              EXPECT_FALSE(txn->Set(k, v));
              r.writes[k] = v;
            } else {
              const std::string k = rnd.Key(kKeys);
              EXPECT_FALSE(txn->Delete(k));
              r.writes[k] = std::nullopt;
            }
          }
          if (r.update && !rnd.OneIn(8)) {
            EXPECT_FALSE(txn->Set(r.id, "1"));
            core::Error err = txn->Commit();
            r.boundAfter = static_cast<DBImpl&>(db).orc()->nextTs();
            if (!err) {
              r.outcome = Record::kCommitted;
            } else {
              EXPECT_TRUE(err.Is(ErrConflict)) << err.Message();
              r.outcome = Record::kConflict;
            }
          } else {
            txn->Discard();
          }
          histories[t].push_back(std::move(r));
        }
      });
    }
    for (auto& th : threads) th.join();

    // The model from the commits that succeeded, at the timestamps their markers carry.
    Model model;
    auto reader = db.NewTransaction(false);
    std::map<std::string, uint64_t> commitTs;
    for (const auto& history : histories) {
      for (const Record& r : history) {
        auto item = reader->Get(r.id);
        if (r.outcome != Record::kCommitted) {
          EXPECT_TRUE(!item && item.error().Is(ErrKeyNotFound)) << r.id << " was written";
          continue;
        }
        ASSERT_TRUE(item.has_value()) << "the acknowledged commit " << r.id << " is missing";
        commitTs[r.id] = item->Version();
        Writes w = r.writes;
        w[r.id] = "1";
        model.Apply(item->Version(), w);
      }
    }
    reader->Discard();

    int committed = 0, conflicts = 0;
    for (const auto& history : histories) {
      for (const Record& r : history) {
        SCOPED_TRACE(r.id + " reading at " + std::to_string(r.readTs));
        for (const auto& rd : r.readsDone) {
          if (rd.key) {
            auto want = model.Get(*rd.key, r.readTs, rd.ownThen);
            EXPECT_EQ(rd.got, want ? Rows{*want} : Rows{}) << "get " << *rd.key;
          } else {
            EXPECT_EQ(rd.got, model.Scan(rd.scan, r.readTs, rd.ownThen))
                << "scan prefix=" << rd.scan.prefix << " seek=" << rd.scan.seekPrefix
                << rd.scan.start << " reverse=" << rd.scan.reverse;
          }
        }
        switch (r.outcome) {
          case Record::kCommitted:
            ++committed;
            EXPECT_GT(commitTs[r.id], r.readTs);
            EXPECT_FALSE(model.WroteAnyBetween(r.readTs, commitTs[r.id], r.reads))
                << "committed over a conflicting write";
            break;
          case Record::kConflict:
            ++conflicts;
            EXPECT_TRUE(model.WroteAnyBetween(r.readTs, r.boundAfter, r.reads))
                << "a conflict without a cause";
            break;
          case Record::kDiscarded:
            break;
        }
      }
    }
    EXPECT_GT(committed, 100);
    EXPECT_GT(conflicts, 10);
    EXPECT_FALSE(db.Close());
  }
}

}  // namespace
}  // namespace ketradb
