#pragma once
// Cache: a cost-bounded concurrent map from 64-bit keys to copyable handles (for the engine,
// shared_ptr<const Block> keyed by table id and block index, and parsed table indexes keyed by
// table id), shared by every reader.
//
// Structure: the key space is split over NumShards shards by a hash of the key. Each shard has
// its own lock, its own share of MaxCost (MaxCost / NumShards, the remainder spread over the first
// shards), a recency list (least recently used at the tail) and a frequency sketch of the keys it
// was asked about (Get and Set both count, hit or miss).
//
// Admission: a Set of a new key that does not fit is weighed against the entries it would push
// out, taken from the least recently used end until enough cost is freed. If any of them was asked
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
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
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
      std::lock_guard lock(s.mu);
      s.sketch.Increment(h);
      admitted = s.setLocked(key, h, value, cost, gone);
    }
    if (!admitted) gone.push_back(std::move(value));
    release(gone);
    return admitted;
  }

  // A copy of the handle under `key`, or none. Marks the entry recently used.
  std::optional<V> Get(uint64_t key) {
    const uint64_t h = MixKey(key);
    Shard& s = shardOf(h);
    std::lock_guard lock(s.mu);
    s.sketch.Increment(h);
    auto it = s.map.find(key);
    if (it == s.map.end()) {
      ++s.stats.Misses;
      return std::nullopt;
    }
    ++s.stats.Hits;
    s.lru.splice(s.lru.begin(), s.lru, it->second);
    return it->second->value;
  }

  // Removes the entry under `key`, if any.
  void Del(uint64_t key) {
    const uint64_t h = MixKey(key);
    Shard& s = shardOf(h);
    std::vector<V> gone;
    {
      std::lock_guard lock(s.mu);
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
      std::list<Entry> taken;
      {
        std::lock_guard lock(s.mu);
        taken.swap(s.lru);
        s.map.clear();
        s.used = 0;
        s.sketch.Clear();
        s.stats.KeysDeleted += taken.size();
      }
      if (on_exit_) {
        for (Entry& e : taken) on_exit_(std::move(e.value));
      }
    }
  }

  CacheStats Stats() const {
    CacheStats out;
    for (const auto& sp : shards_) {
      std::lock_guard lock(sp->mu);
      const CacheStats& st = sp->stats;
      out.Hits += st.Hits;
      out.Misses += st.Misses;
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
  int64_t Cost() const { return Stats().Cost; }
  int NumShards() const { return static_cast<int>(shards_.size()); }

 private:
  struct Entry {
    uint64_t key;
    uint64_t hash;
    int64_t cost;
    V value;
  };
  using Pos = typename std::list<Entry>::iterator;

  struct Shard {
    Shard(int64_t share, int64_t counters) : capacity(share), sketch(counters) {}

    // Unlinks the entry at `pos` and moves its value to `gone`.
    void removeLocked(Pos pos, std::vector<V>& gone) {
      used -= pos->cost;
      map.erase(pos->key);
      gone.push_back(std::move(pos->value));
      lru.erase(pos);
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
        // Replacement: always admitted; others make room from the cold end.
        Pos pos = it->second;
        gone.push_back(std::exchange(pos->value, std::move(value)));
        used += charge - pos->cost;
        pos->cost = charge;
        lru.splice(lru.begin(), lru, pos);
        while (used > capacity) {
          ++stats.KeysEvicted;
          removeLocked(std::prev(lru.end()), gone);  // never `pos`: it is at the front
        }
        ++stats.KeysUpdated;
        return true;
      }
      const int64_t need = used + charge - capacity;
      if (need > 0) {
        // Weigh the newcomer against every entry it would push out; evict only if admitted.
        const int freq = sketch.Estimate(h);
        int64_t freed = 0;
        int victims = 0;
        for (auto v = lru.rbegin(); freed < need; ++v, ++victims) {
          if (sketch.Estimate(v->hash) > freq) {
            ++stats.KeysRejected;
            return false;
          }
          freed += v->cost;
        }
        for (int i = 0; i < victims; ++i) {
          ++stats.KeysEvicted;
          removeLocked(std::prev(lru.end()), gone);
        }
      }
      lru.push_front(Entry{key, h, charge, std::move(value)});
      map.emplace(key, lru.begin());
      used += charge;
      ++stats.KeysAdded;
      return true;
    }

    mutable std::mutex mu;
    const int64_t capacity;
    int64_t used = 0;
    std::list<Entry> lru;  // front: most recently used
    std::unordered_map<uint64_t, Pos> map;
    FrequencySketch sketch;
    CacheStats stats;  // Cost and Entries unused here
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
