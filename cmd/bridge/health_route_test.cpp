// The served health document is a copy never older than its bound: within it the copy is
// answered, past it the document is rendered again.
#include "cmd/bridge/health_route.h"

#include <gtest/gtest.h>

#include <atomic>

#include "service/drivers/driver_testing.h"

namespace bridge {
namespace {

// A driver whose statistics are its tick count.
class CountingDriver final : public DriverLoop {
 public:
  CountingDriver(std::shared_ptr<SwapStore> store, logging::Logger log)
      : DriverLoop(std::move(store), std::chrono::hours(1), std::move(log),
                   testing::kTestDriverShape, std::chrono::seconds(3)) {}
  std::string StatsJSON() const override { return "{\"ticks\":" + std::to_string(ticks()) + "}"; }

 protected:
  void ProcessOne(const core::Context&, const Swap&) override {}
};

TEST(HealthRoute, CopyIsNeverOlderThanItsBound) {
  testing::CapturedLog log;
  auto driver = std::make_shared<CountingDriver>(std::make_shared<testing::HookStore>(), log.log);
  Health health("v1", profile::BridgeClassicalCompat());
  health.AddDriver(HealthDriverFor(driver));
  std::atomic<int64_t> now_ms{1000};
  HealthRoute route(&health, std::chrono::milliseconds(10), [&] {
    return HealthRoute::SteadyClock::time_point(std::chrono::milliseconds(now_ms.load()));
  });
  auto ticks = [](const std::string& body, int n) {
    return body.find("\"test_stats\":{\"ticks\":" + std::to_string(n) + "}") != std::string::npos;
  };

  const std::string first = route.Body();
  EXPECT_EQ(first, health.Render());
  EXPECT_TRUE(ticks(first, 0)) << first;
  driver->Tick(core::Context());
  now_ms += 9;  // within the bound: the copy
  EXPECT_EQ(route.Body(), first);
  now_ms += 1;  // at the bound: rendered again, and the copy restarts from here
  const std::string second = route.Body();
  EXPECT_TRUE(ticks(second, 1)) << second;
  EXPECT_EQ(second, health.Render());
  driver->Tick(core::Context());
  now_ms += 9;
  EXPECT_EQ(route.Body(), second);
}

}  // namespace
}  // namespace bridge
