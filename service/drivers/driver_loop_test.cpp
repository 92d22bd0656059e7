#include "service/drivers/driver_loop.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "service/drivers/driver_testing.h"

namespace bridge {
namespace {

using testing::CapturedLog;
using testing::HookStore;

// Records the swaps it is given; `on_item` runs for each.
class TestDriver final : public DriverLoop {
 public:
  TestDriver(std::shared_ptr<SwapStore> store, logging::Logger log)
      : DriverLoop(std::move(store), std::chrono::hours(1), std::move(log),
                   testing::kTestDriverShape, std::chrono::seconds(3)) {}
  std::string StatsJSON() const override { return "{\"ticks\":" + std::to_string(ticks()) + "}"; }
  std::vector<std::string> seen;
  std::function<void()> on_item;

 protected:
  void ProcessOne(const core::Context&, const Swap& swap) override {
    seen.push_back(swap.ID);
    if (on_item) on_item();
  }
};

class DriverLoopTest : public ::testing::Test {
 protected:
  std::shared_ptr<HookStore> store_ = std::make_shared<HookStore>();
  CapturedLog log_;
  std::shared_ptr<TestDriver> driver_ = std::make_shared<TestDriver>(store_, log_.log);

  std::string AddCompleted(std::string id) {
    Swap s;
    s.ID = std::move(id);
    s.Status = SwapStatus::kCompleted;
    return store_->Add(s);
  }
};

TEST_F(DriverLoopTest, RunUnderEndedContextTicksOnceAndLogsStartAndStop) {
  AddCompleted("swap_a");
  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();

  core::Error err = driver_->Run(ctx);
  EXPECT_TRUE(err.Is(core::Canceled));
  EXPECT_FALSE(driver_->Running());
  EXPECT_EQ(driver_->ticks(), 1u);
  // The tick ran, but swaps are not processed once the context has ended.
  EXPECT_TRUE(driver_->seen.empty());

  auto lines = log_.out->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "{\"level\":\"info\",\"interval\":3600000,\"per_item_timeout\":3000,"
            "\"time\":\"2026-03-04T05:06:07+02:00\",\"message\":\"test driver started\"}\n");
  EXPECT_NE(lines[1].find("\"level\":\"debug\",\"count\":1,"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"message\":\"test driver tick\""), std::string::npos);
  EXPECT_EQ(lines[2],
            "{\"level\":\"info\",\"reason\":\"context canceled\",\"stats\":{\"ticks\":1},"
            "\"time\":\"2026-03-04T05:06:07+02:00\",\"message\":\"test driver stopped\"}\n");
}

TEST_F(DriverLoopTest, SecondRunReturnsAtOnceAndStopEndsTheFirst) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  store_->on_list = [&]() -> core::Error {
    if (first) {
      first = false;
      entered.set_value();
      released.wait();
    }
    return {};
  };

  driver_->Stop();  // no run yet: no effect on the run below
  core::Error first_result;
  std::thread runner([&] { first_result = driver_->Run(core::Context()); });
  entered.get_future().wait();  // the first run is inside its first tick

  EXPECT_TRUE(driver_->Running());
  EXPECT_FALSE(driver_->Run(core::Context()));  // returns at once, no error
  EXPECT_TRUE(driver_->Running());

  driver_->Stop();
  driver_->Stop();  // further calls have no effect
  release.set_value();
  runner.join();
  EXPECT_TRUE(first_result.Is(core::Canceled));
  EXPECT_FALSE(driver_->Running());
  EXPECT_EQ(log_.With("test driver started").size(), 1u);
  EXPECT_EQ(log_.With("test driver stopped").size(), 1u);
}

TEST_F(DriverLoopTest, DriverThreadCancelEndsTheLoop) {
  auto thread = std::make_unique<DriverThread>(driver_, core::Context());
  thread->Cancel();
  thread->Join();
  EXPECT_FALSE(driver_->Running());
  EXPECT_EQ(log_.With("\"reason\":\"context canceled\"").size(), 1u);
  thread.reset();  // destroying a joined thread is fine
}

TEST_F(DriverLoopTest, ListFailureIsCountedAndEndsTheTick) {
  AddCompleted("swap_a");
  store_->on_list = [] { return core::New("swap_store: disk on fire"); };
  driver_->Tick(core::Context());
  EXPECT_EQ(driver_->ticks(), 1u);
  EXPECT_EQ(driver_->list_errors(), 1u);
  EXPECT_TRUE(driver_->seen.empty());
  auto lines = log_.With("test driver: list swaps");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"warn\",\"err\":\"swap_store: disk on fire\""),
            std::string::npos)
      << lines[0];
}

TEST_F(DriverLoopTest, TickListsOnlyItsStatusAndStopsWhenTheContextEnds) {
  AddCompleted("swap_a");
  AddCompleted("swap_b");
  Swap other;
  other.ID = "swap_other";
  store_->Add(other);  // user_deposit_pending: not listed

  driver_->Tick(core::Context());
  EXPECT_EQ(driver_->seen.size(), 2u);

  auto [ctx, cancel] = core::WithCancel(core::Context());
  driver_->seen.clear();
  driver_->on_item = [&] { cancel(); };
  driver_->Tick(ctx);
  EXPECT_EQ(driver_->seen.size(), 1u);  // the second swap is not started
}

TEST_F(DriverLoopTest, EmptyListLogsNoTickLine) {
  driver_->Tick(core::Context());
  EXPECT_TRUE(log_.With("test driver tick").empty());
}

// The health document reads Running() as soon as start-up has made the thread: it must be true.
TEST_F(DriverLoopTest, ThreadIsRunningOnceConstructedAndStoppedOnceDestroyed) {
  {
    DriverThread t(driver_, core::Context());
    EXPECT_TRUE(driver_->Running());
  }
  EXPECT_FALSE(driver_->Running());
  EXPECT_EQ(log_.With("test driver stopped").size(), 1u);

  bool seen_running = false;
  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  EXPECT_TRUE(driver_->Run(ctx, [&] { seen_running = driver_->Running(); }).Is(core::Canceled));
  EXPECT_TRUE(seen_running);
}

TEST(PositiveOrTest, SubstitutesNonPositive) {
  using std::chrono::seconds;
  EXPECT_EQ(PositiveOr(seconds(0), seconds(15)), seconds(15));
  EXPECT_EQ(PositiveOr(seconds(-1), seconds(15)), seconds(15));
  EXPECT_EQ(PositiveOr(seconds(2), seconds(15)), seconds(2));
}

}  // namespace
}  // namespace bridge
