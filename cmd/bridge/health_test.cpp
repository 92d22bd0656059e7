/*
 * Checks health entries and the rendered document without starting a driver thread or a persistent
 * store. A minimal driver supplies a tick count to read through its entry, while the store tests
 * register lambdas over local variables and search the rendered text. Some searches include
 * neighbouring keys, so they also pin the key order.
 */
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
  // No thread runs the loop here; Tick is called directly below, so the count goes from 0 to 1 on
  // this thread.
  EXPECT_FALSE(h.running());
  driver->Tick(core::Context());
  EXPECT_EQ(h.stats_json(), "{\"ticks\":1}");
}

TEST(HealthTest, StoreFiguresAppearOnlyWhenSet) {
  Health h("v", profile::BridgeClassicalCompat());
  EXPECT_EQ(h.Render().find("store_stats"), std::string::npos);
  int reads = 0;
  h.SetStoreFigures([&reads] {
    ++reads;
    return EngineFigures{.Levels = {{.Level = 0, .Tables = 1, .Bytes = 9}}, .Level0Tables = 1};
  });
  const std::string doc = h.Render();
  // Only one level and Level0Tables were set, so the other figures show zero; "version" following
  // directly shows the sorted key order.
  EXPECT_NE(doc.find(R"("store_stats":{"levels":[{"level":0,"tables":1,"bytes":9}],)"
                     R"("level0_tables":1,"level0_stall_tables":0,"write_stalls":0,)"
                     R"("write_stall_ms":0,"value_log_bytes":0,"compactions_done":0},)"
                     R"("version":"v"})"),
            std::string::npos)
      << doc;
  // The first Render came before registration, so only the second one counts.
  EXPECT_EQ(reads, 1);  // read afresh on every render
}

// The store's entry: its kind and state, and the last failure's text only while it fails.
TEST(HealthTest, StoreEntryShowsItsKindAndState) {
  Health h("v", profile::BridgeClassicalCompat());
  EXPECT_EQ(h.Render().find(R"("store")"), std::string::npos);
  StoreHealth now;
  h.SetStore("postgresql", [&now] { return now; });
  EXPECT_NE(h.Render().find(R"("store":{"kind":"postgresql","state":"ok"},)"), std::string::npos)
      << h.Render();
  // The lambda captured `now` by reference, so the next Render sees this without another SetStore;
  // the quotes in the text must come out escaped.
  now = StoreHealth{.ok = false, .error = "postgres: connect: refused \"x\""};
  const std::string doc = h.Render();
  EXPECT_NE(doc.find(R"("store":{"error":"postgres: connect: refused \"x\"",)"
                     R"("kind":"postgresql","state":"failing"},)"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"("status":"ok")"), std::string::npos) << doc;
}

}  // namespace
}  // namespace bridge
