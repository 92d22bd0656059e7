#pragma once
// Cache: a cost-bounded concurrent map from 64-bit keys to copyable handles (for the engine,
// shared_ptr<const Block> keyed by table id and block index, and parsed table indexes keyed by
// table id), shared by every reader.
//
// Structure: the key space is split over NumShards shards by a hash of the key. Each shard has
// its own reader/writer lock, its own share of MaxCost (MaxCost / NumShards, the remainder spread
// over the first shards), a CLOCK ring of entries (each with a referenced bit that a Get sets) and
// a frequency sketch of the keys it was asked about (Get and Set both count, hit or miss). Get
// takes the shard lock shared and writes nothing that a hot entry has not already written, so
// readers of the same shard run in parallel; Set, Del and Clear take it exclusively.
//
// Admission: a Set of a new key that does not fit is weighed against the entries it would push
// out, chosen by the CLOCK hand (an entry referenced since the hand last passed loses its bit and
// is passed over once) until enough cost is freed. If any of them was asked
// for more often than the newcomer, the newcomer is refused and nothing is evicted. So a scan of
// blocks read once each does not flush blocks that are read again and again, while a cache of
// equally cold entries behaves as a plain LRU. A Set of a key already present replaces its value
// without this check. A Set whose cost exceeds its shard's share is always refused (and removes a
// present entry of that key, so a refused Set never leaves an older value to be served).
//
// Costs: a negative cost is refused; a cost of 0 is charged as 1 so that the number of entries is
// bounded too. Bound: after any call returns, the sum of the charged costs of resident entries is
// at most MaxCost (each shard stays within its share at all times; no entry is ever in flight).
//
// OnExit: runs exactly once for every value handed to Set: when it is refused, replaced by another
// Set of its key, evicted, deleted, cleared, or resident when the cache is destroyed. It always
// runs after the shard lock is released, on the thread of the call that let the value go, so it may
// call back into the cache. It receives the cache's own copy of the handle; copies returned by Get
// before stay valid (they are the caller's).
//
// Thread safety: every member may be called from any number of threads at once, except that the
// destructor requires that no other call is running.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ketradb/cache/frequency_sketch.h"

namespace ketradb {

// Counters of a cache since it was made (Clear does not reset them).
struct CacheStats {
  uint64_t Hits = 0;
  uint64_t Misses = 0;
  uint64_t KeysAdded = 0;     // new keys admitted
  uint64_t KeysUpdated = 0;   // Sets that replaced the value of a present key
  uint64_t KeysRejected = 0;  // Sets refused (admission, or cost too large)
  uint64_t KeysEvicted = 0;   // entries pushed out to make room
  uint64_t KeysDeleted = 0;   // entries removed by Del or Clear
  int64_t Cost = 0;           // charged cost resident now
  int64_t Entries = 0;        // entries resident now

  double HitRatio() const {
    const uint64_t all = Hits + Misses;
    return all == 0 ? 0.0 : static_cast<double>(Hits) / static_cast<double>(all);
  }
};

template <class V>
class Cache {
 public:
  struct Options {
    int64_t MaxCost = 0;  // total cost bound; <= 0 refuses every Set
    int NumShards = 16;   // clamped to 1 … 1024
    std::function<void(V&&)> OnExit;
    // Frequency counters per shard; 0 chooses ten per 4 KiB of the shard's share (1024 at least).
    // Counts are halved after that many sightings in the shard.
    int64_t NumCounters = 0;
  };

  explicit Cache(Options opts) : on_exit_(std::move(opts.OnExit)) {
    const int n = std::clamp(opts.NumShards, 1, 1024);
    const int64_t maxCost = std::max<int64_t>(opts.MaxCost, 0);
    shards_.reserve(n);
    for (int i = 0; i < n; ++i) {
      const int64_t share = maxCost / n + (i < maxCost % n ? 1 : 0);
      int64_t counters = opts.NumCounters;
      if (counters <= 0) counters = std::clamp<int64_t>(share / 4096 * 10, 1024, int64_t{1} << 22);
      shards_.push_back(std::make_unique<Shard>(share, counters));
    }
  }
  ~Cache() { Clear(); }

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Offers `value` under `key` at `cost`. True: resident now. False: refused by admission or
  // because the cost does not fit a shard; OnExit has then already run for `value`.
  bool Set(uint64_t key, V value, int64_t cost) {
    const uint64_t h = MixKey(key);
    Shard& s = shardOf(h);
    std::vector<V> gone;
    bool admitted = false;
    {
      std::unique_lock lock(s.mu);
      s.sketch.Increment(h);
      admitted = s.setLocked(key, h, value, cost, gone);
    }
    if (!admitted) gone.push_back(std::move(value));
    release(gone);
    return admitted;
  }

  // A copy of the handle under `key`, or none. Marks the entry referenced.
  std::optional<V> Get(uint64_t key) {
    const uint64_t h = MixKey(key);
    Shard& s = shardOf(h);
    std::shared_lock lock(s.mu);
    s.sketch.Increment(h);
    auto it = s.map.find(key);
    if (it == s.map.end()) {
      s.misses.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    Slot& slot = s.slots[it->second];
    if (slot.ref.load(std::memory_order_relaxed) == 0) slot.ref.store(1, std::memory_order_relaxed);
    s.hits.fetch_add(1, std::memory_order_relaxed);
    return *slot.value;
  }

  // Removes the entry under `key`, if any.
  void Del(uint64_t key) {
    const uint64_t h = MixKey(key);
    Shard& s = shardOf(h);
    std::vector<V> gone;
    {
      std::unique_lock lock(s.mu);
      auto it = s.map.find(key);
      if (it != s.map.end()) {
        ++s.stats.KeysDeleted;
        s.removeLocked(it->second, gone);
      }
    }
    release(gone);
  }

  // Removes every entry and forgets the recorded frequencies. Entries Set concurrently with a
  // Clear may survive it.
  void Clear() {
    for (auto& sp : shards_) {
      Shard& s = *sp;
      std::vector<V> gone;
      {
        std::unique_lock lock(s.mu);
        s.stats.KeysDeleted += s.map.size();
        for (Slot& slot : s.slots) {
          if (slot.value) gone.push_back(std::move(*slot.value));
        }
        s.slots.clear();
        s.free.clear();
        s.map.clear();
        s.hand = 0;
        s.used = 0;
        s.sketch.Clear();
      }
      release(gone);
    }
  }

  CacheStats Stats() const {
    CacheStats out;
    for (const auto& sp : shards_) {
      std::shared_lock lock(sp->mu);
      const CacheStats& st = sp->stats;
      out.Hits += sp->hits.load(std::memory_order_relaxed);
      out.Misses += sp->misses.load(std::memory_order_relaxed);
      out.KeysAdded += st.KeysAdded;
      out.KeysUpdated += st.KeysUpdated;
      out.KeysRejected += st.KeysRejected;
      out.KeysEvicted += st.KeysEvicted;
      out.KeysDeleted += st.KeysDeleted;
      out.Cost += sp->used;
      out.Entries += static_cast<int64_t>(sp->map.size());
    }
    return out;
  }

  // The charged cost resident now.
  int64_t Cost() const {
    int64_t sum = 0;
    for (const auto& sp : shards_) {
      std::shared_lock lock(sp->mu);
      sum += sp->used;
    }
    return sum;
  }
  int NumShards() const { return static_cast<int>(shards_.size()); }

 private:
  // One place in a shard's CLOCK ring; free when `value` is empty. `ref`: 1 referenced since the
  // hand last passed, 0 not, 2 picked as a victim by the Set in progress.
  struct Slot {
    uint64_t key = 0;
    uint64_t hash = 0;
    int64_t cost = 0;
    std::optional<V> value;
    std::atomic<uint8_t> ref{0};
  };

  struct Shard {
    Shard(int64_t share, int64_t counters) : capacity(share), sketch(counters) {}

    // Frees slot `i` and moves its value to `gone`.
    void removeLocked(uint32_t i, std::vector<V>& gone) {
      Slot& slot = slots[i];
      used -= slot.cost;
      map.erase(slot.key);
      gone.push_back(std::move(*slot.value));
      slot.value.reset();
      free.push_back(i);
    }

    // Advances the hand to the next live slot that is neither `keep` nor picked, clearing the
    // referenced bits it passes. REQUIRES: such a slot exists.
    uint32_t nextVictim(uint32_t keep) {
      for (;;) {
        const uint32_t i = static_cast<uint32_t>(hand);
        hand = (hand + 1) % slots.size();
        Slot& slot = slots[i];
        if (!slot.value || i == keep) continue;
        const uint8_t r = slot.ref.load(std::memory_order_relaxed);
        if (r == 2) continue;
        if (r == 1) {
          slot.ref.store(0, std::memory_order_relaxed);
          continue;
        }
        return i;
      }
    }

    // The admission decision and the insert. On false, `value` is left to the caller.
    bool setLocked(uint64_t key, uint64_t h, V& value, int64_t cost, std::vector<V>& gone) {
      auto it = map.find(key);
      const int64_t charge = std::max<int64_t>(cost, 1);
      if (cost < 0 || charge > capacity) {
        if (it != map.end()) removeLocked(it->second, gone);
        ++stats.KeysRejected;
        return false;
      }
      if (it != map.end()) {
        // Replacement: always admitted; others make room.
        const uint32_t i = it->second;
        Slot& slot = slots[i];
        gone.push_back(std::exchange(*slot.value, std::move(value)));
        used += charge - slot.cost;
        slot.cost = charge;
        slot.ref.store(1, std::memory_order_relaxed);
        while (used > capacity) {
          ++stats.KeysEvicted;
          removeLocked(nextVictim(i), gone);
        }
        ++stats.KeysUpdated;
        return true;
      }
      const int64_t need = used + charge - capacity;
      if (need > 0) {
        // Weigh the newcomer against every entry it would push out; evict only if admitted.
        const int freq = sketch.Estimate(h);
        std::vector<uint32_t> victims;
        bool refused = false;
        for (int64_t freed = 0; freed < need;) {
          const uint32_t v = nextVictim(UINT32_MAX);
          slots[v].ref.store(2, std::memory_order_relaxed);
          victims.push_back(v);
          freed += slots[v].cost;
          if (sketch.Estimate(slots[v].hash) > freq) {
            refused = true;
            break;
          }
        }
        if (refused) {
          for (uint32_t v : victims) slots[v].ref.store(0, std::memory_order_relaxed);
          ++stats.KeysRejected;
          return false;
        }
        for (uint32_t v : victims) {
          ++stats.KeysEvicted;
          removeLocked(v, gone);
        }
      }
      uint32_t i;
      if (!free.empty()) {
        i = free.back();
        free.pop_back();
      } else {
        i = static_cast<uint32_t>(slots.size());
        slots.emplace_back();
      }
      Slot& slot = slots[i];
      slot.key = key;
      slot.hash = h;
      slot.cost = charge;
      slot.value.emplace(std::move(value));
      slot.ref.store(0, std::memory_order_relaxed);
      map.emplace(key, i);
      used += charge;
      ++stats.KeysAdded;
      return true;
    }

    mutable std::shared_mutex mu;
    const int64_t capacity;
    int64_t used = 0;  // guarded by mu
    std::deque<Slot> slots;
    std::vector<uint32_t> free;
    size_t hand = 0;
    std::unordered_map<uint64_t, uint32_t> map;
    FrequencySketch sketch;  // Increment under either lock mode
    CacheStats stats;        // under mu exclusive; Hits, Misses, Cost and Entries unused
    alignas(64) std::atomic<uint64_t> hits{0};
    alignas(64) std::atomic<uint64_t> misses{0};
  };

  Shard& shardOf(uint64_t h) { return *shards_[(h >> 32) % shards_.size()]; }

  void release(std::vector<V>& gone) {
    if (!on_exit_) return;
    for (V& v : gone) on_exit_(std::move(v));
  }

  std::function<void(V&&)> on_exit_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace ketradb
