#include "ketradb/cache_monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ketradb/logger.h"
#include "ketradb/options.h"

namespace ketradb {
namespace {

using namespace std::chrono_literals;

class Lines : public Logger {
 public:
  void Log(LogLevel level, std::string_view message) override {
    lines.push_back(std::to_string(static_cast<int>(level)) + " " + std::string(message));
  }
  std::vector<std::string> lines;
};

class CacheMonitorTest : public ::testing::Test {
 protected:
  CacheMonitorTest() {
    opt_ = DefaultOptions("/unused").WithLogger(log_);
    stats_.Entries = 100;
  }
  // Moves the counters on as one interval would: `left` entries leave, hits and misses as given.
  void Interval(uint64_t left, uint64_t hits, uint64_t misses) {
    stats_.KeysEvicted += left;
    stats_.Hits += hits;
    stats_.Misses += misses;
  }
  std::shared_ptr<Lines> log_ = std::make_shared<Lines>();
  Options opt_;
  CacheStats stats_;
};

// 100 entries resident while 1000 leave in a minute: they live 6 s; with a hit ratio of 0.2 the
// cache is too small.
TEST_F(CacheMonitorTest, ShortLivesWithFewHitsWarn) {
  cacheMonitor m(
      opt_, [this] { return stats_; }, nullptr);
  Interval(1000, 20, 80);
  m.Tick(60s);
  ASSERT_EQ(log_->lines.size(), 2u);
  EXPECT_TRUE(
      log_->lines[0].starts_with("2 Block cache might be too small. Metrics: hit: 20 miss: "
                                 "80"))
      << log_->lines[0];
  EXPECT_EQ(log_->lines[1], "2 Cache life expectancy (in seconds): +6.00\n");
}

TEST_F(CacheMonitorTest, NoWarningWhenLivesAreLongOrHitsPlenty) {
  struct Case {
    const char* what;
    uint64_t left, hits, misses;
  };
  const Case cases[] = {
      {"long lives", 100, 20, 80},       // 60 s each
      {"good hit ratio", 1000, 50, 50},  // 0.5
      {"no hits at all", 1000, 0, 100},  // nothing to gain from a larger cache either
      {"nothing left", 0, 20, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_->lines.clear();
    stats_ = CacheStats{.Entries = 100};
    cacheMonitor m(
        opt_, [this] { return stats_; }, [this] { return stats_; });
    Interval(c.left, c.hits, c.misses);
    m.Tick(60s);
    EXPECT_TRUE(log_->lines.empty()) << log_->lines[0];
  }
}

// A healthy cache that has seen more than 1000 entries leave reports its figures on every fifth
// look.
TEST_F(CacheMonitorTest, HealthyCachesReportEveryFifthLook) {
  cacheMonitor m(opt_, nullptr, [this] { return stats_; });
  for (int tick = 1; tick <= 10; ++tick) {
    Interval(tick <= 2 ? 600 : 10, 90, 10);
    m.Tick(60s);
    const size_t want = tick < 5 ? 0 : tick < 10 ? 1 : 2;
    EXPECT_EQ(log_->lines.size(), want) << tick;
  }
  EXPECT_TRUE(log_->lines[0].starts_with("1 Index cache metrics: hit: ")) << log_->lines[0];
}

}  // namespace
}  // namespace ketradb
