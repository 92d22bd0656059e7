#pragma once
// Cache: a cost-bounded concurrent map from 64-bit keys to copyable handles.
//
// Stand-in with the shared cache's interface (one lock, least-recently-used eviction, no
// admission sketch) so that the table layer builds before the full cache lands; the full cache
// replaces this file.
//
// OnExit runs exactly once for every value handed to Set (refused, replaced, evicted, deleted,
// cleared or resident at destruction), after the lock is released.
//
// Thread safety: every member may be called from any thread, except the destructor.
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ketradb {

template <class V>
class Cache {
 public:
  struct Options {
    int64_t MaxCost = 0;
    int NumShards = 16;
    std::function<void(V&&)> OnExit;
  };

  explicit Cache(Options opts) : opts_(std::move(opts)) {}
  ~Cache() { Clear(); }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  bool Set(uint64_t key, V value, int64_t cost) {
    std::vector<V> gone;
    bool admitted = false;
    if (cost < 1) cost = 1;
    {
      std::lock_guard lock(mu_);
      if (auto it = map_.find(key); it != map_.end()) {
        used_ -= it->second->cost;
        gone.push_back(std::move(it->second->value));
        lru_.erase(it->second);
        map_.erase(it);
      }
      if (cost <= opts_.MaxCost) {
        while (used_ + cost > opts_.MaxCost && !lru_.empty()) {
          used_ -= lru_.back().cost;
          map_.erase(lru_.back().key);
          gone.push_back(std::move(lru_.back().value));
          lru_.pop_back();
        }
        lru_.push_front(Entry{key, std::move(value), cost});
        map_[key] = lru_.begin();
        used_ += cost;
        admitted = true;
      }
    }
    if (!admitted) gone.push_back(std::move(value));
    release(gone);
    return admitted;
  }

  std::optional<V> Get(uint64_t key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->value;
  }

  void Del(uint64_t key) {
    std::vector<V> gone;
    {
      std::lock_guard lock(mu_);
      auto it = map_.find(key);
      if (it == map_.end()) return;
      used_ -= it->second->cost;
      gone.push_back(std::move(it->second->value));
      lru_.erase(it->second);
      map_.erase(it);
    }
    release(gone);
  }

  void Clear() {
    std::vector<V> gone;
    {
      std::lock_guard lock(mu_);
      for (auto& e : lru_) gone.push_back(std::move(e.value));
      lru_.clear();
      map_.clear();
      used_ = 0;
    }
    release(gone);
  }

 private:
  struct Entry {
    uint64_t key;
    V value;
    int64_t cost;
  };
  void release(std::vector<V>& gone) {
    for (auto& v : gone)
      if (opts_.OnExit) opts_.OnExit(std::move(v));
  }

  Options opts_;
  std::mutex mu_;
  std::list<Entry> lru_;
  std::unordered_map<uint64_t, typename std::list<Entry>::iterator> map_;
  int64_t used_ = 0;
};

}  // namespace ketradb
