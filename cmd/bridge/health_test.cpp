#include "cmd/bridge/health.h"

#include <gtest/gtest.h>

#include "service/drivers/driver_testing.h"

namespace bridge {
namespace {

// A driver that only counts its ticks.
class TestDriver final : public DriverLoop {
 public:
  TestDriver(std::shared_ptr<SwapStore> store, logging::Logger log)
      : DriverLoop(std::move(store), std::chrono::hours(1), std::move(log),
                   testing::kTestDriverShape, std::chrono::seconds(3)) {}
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
