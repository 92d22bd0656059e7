#pragma once
// The crash tests' workload (tests only): a few streams of transactions, each committed by its
// own writer thread — transactions 0, 1, 2, … of a stream one after another — and each fully
// determined by (seed, stream, number), so that a checker that knows only the seed can tell from
// a database which transactions it holds and whether any of them is there only in part. The
// streams' commits meet in the engine's write batches.
//
// Transaction i of stream s writes its own keys "u/<s>/<i>/<j>" (2 to 5 of them) and, in the
// overwrite phase, also sets or deletes a few of the stream's 64 slots "s/<s>/<n>" that many of
// its transactions rewrite. The phase changes every 40 transactions: small values (kept in the
// memtables and tables), large values (half of them in the value log, which also fills memtables
// and value-log files quickly), and overwrites (versions piling up on the same keys for
// compaction to drop).
//
// Because a stream's writer waits for each commit before the next, what a crash can leave of a
// stream is a prefix: transactions 0 … P−1 whole and nothing of the rest. Verify finds each
// stream's P and checks exactly that, value by value, and that each slot holds what the last of
// them to touch it left.
//
// Thread safety: pure functions over a DB used as its own header says.
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "ketradb/db.h"
#include "ketradb/options.h"
#include "ketradb/txn.h"
#include "ketradb/txn_errors.h"

namespace ketradb::crashtest {

inline constexpr int kSlots = 64;
inline constexpr int kStreams = 3;
inline constexpr uint64_t kPhaseLen = 40;
inline constexpr int64_t kValueThreshold = 1024;

enum class Phase { kSmall = 0, kLarge = 1, kOverwrite = 2 };

inline Phase PhaseOf(uint64_t i) { return static_cast<Phase>((i / kPhaseLen) % 3); }
inline const char* PhaseName(Phase p) {
  switch (p) {
    case Phase::kSmall:
      return "small";
    case Phase::kLarge:
      return "large";
    case Phase::kOverwrite:
      return "overwrite";
  }
  return "?";
}

// The engine's settings for the crash tests: durable commits, and everything small enough that a
// few hundred transactions rotate memtables, roll value-log files over and run compactions.
inline Options CrashOptions(const std::string& dir) {
  Options o = DefaultOptions(dir).WithLogger(nullptr);
  o.SyncWrites = true;
  o.MemTableSize = 256 << 10;
  o.ValueThreshold = kValueThreshold;
  o.ValueLogFileSize = 1 << 20;
  o.BaseTableSize = 64 << 10;
  o.BaseLevelSize = 256 << 10;
  o.NumLevelZeroTables = 2;
  o.NumLevelZeroTablesStall = 6;
  o.NumMemtables = 3;
  o.NumCompactors = 2;
  o.CompactL0OnClose = true;
  o.BlockCacheSize = 1 << 20;
  return o;
}

inline uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

struct SlotOp {
  int slot = 0;
  bool del = false;
  size_t len = 0;
};

struct TxnPlan {
  std::vector<size_t> lens;  // one per own key
  std::vector<SlotOp> slots;
};

inline uint64_t StreamSeed(uint64_t seed, int stream) {
  return Mix(seed + 0x632BE59BD9B4E019ull * static_cast<uint64_t>(stream + 1));
}

// `seed`: the stream's (StreamSeed).
inline TxnPlan PlanOf(uint64_t seed, uint64_t i) {
  uint64_t h = Mix(seed ^ Mix(i));
  auto next = [&h] { return h = Mix(h); };
  TxnPlan p;
  switch (PhaseOf(i)) {
    case Phase::kSmall:
      p.lens.resize(2 + next() % 4);
      for (size_t& l : p.lens) l = 16 + next() % 400;
      break;
    case Phase::kLarge:
      p.lens.resize(2 + next() % 3);
      for (size_t& l : p.lens) {
        l = next() % 2 ? kValueThreshold + next() % 6000 : 16 + next() % (kValueThreshold - 16);
      }
      break;
    case Phase::kOverwrite:
      p.lens.resize(2);
      for (size_t& l : p.lens) l = 16 + next() % 200;
      p.slots.resize(3 + next() % 4);
      for (SlotOp& s : p.slots) {
        s.slot = static_cast<int>(next() % kSlots);
        s.del = next() % 4 == 0;
        s.len = next() % 3 == 0 ? kValueThreshold + next() % 3000 : 8 + next() % 300;
      }
      break;
  }
  return p;
}

inline std::string OwnKey(int stream, uint64_t i, size_t j) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "u/%d/%010llu/%zu", stream, static_cast<unsigned long long>(i), j);
  return buf;
}

inline std::string SlotKey(int stream, int s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "s/%d/%02d", stream, s);
  return buf;
}

// The value of transaction i under `tag` (own key j: tag j; slot n: 1000 + n), `len` bytes.
inline std::string ValueOf(uint64_t seed, uint64_t i, size_t tag, size_t len) {
  char head[48];
  std::snprintf(head, sizeof head, "v%llu.%zu:", static_cast<unsigned long long>(i), tag);
  std::string v = head;
  uint64_t h = Mix(seed ^ Mix(i * 131 + tag));
  while (v.size() < len) {
    h = Mix(h);
    v.push_back(static_cast<char>('a' + h % 26));
  }
  v.resize(len);
  return v;
}

// Commits transaction i of `stream`.
inline core::Error Commit(DB& db, uint64_t seed, int stream, uint64_t i) {
  const uint64_t ss = StreamSeed(seed, stream);
  const TxnPlan p = PlanOf(ss, i);
  return db.Update([&](Txn& t) -> core::Error {
    for (size_t j = 0; j < p.lens.size(); ++j) {
      if (auto err = t.Set(OwnKey(stream, i, j), ValueOf(ss, i, j, p.lens[j]))) return err;
    }
    for (const SlotOp& s : p.slots) {
      core::Error err = s.del
                            ? t.Delete(SlotKey(stream, s.slot))
                            : t.Set(SlotKey(stream, s.slot), ValueOf(ss, i, 1000 + s.slot, s.len));
      if (err) return err;
    }
    return {};
  });
}

// Finds each stream's P (see above) and checks the database against transactions 0 … P−1 of
// every stream. Errors describe the first difference found.
inline core::Result<std::vector<uint64_t>> Verify(DB& db, uint64_t seed, int streams) {
  std::vector<uint64_t> prefixes;
  core::Error err = db.View([&](Txn& t) -> core::Error {
    auto get = [&t](const std::string& key) -> core::Result<std::optional<std::string>> {
      auto item = t.Get(key);
      if (!item) {
        if (item.error().Is(ErrKeyNotFound)) return std::optional<std::string>();
        return core::Fail(core::Wrap(item.error(), "reading " + key + ": "));
      }
      auto v = item->ValueCopy();
      if (!v) return core::Fail(core::Wrap(v.error(), "value of " + key + ": "));
      return std::optional<std::string>(std::move(*v));
    };
    for (int st = 0; st < streams; ++st) {
      const uint64_t ss = StreamSeed(seed, st);
      auto describe = [st](uint64_t i, const std::string& what) {
        return core::New("stream " + std::to_string(st) + ", transaction " + std::to_string(i) +
                         ": " + what);
      };
      // Whole transactions up to the first one whose first key is missing.
      uint64_t prefix = 0;
      for (uint64_t i = 0;; ++i) {
        const TxnPlan p = PlanOf(ss, i);
        auto first = get(OwnKey(st, i, 0));
        if (!first) return first.error();
        if (!first->has_value()) {
          prefix = i;
          break;
        }
        for (size_t j = 0; j < p.lens.size(); ++j) {
          auto v = j == 0 ? std::move(first) : get(OwnKey(st, i, j));
          if (!v) return v.error();
          if (!v->has_value()) {
            return describe(i, "only in part: " + OwnKey(st, i, j) + " is missing");
          }
          if (**v != ValueOf(ss, i, j, p.lens[j])) {
            return describe(i, OwnKey(st, i, j) + " holds a wrong value");
          }
        }
      }
      // Nothing of the transactions after the prefix (only the next two can have begun at all).
      for (uint64_t i = prefix; i < prefix + 3; ++i) {
        const TxnPlan p = PlanOf(ss, i);
        for (size_t j = 0; j < p.lens.size(); ++j) {
          auto v = get(OwnKey(st, i, j));
          if (!v) return v.error();
          if (v->has_value()) {
            return describe(i, "only in part or out of order: " + OwnKey(st, i, j) +
                                   " is there while the prefix ends at " + std::to_string(prefix));
          }
        }
      }
      // Each slot as the prefix left it.
      std::map<int, std::pair<uint64_t, SlotOp>> last;
      for (uint64_t i = 0; i < prefix; ++i) {
        if (PhaseOf(i) != Phase::kOverwrite) continue;
        for (const SlotOp& s : PlanOf(ss, i).slots) last[s.slot] = {i, s};
      }
      for (int s = 0; s < kSlots; ++s) {
        auto v = get(SlotKey(st, s));
        if (!v) return v.error();
        auto it = last.find(s);
        std::optional<std::string> want;
        if (it != last.end() && !it->second.second.del) {
          want = ValueOf(ss, it->second.first, 1000 + s, it->second.second.len);
        }
        if (*v != want) {
          return core::New(
              SlotKey(st, s) + " does not hold what transaction " +
              (it == last.end() ? std::string("(none)") : std::to_string(it->second.first)) +
              " left (prefix " + std::to_string(prefix) + ")");
        }
      }
      prefixes.push_back(prefix);
    }
    return {};
  });
  if (err) return core::Fail(err);
  return prefixes;
}

}  // namespace ketradb::crashtest
