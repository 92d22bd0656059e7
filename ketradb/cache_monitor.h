#pragma once
// cacheMonitor: the database's periodic look at its block and index caches (every minute). A
// cache whose entries live less than 10 s on average while its hit ratio is above 0 and below 0.4
// is probably too small, and a warning says so; otherwise, once more than 1000 entries have left
// a cache, its figures are logged at info level on every fifth look.
//
// Mean entry life: the caches record no per-entry times, so it is estimated from their counters
// by Little's law: entries resident now × the time since the previous look ÷ the entries that
// left (evicted, deleted, cleared) meanwhile. With none leaving, life is unbounded.
//
// Thread safety: Tick from one thread at a time (the monitor task's).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "ketradb/cache/cache.h"

namespace ketradb {

struct Options;

inline constexpr std::chrono::milliseconds kCacheMonitorInterval = std::chrono::minutes(1);

// The figures of a cache as the monitor logs them.
std::string cacheMetricsString(const CacheStats& s);

class cacheMonitor {
 public:
  // The counters of the block and the index cache; either may be null (no such cache).
  // REQUIRES: opt outlives the monitor.
  using StatsFn = std::function<CacheStats()>;
  cacheMonitor(const Options& opt, StatsFn blockCache, StatsFn indexCache);

  // One look, `elapsed` after the previous one (or the monitor's creation).
  void Tick(std::chrono::milliseconds elapsed);

 private:
  struct watched {
    std::string name;
    StatsFn stats;
    uint64_t exits = 0;  // entries that had left at the previous look
  };
  void look(watched& w, std::chrono::milliseconds elapsed);

  const Options& opt_;
  watched block_, index_;
  int64_t ticks_ = 0;
};

}  // namespace ketradb
