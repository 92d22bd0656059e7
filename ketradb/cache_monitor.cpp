/*
 * Turns cumulative cache counters into log lines about cache health. The constructor takes a first
 * reading of the entries that have left, and each tick compares a fresh reading with the stored
 * one, then replaces it. The difference gives the estimated entry life, which together with the
 * hit ratio decides between a warning, an occasional info line and silence.
 */
#include "ketradb/cache_monitor.h"

#include <cstdio>
#include <limits>

#include "ketradb/options.h"

namespace ketradb {

namespace {

constexpr double kShortLifeSeconds = 10;
constexpr double kLowHitRatio = 0.4;
constexpr uint64_t kLifetimesBeforeReport = 1000;
constexpr int64_t kReportEvery = 5;

uint64_t exitsOf(const CacheStats& s) { return s.KeysEvicted + s.KeysDeleted; }

}  // namespace

std::string cacheMetricsString(const CacheStats& s) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "hit: %llu miss: %llu keys-added: %llu keys-updated: %llu keys-evicted: %llu "
                "keys-deleted: %llu keys-rejected: %llu keys-dropped: %llu cost: %lld entries: "
                "%lld hit-ratio: %.2f",
                static_cast<unsigned long long>(s.Hits), static_cast<unsigned long long>(s.Misses),
                static_cast<unsigned long long>(s.KeysAdded),
                static_cast<unsigned long long>(s.KeysUpdated),
                static_cast<unsigned long long>(s.KeysEvicted),
                static_cast<unsigned long long>(s.KeysDeleted),
                static_cast<unsigned long long>(s.KeysRejected),
                static_cast<unsigned long long>(s.KeysDropped), static_cast<long long>(s.Cost),
                static_cast<long long>(s.Entries), s.HitRatio());
  return buf;
}

cacheMonitor::cacheMonitor(const Options& opt, StatsFn blockCache, StatsFn indexCache)
    : opt_(opt),
      block_{"Block cache", std::move(blockCache)},
      index_{"Index cache", std::move(indexCache)} {
  // Starting from the current count keeps entries that left before the monitor existed out of the
  // first tick's estimate.
  for (watched* w : {&block_, &index_}) {
    if (w->stats) w->exits = exitsOf(w->stats());
  }
}

void cacheMonitor::Tick(std::chrono::milliseconds elapsed) {
  // Both caches share this count, so their info lines fall on the same ticks.
  ++ticks_;
  for (watched* w : {&block_, &index_}) {
    if (w->stats) look(*w, elapsed);
  }
}

void cacheMonitor::look(watched& w, std::chrono::milliseconds elapsed) {
  const CacheStats s = w.stats();
  const uint64_t exits = exitsOf(s);
  const uint64_t left = exits - w.exits;
  w.exits = exits;
  // Infinity stands when nothing left, which avoids a division by zero and fails the short-life
  // test below.
  double life = std::numeric_limits<double>::infinity();
  if (left > 0) {
    // With 500 entries resident and 6000 gone in 60 s, life is 500 * 60 / 6000 = 5 s.
    life = static_cast<double>(s.Entries) * std::chrono::duration<double>(elapsed).count() /
           static_cast<double>(left);
  }
  const double hit = s.HitRatio();
  if (life < kShortLifeSeconds && hit > 0 && hit < kLowHitRatio) {
    opt_.Warningf("%s might be too small. Metrics: %s\n", w.name.c_str(),
                  cacheMetricsString(s).c_str());
    opt_.Warningf("Cache life expectancy (in seconds): %+.2f\n", life);
    return;
  }
  // This tests the cache's running total, not the exits since the last tick, so a quiet cache
  // still reports once the total has passed the threshold.
  if (exits > kLifetimesBeforeReport && ticks_ % kReportEvery == 0) {
    opt_.Infof("%s metrics: %s\n", w.name.c_str(), cacheMetricsString(s).c_str());
  }
}

}  // namespace ketradb
