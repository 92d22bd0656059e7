#include "cmd/bridge/health.h"

#include <gtest/gtest.h>

#include "service/drivers/driver_testing.h"

namespace bridge {
namespace {

constexpr DriverShape kTestShape{
    .status = SwapStatus::kCompleted,
    .started = "test driver started",
    .stopped = "test driver stopped",
    .list_failed = "test driver: list swaps",
    .tick = "test driver tick",
    .tick_count_key = "count",
    .setting_key = "per_item_timeout",
    .running_key = "test_driver",
    .stats_key = "test_stats",
};

// A driver that only counts its ticks.
class TestDriver final : public DriverLoop {
 public:
  TestDriver(std::shared_ptr<SwapStore> store, logging::Logger log)
      : DriverLoop(std::move(store), std::chrono::hours(1), std::move(log), kTestShape,
                   std::chrono::seconds(3)) {}
  std::string StatsJSON() const override { return "{\"ticks\":" + std::to_string(ticks()) + "}"; }

 protected:
  void ProcessOne(const core::Context&, const Swap&) override {}
};

TEST(HealthDriverForTest, HealthEntryReadsTheDriver) {
  testing::CapturedLog log;
  auto driver = std::make_shared<TestDriver>(std::make_shared<testing::HookStore>(), log.log);
  HealthDriver h = HealthDriverFor(driver);
  EXPECT_EQ(h.running_key, "test_driver");
  EXPECT_EQ(h.stats_key, "test_stats");
  EXPECT_FALSE(h.running());
  driver->Tick(core::Context());
  EXPECT_EQ(h.stats_json(), "{\"ticks\":1}");
}

}  // namespace
}  // namespace bridge
