/*
 * Drives the watcher one tick at a time against an in-memory setup: a hooked store, a fake checker
 * with a preset answer and a captured log. A typical test adds swaps, sets the answer, calls Tick
 * and then compares the stored swap, the counters and the log lines. Store hooks change a swap or
 * inject an error between the listing and the patch, which is how the races and failures are
 * produced without real timing.
 */
#include "service/drivers/deposit_watcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "service/drivers/driver_testing.h"

namespace bridge {
namespace {

using testing::CapturedLog;
using testing::FixedTime;
using testing::HookStore;

// Returns one preset answer for every check and records what it was asked. `answer` and `on_call`
// are read without the lock, so tests set them before the tick starts.
class FakeChecker final : public DepositChecker {
 public:
  core::Result<bool> answer = false;
  mutable std::vector<depositcheck::CheckParams> calls;
  // Holds the deadline of the latest check only, so it is meaningful in tests with a single swap.
  mutable std::optional<core::Context::Clock::time_point> deadline;
  std::function<void()> on_call;

  core::Result<bool> Check(const core::Context& ctx,
                           const depositcheck::CheckParams& p) const override {
    {
      std::lock_guard lock(mu_);
      calls.push_back(p);
      deadline = ctx.Deadline();
    }
    // Runs after the lock is released. Held across this call, the lock would let one check in at a
    // time, and the rendezvous of 8 could never fill.
    if (on_call) on_call();
    return answer;
  }

 private:
  mutable std::mutex mu_;
};

// Passes every filter in ProcessOne, so a test can break a single field and know which one caused
// the skip. 0.5 is exact in binary, which lets tests compare it with EXPECT_EQ.
Swap PendingSwap() {
  Swap s;
  s.Status = SwapStatus::kUserDepositPending;
  s.Amount = 0.5;
  s.SourceNetwork = "ETHEREUM_SEPOLIA";
  s.SourceAsset = "ETH";
  s.DestinationNetwork = "BASE_SEPOLIA";
  s.DepositAddress = "wallet-1###0xabc";
  return s;
}

// Members are built in declaration order, so watcher_ must stay last: its initialiser uses the
// store, the checker and the log.
class DepositWatcherTest : public ::testing::Test {
 protected:
  std::shared_ptr<HookStore> store_ = std::make_shared<HookStore>();
  std::shared_ptr<FakeChecker> checker_ = std::make_shared<FakeChecker>();
  CapturedLog log_;
  // A zero interval and timeout take the defaults (15 s, 8 s).
  DepositWatcher watcher_{store_, checker_, core::Duration(0), log_.log, core::Duration(0)};
};

// With a concurrency of 8, the checks of 8 swaps are in flight at once (each check waits until
// 8 have arrived), and every swap of the tick advances.
TEST_F(DepositWatcherTest, ChecksRunSideBySide) {
  std::vector<std::string> ids;
  // 24 is a multiple of 8, so the last group fills as well; a remainder would leave checks waiting
  // for arrivals that never come.
  for (int i = 0; i < 24; ++i) ids.push_back(store_->Add(PendingSwap()));
  checker_->answer = true;
  testing::Rendezvous together(8);
  testing::InFlight inside;
  checker_->on_call = [&] {
    testing::InFlight::Scope scope(inside);
    together.Arrive();
  };
  // Must come before the tick; with fewer than 8 checks at once the rendezvous could not complete.
  watcher_.SetConcurrency(8);
  watcher_.Tick(core::Context());
  EXPECT_FALSE(together.broken());
  // 24 checks in groups of 8 make 3 groups.
  EXPECT_EQ(together.groups(), 3u);
  // The peak is exactly 8: the rendezvous proves it is reached, this line that it is not exceeded.
  EXPECT_EQ(inside.most(), 8);
  EXPECT_EQ(watcher_.Stats().Advances, 24u);
  for (const std::string& id : ids) {
    EXPECT_EQ(store_->MustGet(id).Status, SwapStatus::kBridgeTransferPending) << id;
  }
}

TEST_F(DepositWatcherTest, SufficientDepositAdvancesTheSwap) {
  Swap s = PendingSwap();
  // An old error is planted so that the test can see the advance clear both error fields.
  s.LastError = "old failure";
  s.LastErrorAt = FixedTime();
  const std::string id = store_->Add(s);
  checker_->answer = true;

  // Taken before the tick, so the measured distance to the deadline is 8 s plus the time needed to
  // reach the check.
  const auto before = core::Context::Clock::now();
  watcher_.Tick(core::Context());

  ASSERT_EQ(checker_->calls.size(), 1u);
  EXPECT_EQ(checker_->calls[0].NetworkInternalName, "ETHEREUM_SEPOLIA");
  // The checker gets the bare address, while the stored value keeps its "wallet-1###" prefix, as
  // checked further down.
  EXPECT_EQ(checker_->calls[0].Address, "0xabc");
  EXPECT_EQ(checker_->calls[0].Asset, "ETH");
  EXPECT_EQ(checker_->calls[0].RequiredAmount, 0.5);
  // The check runs under the 8-second per-check limit.
  ASSERT_TRUE(checker_->deadline.has_value());
  // One second of slack on each side absorbs a slow machine, yet still tells the 8 s limit from
  // the 15 s interval.
  EXPECT_LE(*checker_->deadline - before, std::chrono::seconds(8) + std::chrono::seconds(1));
  EXPECT_GT(*checker_->deadline - before, std::chrono::seconds(7));

  Swap got = store_->MustGet(id);
  EXPECT_EQ(got.Status, SwapStatus::kBridgeTransferPending);
  EXPECT_EQ(got.DepositedAmount, 0.5);
  EXPECT_EQ(got.LastError, "");
  EXPECT_TRUE(got.LastErrorAt.IsZero());
  EXPECT_EQ(got.SourceTxHash, "");
  EXPECT_EQ(got.DepositAddress, "wallet-1###0xabc");

  EXPECT_EQ(watcher_.Stats(), (WatcherStats{.Ticks = 1, .Checks = 1, .Advances = 1}));
  auto lines = log_.With("deposit confirmed → advanced");
  ASSERT_EQ(lines.size(), 1u);
  // Matching one contiguous piece pins the order of the fields as well as their values.
  EXPECT_NE(lines[0].find("\"level\":\"info\",\"swap_id\":\"" + id +
                          "\",\"network\":\"ETHEREUM_SEPOLIA\",\"asset\":\"ETH\",\"amount\":0.5,"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(log_.With("\"pending\":1").size(), 1u);
}

// Covers no separator, several separators, and an empty part on either side. In "a###b###c" only
// the first separator counts, so "b###c" is kept whole.
TEST(ExtractDepositAddressTest, TakesTheTextAfterTheFirstSeparator) {
  struct Case {
    std::string_view stored, want;
  } cases[] = {
      {"wallet###0xabc", "0xabc"},
      {"0xabc", "0xabc"},
      {"a###b###c", "b###c"},
      {"###x", "x"},
      {"w###", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extractDepositAddress(c.stored), c.want) << c.stored;
}

TEST_F(DepositWatcherTest, AddressWithoutSeparatorIsUsedWhole) {
  Swap s = PendingSwap();
  s.DepositAddress = "bc1qwhole";
  store_->Add(s);
  watcher_.Tick(core::Context());
  ASSERT_EQ(checker_->calls.size(), 1u);
  EXPECT_EQ(checker_->calls[0].Address, "bc1qwhole");
}

// All seven broken swaps go through one tick, so a single one slipping past the filter would raise
// Checks above 0.
TEST_F(DepositWatcherTest, IncompleteSwapsAreSkippedUncounted) {
  std::vector<std::function<void(Swap&)>> breakers = {
      [](Swap& s) { s.Amount = 0; },
      [](Swap& s) { s.Amount = -1; },
      [](Swap& s) { s.Amount = std::nan(""); },
      [](Swap& s) { s.SourceAsset.clear(); },
      [](Swap& s) { s.SourceNetwork.clear(); },
      [](Swap& s) { s.DepositAddress.clear(); },
      [](Swap& s) { s.DepositAddress = "wallet-1###"; },
  };
  for (auto& breaker : breakers) {
    Swap s = PendingSwap();
    breaker(s);
    store_->Add(s);
  }
  // With a true answer, a swap that got past the filter would also be patched, which the patch
  // count would reveal.
  checker_->answer = true;
  watcher_.Tick(core::Context());
  EXPECT_TRUE(checker_->calls.empty());
  EXPECT_EQ(watcher_.Stats(), (WatcherStats{.Ticks = 1}));
  EXPECT_EQ(store_->patches, 0);
}

TEST_F(DepositWatcherTest, InsufficientDepositWaitsSilently) {
  const std::string id = store_->Add(PendingSwap());
  checker_->answer = false;
  watcher_.Tick(core::Context());
  EXPECT_EQ(store_->MustGet(id).Status, SwapStatus::kUserDepositPending);
  EXPECT_EQ(watcher_.Stats(), (WatcherStats{.Ticks = 1, .Checks = 1}));
  // Zero patches shows that the store was not even asked, not merely that the status stayed the
  // same.
  EXPECT_EQ(store_->patches, 0);
  EXPECT_EQ(log_.out->Lines().size(), 1u);  // the tick line only
}

TEST_F(DepositWatcherTest, CheckErrorIsCountedAndRetriedNextTick) {
  const std::string id = store_->Add(PendingSwap());
  checker_->answer = core::Fail(core::New("depositcheck: node said no"));
  watcher_.Tick(core::Context());
  EXPECT_EQ(store_->MustGet(id).Status, SwapStatus::kUserDepositPending);
  // The failed check appears in both Checks and CheckErrors.
  EXPECT_EQ(watcher_.Stats(), (WatcherStats{.Ticks = 1, .Checks = 1, .CheckErrors = 1}));
  auto lines = log_.With("deposit check failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"debug\",\"swap_id\":\"" + id +
                          "\",\"network\":\"ETHEREUM_SEPOLIA\",\"address\":\"0xabc\","
                          "\"err\":\"depositcheck: node said no\""),
            std::string::npos)
      << lines[0];

  // Same swap and same watcher: only the answer changes, so the advance shows that the error left
  // the swap eligible.
  checker_->answer = true;
  watcher_.Tick(core::Context());
  EXPECT_EQ(store_->MustGet(id).Status, SwapStatus::kBridgeTransferPending);
}

// A swap changed by someone else between listing and patching is left as they left it, and is
// no advance of the watcher's.
TEST_F(DepositWatcherTest, SwapChangedBetweenListAndPatchIsNotClobbered) {
  // The first two changes are caught by the status condition. The third keeps the status, so only
  // the comparison of terms can stop it: 0.5 was checked, 5 is stored.
  struct Case {
    std::string_view name;
    std::function<void(HookStore&, const std::string&)> change;
    SwapStatus want_status;
  } cases[] = {
      {"operator moved it to signing",
       [](HookStore& st, const std::string& id) {
         st.SetStatus(id, SwapStatus::kBridgeTransferPendingSigning);
       },
       SwapStatus::kBridgeTransferPendingSigning},
      {"operator reset it to bridge_transfer_pending",
       [](HookStore& st, const std::string& id) {
         st.SetStatus(id, SwapStatus::kBridgeTransferPending);
       },
       SwapStatus::kBridgeTransferPending},
      {"amount raised after the check",
       [](HookStore& st, const std::string& id) {
         (void)st.inner().Patch(core::Context(), id, [](Swap& s) { s.Amount = 5; });
       },
       SwapStatus::kUserDepositPending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store, log and watcher for each case keep the counters and log lines from adding up
    // across cases.
    auto store = std::make_shared<HookStore>();
    CapturedLog log;
    DepositWatcher watcher(store, checker_, std::chrono::seconds(15), log.log);
    const std::string id = store->Add(PendingSwap());
    // The change lands after the check has said yes and before the patch is applied, the window
    // the guard exists for.
    store->before_patch = [&](const std::string& pid) { c.change(*store, pid); };
    checker_->answer = true;

    watcher.Tick(core::Context());
    Swap got = store->MustGet(id);
    EXPECT_EQ(got.Status, c.want_status);
    // Needed for the reset case, where the status equals that of a real advance: an amount still
    // at 0 shows that the watcher did not write.
    EXPECT_EQ(got.DepositedAmount, 0);
    EXPECT_EQ(watcher.Stats().Advances, 0u);
    EXPECT_TRUE(log.With("deposit confirmed").empty());
  }
}

TEST_F(DepositWatcherTest, PatchFailureIsLoggedNotCounted) {
  store_->Add(PendingSwap());
  store_->patch_error = core::New("swap_store: write failed");
  checker_->answer = true;
  watcher_.Tick(core::Context());
  // The check itself succeeded, so CheckErrors stays 0 and the failed write shows up only in the
  // log.
  EXPECT_EQ(watcher_.Stats(), (WatcherStats{.Ticks = 1, .Checks = 1}));
  auto lines = log_.With("advance swap state");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"warn\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"err\":\"swap_store: write failed\""), std::string::npos);
}

TEST_F(DepositWatcherTest, OneFailureDoesNotStopTheOthers) {
  const std::string a = store_->Add(PendingSwap());
  const std::string b = store_->Add(PendingSwap());
  int n = 0;
  // The first patch fails, the second succeeds.
  store_->before_patch = [&](const std::string&) {
    // Sets the error for the first patch and clears it for the next, so one of the two writes goes
    // through.
    store_->patch_error = (n++ == 0) ? core::New("swap_store: busy") : core::Error();
  };
  checker_->answer = true;
  watcher_.Tick(core::Context());
  EXPECT_EQ(watcher_.Stats().Advances, 1u);
  EXPECT_EQ(watcher_.Stats().Checks, 2u);
  // Adds the two comparisons as 0 or 1, so the test does not depend on which swap is patched
  // first.
  int advanced = (store_->MustGet(a).Status == SwapStatus::kBridgeTransferPending) +
                 (store_->MustGet(b).Status == SwapStatus::kBridgeTransferPending);
  EXPECT_EQ(advanced, 1);
}

TEST_F(DepositWatcherTest, RunLogsDefaultsAndFinalCounters) {
  store_->Add(PendingSwap());
  auto [ctx, cancel] = core::WithCancel(core::Context());
  // Cancelled before Run starts, so the loop ends by itself and the test needs no second thread.
  cancel();
  EXPECT_TRUE(watcher_.Run(ctx).Is(core::Canceled));

  auto started = log_.With("deposit watcher started");
  ASSERT_EQ(started.size(), 1u);
  // The fixture passed zeros, so 15000 and 8000 are the defaults in milliseconds.
  EXPECT_NE(started[0].find("\"interval\":15000,\"per_check_timeout\":8000"), std::string::npos)
      << started[0];
  auto stopped = log_.With("deposit watcher stopped");
  ASSERT_EQ(stopped.size(), 1u);
  // The tick is counted although the context was already cancelled, but the pending swap is not
  // checked: ticks 1, checks 0.
  EXPECT_NE(stopped[0].find("\"reason\":\"context canceled\",\"stats\":{\"ticks\":1,\"checks\":0,"
                            "\"advances\":0,\"check_errors\":0,\"list_errors\":0}"),
            std::string::npos)
      << stopped[0];
}

TEST_F(DepositWatcherTest, StatsJSONAndHealthKeys) {
  // Makes the listing itself fail, so no swap reaches ProcessOne.
  store_->on_list = [] { return core::New("swap_store: closed"); };
  watcher_.Tick(core::Context());
  // A tick whose listing fails still counts as a tick. Comparing the whole text also pins the key
  // order.
  EXPECT_EQ(watcher_.StatsJSON(),
            "{\"ticks\":1,\"checks\":0,\"advances\":0,\"check_errors\":0,\"list_errors\":1}");
  EXPECT_EQ(log_.With("deposit watcher: list pending swaps").size(), 1u);
  EXPECT_EQ(watcher_.shape().running_key, "deposit_watcher");
  EXPECT_EQ(watcher_.shape().stats_key, "watcher_stats");
}

}  // namespace
}  // namespace bridge
