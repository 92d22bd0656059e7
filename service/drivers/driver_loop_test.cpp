#include "service/drivers/driver_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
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

// Records, for every swap it is given, the thread it ran on; swaps with the same "sender" share a
// lane, ordered by "dest_nonce". `on_item` runs for each swap.
class LaneDriver final : public DriverLoop {
 public:
  LaneDriver(std::shared_ptr<SwapStore> store, logging::Logger log)
      : DriverLoop(std::move(store), std::chrono::hours(1), std::move(log),
                   testing::kTestDriverShape, std::chrono::seconds(3)) {}
  std::string StatsJSON() const override { return "{}"; }

  struct Seen {
    std::string id;
    std::thread::id thread;
  };
  std::vector<Seen> Log() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::function<void(const Swap&)> on_item;

 protected:
  void ProcessOne(const core::Context&, const Swap& swap) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back({swap.ID, std::this_thread::get_id()});
    }
    if (on_item) on_item(swap);
  }
  std::string LaneKey(const Swap& swap) const override { return swap.Sender; }
  bool LaneBefore(const Swap& a, const Swap& b) const override {
    return a.DestNonce.value_or(0) < b.DestNonce.value_or(0);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
};

class ConcurrentTickTest : public DriverLoopTest {
 protected:
  std::shared_ptr<LaneDriver> lanes_ = std::make_shared<LaneDriver>(store_, log_.log);

  std::string AddInLane(std::string id, std::string lane, uint64_t nonce) {
    Swap s;
    s.ID = std::move(id);
    s.Status = SwapStatus::kCompleted;
    s.Sender = std::move(lane);
    s.DestNonce = nonce;
    return store_->Add(s);
  }
};

// With a concurrency of K, K swaps are worked on at once (each waits until K have arrived), never
// more, and every swap of the tick is worked on before Tick returns.
TEST_F(ConcurrentTickTest, UpToConcurrencySwapsAtOnce) {
  for (size_t k : {2u, 4u, 16u}) {
    SCOPED_TRACE(k);
    auto store = std::make_shared<HookStore>();
    auto driver = std::make_shared<LaneDriver>(store, log_.log);
    const size_t n = 3 * k;
    for (size_t i = 0; i < n; ++i) {
      Swap s;
      s.ID = "swap_" + std::to_string(i);
      s.Status = SwapStatus::kCompleted;
      store->Add(s);
    }
    testing::Rendezvous together(k);
    testing::InFlight inside;
    driver->on_item = [&](const Swap&) {
      testing::InFlight::Scope scope(inside);
      together.Arrive();
    };
    driver->SetConcurrency(k);
    driver->Tick(core::Context());
    EXPECT_FALSE(together.broken());
    EXPECT_EQ(together.groups(), 3u);
    EXPECT_EQ(inside.most(), static_cast<int>(k));
    EXPECT_EQ(driver->Log().size(), n);
  }
}

// A lane's swaps run one after another on one worker, in the driver's order, while other lanes
// run beside them; the default of 1 keeps everything on the tick's own thread.
TEST_F(ConcurrentTickTest, LaneSwapsRunInOrderOnOneWorker) {
  // Listed newest first: the lane's swaps come out of the store in the reverse of nonce order.
  AddInLane("swap_a", "lane-a", 3);
  AddInLane("swap_b", "lane-a", 2);
  AddInLane("swap_c", "lane-a", 1);
  AddInLane("swap_x", "", 0);
  AddInLane("swap_y", "lane-y", 0);
  AddInLane("swap_z", "lane-z", 0);

  // The first swap of each of the four lanes meet: the lanes run at once.
  testing::Rendezvous first_round(4);
  lanes_->on_item = [&](const Swap& s) {
    if (s.ID != "swap_a" && s.ID != "swap_b") first_round.Arrive();
  };
  lanes_->SetConcurrency(8);  // more workers than lanes
  lanes_->Tick(core::Context());
  EXPECT_FALSE(first_round.broken());

  const std::vector<LaneDriver::Seen> seen = lanes_->Log();
  ASSERT_EQ(seen.size(), 6u);
  std::vector<std::string> lane_a;
  std::set<std::thread::id> lane_a_threads;
  for (const auto& s : seen) {
    if (s.id == "swap_a" || s.id == "swap_b" || s.id == "swap_c") {
      lane_a.push_back(s.id);
      lane_a_threads.insert(s.thread);
    }
  }
  EXPECT_EQ(lane_a, (std::vector<std::string>{"swap_c", "swap_b", "swap_a"}));
  EXPECT_EQ(lane_a_threads.size(), 1u);

  // One after another on the calling thread.
  auto store = std::make_shared<HookStore>();
  auto sequential = std::make_shared<LaneDriver>(store, log_.log);
  for (const char* id : {"swap_1", "swap_2", "swap_3"}) {
    Swap s;
    s.ID = id;
    s.Status = SwapStatus::kCompleted;
    store->Add(s);
  }
  testing::InFlight inside;
  sequential->on_item = [&](const Swap&) { testing::InFlight::Scope scope(inside); };
  EXPECT_EQ(sequential->concurrency(), 1u);
  sequential->Tick(core::Context());
  ASSERT_EQ(sequential->Log().size(), 3u);
  for (const auto& s : sequential->Log()) EXPECT_EQ(s.thread, std::this_thread::get_id());
  EXPECT_EQ(inside.most(), 1);

  sequential->SetConcurrency(0);  // below 1 counts as 1
  EXPECT_EQ(sequential->concurrency(), 1u);
}

// Once the context ends no worker starts another swap: the tick returns after the swaps already
// in flight, and a running loop stops as before.
TEST_F(ConcurrentTickTest, CancellationStopsEveryWorker) {
  for (int i = 0; i < 40; ++i) AddCompleted("swap_" + std::to_string(100 + i));
  auto [ctx, cancel] = core::WithCancel(core::Context());
  testing::Rendezvous together(4);
  lanes_->on_item = [&](const Swap&) {
    together.Arrive();
    cancel();
  };
  lanes_->SetConcurrency(4);
  lanes_->Tick(ctx);
  EXPECT_FALSE(together.broken());
  EXPECT_EQ(lanes_->Log().size(), 4u);  // the first four met; none started after the cancel

  // A loop whose tick is in flight on several workers stops when its thread is cancelled.
  testing::Rendezvous in_tick(5);  // the first four swaps and the test
  std::atomic<int> calls{0};
  lanes_->on_item = [&](const Swap&) {
    if (calls.fetch_add(1) < 4) in_tick.Arrive();
  };
  auto thread = std::make_unique<DriverThread>(lanes_, core::Context());
  in_tick.Arrive();  // four swaps are in flight
  thread->Cancel();
  thread->Join();
  EXPECT_FALSE(in_tick.broken());
  EXPECT_FALSE(lanes_->Running());
  EXPECT_EQ(log_.With("test driver stopped").size(), 1u);
}

TEST(PositiveOrTest, SubstitutesNonPositive) {
  using std::chrono::seconds;
  EXPECT_EQ(PositiveOr(seconds(0), seconds(15)), seconds(15));
  EXPECT_EQ(PositiveOr(seconds(-1), seconds(15)), seconds(15));
  EXPECT_EQ(PositiveOr(seconds(2), seconds(15)), seconds(2));
}

// When a claim counts as abandoned: by its age everywhere; by the start of this process only on
// a store no other process shares, or when it is this very replica's (its earlier life).
TEST(ClaimAbandonedTest, ByAgeSharingAndOwner) {
  const core::Time started = testing::FixedTime();
  const core::Duration timeout = std::chrono::seconds(10);
  struct Case {
    std::string name;
    std::optional<core::Duration> age;  // of the claim at `now`; nullopt: no claim time
    core::Duration since_start;         // how long this process has run at `now`
    std::string by;                     // the claim's replica
    bool shared;
    bool abandoned;
  };
  using std::chrono::seconds;
  const std::vector<Case> cases = {
      {"no claim time", std::nullopt, seconds(60), "b", true, true},
      {"young, ours, this process", seconds(1), seconds(60), "a", true, false},
      {"young, another replica", seconds(1), seconds(60), "b", true, false},
      {"timed out, another replica", seconds(10), seconds(60), "b", true, true},
      {"timed out, unshared", seconds(11), seconds(60), "a", false, true},
      {"young, before start, unshared", seconds(5), seconds(2), "", false, true},
      {"young, before start, another replica", seconds(5), seconds(2), "b", true, false},
      {"young, before start, our replica id", seconds(5), seconds(2), "a", true, true},
      {"young, before start, no owner, shared", seconds(5), seconds(2), "", true, false},
      {"young, after start, unshared", seconds(1), seconds(2), "a", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Time now = started.Add(c.since_start);
    Swap s;
    if (c.age) s.ClaimedAt = now.Add(-*c.age);
    s.ClaimedBy = c.by;
    const ClaimOwner self{.replica = "a", .started_at = started, .shared_store = c.shared};
    EXPECT_EQ(ClaimAbandoned(s, self, now, timeout), c.abandoned);
  }
  // Without a replica id of its own, no claim is taken for this process's earlier life.
  Swap s;
  s.ClaimedAt = started.Add(-seconds(1));
  EXPECT_FALSE(ClaimAbandoned(s, {.replica = "", .started_at = started, .shared_store = true},
                              started.Add(seconds(1)), timeout));
}

// A claim's identity is its time and its replica together.
TEST(ClaimTest, HeldOnlyWithTimeAndReplica) {
  const Claim mine{.at = testing::FixedTime(), .by = "a"};
  Swap s;
  EXPECT_FALSE(HoldsClaim(s, mine));
  SetClaim(s, mine);
  EXPECT_TRUE(HoldsClaim(s, mine));
  EXPECT_FALSE(HoldsClaim(s, Claim{.at = mine.at, .by = "b"}));
  EXPECT_FALSE(HoldsClaim(s, Claim{.at = mine.at.Add(core::Duration(1)), .by = "a"}));
  Swap other = s;
  EXPECT_TRUE(SameClaim(s, other));
  other.ClaimedBy = "b";
  EXPECT_FALSE(SameClaim(s, other));
  ClearClaim(s);
  ClearClaim(other);
  EXPECT_TRUE(SameClaim(s, other));
  EXPECT_FALSE(s.ClaimedAt.has_value());
  EXPECT_EQ(s.ClaimedBy, "");
}

}  // namespace
}  // namespace bridge
