// Randomised comparison of transactions with a plain snapshot-isolation model.
//
// Lockstep: one thread interleaves many open transactions (seeded) and applies every operation to
// the engine pieces and to the model at once; reads, read timestamps, versions and commit
// outcomes (including conflicts) must be identical.
//
// Concurrent: several threads run random transactions freely; afterwards the history is checked
// against the model rebuilt from the committed batches: every read saw exactly the snapshot of
// its read timestamp (or its own write), every commit was free of conflicts when it was given its
// timestamp, and every conflict had a cause.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ketradb/base/keys.h"
#include "ketradb/base/meta.h"
#include "ketradb/txn.h"
#include "ketradb/txn_errors.h"
#include "ketradb/txn_testkit.h"

namespace ketradb {
namespace {

using testkit::TestDB;

// A read answer: the value and version found, or nothing.
struct Answer {
  bool found = false;
  std::string value;
  uint64_t version = 0;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return a.found ? os << a.value << "@" << a.version : os << "<not found>";
}

Answer EngineGet(Txn& txn, const std::string& key) {
  auto item = txn.Get(key);
  if (!item) {
    EXPECT_TRUE(item.error().Is(ErrKeyNotFound)) << item.error().Message();
    return {};
  }
  return {true, item->ValueCopy().value(), item->Version()};
}

// Committed versions of every key: ts -> value (nullopt: deleted).
class VersionedModel {
 public:
  void Apply(uint64_t ts, const std::map<std::string, std::optional<std::string>>& writes) {
    for (const auto& [k, v] : writes) versions_[k][ts] = v;
    commits_[ts] = writes;
  }
  Answer ReadAt(const std::string& key, uint64_t readTs) const {
    auto it = versions_.find(key);
    if (it == versions_.end()) return {};
    auto v = it->second.upper_bound(readTs);  // first version above readTs
    if (v == it->second.begin()) return {};
    --v;
    if (!v->second) return {};
    return {true, *v->second, v->first};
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
  std::map<uint64_t, std::map<std::string, std::optional<std::string>>> commits_;
};

// A transaction of the model.
struct ModelTxn {
  uint64_t readTs;
  bool update;
  std::map<std::string, std::optional<std::string>> writes;
  std::set<std::string> reads;  // keys read from the snapshot (not from own writes)
};

class LockstepModel {
 public:
  ModelTxn Begin(bool update) const { return ModelTxn{lastTs_, update, {}, {}}; }
  Answer Get(ModelTxn& t, const std::string& key) const {
    if (t.update) {
      if (auto w = t.writes.find(key); w != t.writes.end()) {
        return w->second ? Answer{true, *w->second, t.readTs} : Answer{};
      }
      t.reads.insert(key);
    }
    return db_.ReadAt(key, t.readTs);
  }
  // "ok" or "conflict".
  std::string Commit(ModelTxn& t) {
    if (t.writes.empty()) return "ok";
    if (db_.WroteAnyBetween(t.readTs, UINT64_MAX, t.reads)) return "conflict";
    db_.Apply(++lastTs_, t.writes);
    return "ok";
  }

 private:
  uint64_t lastTs_ = 0;
  VersionedModel db_;
};

TEST(TxnModelTest, LockstepInterleavedTransactionsMatchTheModel) {
  for (uint64_t seed : {1, 2, 3, 4, 5, 6, 7, 8}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    TestDB db;
    LockstepModel model;
    struct Open {
      std::unique_ptr<Txn> txn;
      ModelTxn model;
    };
    std::vector<Open> open;
    int commits = 0, conflicts = 0;
    const int kKeys = 6;
    auto key = [&] { return "k" + std::to_string(rng() % kKeys); };

    for (int step = 0; step < 3000; ++step) {
      const int action = int(rng() % 100);
      if (open.empty() || (action < 10 && open.size() < 6)) {
        const bool update = rng() % 5 != 0;
        Open o{std::make_unique<Txn>(db.deps, update), model.Begin(update)};
        ASSERT_EQ(o.txn->ReadTs(), o.model.readTs);
        open.push_back(std::move(o));
        continue;
      }
      const size_t i = rng() % open.size();
      Open& o = open[i];
      if (action < 45) {
        const std::string k = key();
        const Answer want = model.Get(o.model, k);
        ASSERT_EQ(EngineGet(*o.txn, k), want) << "get " << k << " at " << o.model.readTs;
      } else if (action < 70) {
        const std::string k = key();
        const std::string v = "v" + std::to_string(step);
        core::Error err = o.txn->Set(k, v);
        if (!o.model.update) {
          ASSERT_TRUE(err.Is(ErrReadOnlyTxn));
        } else {
          ASSERT_TRUE(err.ok()) << err.Message();
          o.model.writes[k] = v;
        }
      } else if (action < 80) {
        const std::string k = key();
        core::Error err = o.txn->Delete(k);
        ASSERT_EQ(err.ok(), o.model.update);
        if (o.model.update) o.model.writes[k] = std::nullopt;
      } else if (action < 95) {
        const std::string want = model.Commit(o.model);
        core::Error err = o.txn->Commit();
        ASSERT_EQ(err ? (err.Is(ErrConflict) ? "conflict" : err.Message()) : "ok", want);
        (want == "ok" ? commits : conflicts)++;
        open.erase(open.begin() + long(i));
      } else {
        o.txn->Discard();
        open.erase(open.begin() + long(i));
      }
    }
    // Both outcomes must have happened for the run to mean something.
    EXPECT_GT(commits, 50);
    EXPECT_GT(conflicts, 10);
    // A last reader sees the model's final state.
    open.clear();
    Txn last(db.deps, false);
    ModelTxn lastModel = model.Begin(false);
    for (int k = 0; k < kKeys; ++k) {
      const std::string kk = "k" + std::to_string(k);
      EXPECT_EQ(EngineGet(last, kk), model.Get(lastModel, kk)) << kk;
    }
  }
}

// One transaction of the concurrent run, as it happened.
struct Record {
  std::string id;  // its own marker key, written by every read-write transaction
  uint64_t readTs = 0;
  bool update = false;
  struct Read {
    std::string key;
    Answer got;
    std::optional<std::optional<std::string>> own;  // set: the key was written earlier in it
  };
  std::vector<Read> readsDone;
  std::map<std::string, std::optional<std::string>> writes;
  std::set<std::string> dbReads;
  enum { kCommitted, kConflict, kDiscarded } outcome = kDiscarded;
  uint64_t nextTsAfter = 0;  // the oracle's next timestamp once the commit returned
};

TEST(TxnModelTest, ConcurrentTransactionsKeepSnapshotIsolation) {
  constexpr int kThreads = 5, kPerThread = 400, kKeys = 8;
  TestDB db;
  std::vector<std::vector<Record>> histories(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(1000 + t);
      for (int n = 0; n < kPerThread; ++n) {
        Record r;
        r.id = "id/" + std::to_string(t) + "/" + std::to_string(n);
        r.update = rng() % 4 != 0;
        Txn txn(db.deps, r.update);
        r.readTs = txn.ReadTs();
        const int ops = 1 + int(rng() % 6);
        for (int o = 0; o < ops; ++o) {
          const std::string k = "k" + std::to_string(rng() % kKeys);
          const int kind = int(rng() % 10);
          if (kind < 5 || !r.update) {
            Record::Read rd{k, EngineGet(txn, k), std::nullopt};
            if (auto w = r.writes.find(k); w != r.writes.end()) {
              rd.own = w->second;
            } else if (r.update) {
              r.dbReads.insert(k);
            }
            r.readsDone.push_back(std::move(rd));
          } else if (kind < 8) {
            const std::string v = r.id + "=" + std::to_string(o);
            EXPECT_TRUE(txn.Set(k, v).ok());
            r.writes[k] = v;
          } else {
            EXPECT_TRUE(txn.Delete(k).ok());
            r.writes[k] = std::nullopt;
          }
        }
        if (r.update && rng() % 8 != 0) {
          EXPECT_TRUE(txn.Set(r.id, "").ok());
          core::Error err = txn.Commit();
          r.nextTsAfter = db.orc->nextTs();
          if (err.ok()) {
            r.outcome = Record::kCommitted;
          } else {
            EXPECT_TRUE(err.Is(ErrConflict)) << err.Message();
            r.outcome = Record::kConflict;
          }
        } else {
          txn.Discard();
        }
        histories[t].push_back(std::move(r));
      }
    });
  }
  for (auto& th : threads) th.join();

  // The model from what reached the store: commit timestamp -> writes.
  ASSERT_EQ(db.store.OutOfOrderBatches(), 0);
  VersionedModel model;
  std::map<std::string, uint64_t> commitTsOf;  // marker key -> commit timestamp
  for (const auto& batch : db.store.Batches()) {
    std::map<std::string, std::optional<std::string>> writes;
    uint64_t ts = 0;
    for (const Entry& e : batch) {
      if (e.meta & kMetaTxnEnd) continue;
      ts = ParseTs(e.Key);
      const std::string user(ParseKey(e.Key));
      if (user.starts_with("id/")) {
        ASSERT_TRUE(commitTsOf.emplace(user, ts).second);
      } else {
        writes[user] = (e.meta & kMetaDeleted) ? std::nullopt : std::optional(e.Value);
      }
    }
    model.Apply(ts, writes);
  }

  int committed = 0, conflicts = 0;
  for (const auto& history : histories) {
    for (const Record& r : history) {
      SCOPED_TRACE(r.id);
      for (const auto& rd : r.readsDone) {
        const Answer want = rd.own ? (*rd.own ? Answer{true, **rd.own, r.readTs} : Answer{})
                                   : model.ReadAt(rd.key, r.readTs);
        EXPECT_EQ(rd.got, want) << "read of " << rd.key << " at " << r.readTs;
      }
      auto ts = commitTsOf.find(r.id);
      switch (r.outcome) {
        case Record::kCommitted:
          ++committed;
          ASSERT_NE(ts, commitTsOf.end()) << "an acknowledged commit is missing";
          EXPECT_GT(ts->second, r.readTs);
          EXPECT_FALSE(model.WroteAnyBetween(r.readTs, ts->second, r.dbReads))
              << "committed over a conflicting write";
          break;
        case Record::kConflict:
          ++conflicts;
          EXPECT_EQ(ts, commitTsOf.end()) << "a refused commit was written";
          EXPECT_TRUE(model.WroteAnyBetween(r.readTs, r.nextTsAfter, r.dbReads))
              << "a conflict without a cause";
          break;
        case Record::kDiscarded:
          EXPECT_EQ(ts, commitTsOf.end());
          break;
      }
    }
  }
  EXPECT_GT(committed, 100);
  EXPECT_GT(conflicts, 10);
}

}  // namespace
}  // namespace ketradb
