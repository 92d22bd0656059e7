#include "service/store/patch_if_status.h"

#include <gtest/gtest.h>

#include <string>

namespace bridge {
namespace {

// A store whose Patch runs the change twice, the second time on a record moved on meanwhile (as a
// store that retries a conflicting transaction does).
class RetryingStore final : public SwapStore {
 public:
  InMemoryStore inner;
  SwapStatus moved_to = SwapStatus::kCompleted;

  core::Error Create(const core::Context& ctx, Swap* swap) override {
    return inner.Create(ctx, swap);
  }
  core::Result<Swap> Get(const core::Context& ctx, std::string_view id) override {
    return inner.Get(ctx, id);
  }
  core::Result<std::vector<Swap>> List(const core::Context& ctx, const SwapFilter& f) override {
    return inner.List(ctx, f);
  }
  core::Result<Swap> Patch(const core::Context& ctx, std::string_view id,
                           const SwapChange& change) override {
    auto first = inner.Get(ctx, id);
    if (!first) return first;
    change(*first);  // a first run whose result is dropped
    (void)inner.Patch(ctx, id, [&](Swap& s) { s.Status = moved_to; });
    return inner.Patch(ctx, id, change);
  }
};

class PatchIfStatusTest : public ::testing::Test {
 protected:
  std::string Add(SwapStatus status) {
    Swap s;
    s.Status = status;
    s.LastError = "before";
    EXPECT_FALSE(store_.Create(ctx_, &s));
    return s.ID;
  }
  InMemoryStore store_;
  core::Context ctx_;
};

TEST_F(PatchIfStatusTest, AppliesOnlyInTheExpectedStatus) {
  const std::string id = Add(SwapStatus::kBridgeTransferPending);
  auto move = [](Swap& s) {
    s.Status = SwapStatus::kBridgeTransferPendingSigning;
    s.LastError = "claimed";
  };
  auto claimed = PatchIfStatus(store_, ctx_, id, SwapStatus::kBridgeTransferPending, move);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_TRUE(claimed->applied);
  EXPECT_EQ(claimed->swap.Status, SwapStatus::kBridgeTransferPendingSigning);
  EXPECT_EQ(claimed->swap.LastError, "claimed");

  // A second claim finds the swap moved on: nothing changes, and it says so.
  Swap before = *store_.Get(ctx_, id);
  auto again = PatchIfStatus(store_, ctx_, id, SwapStatus::kBridgeTransferPending,
                             [](Swap& s) { s.LastError = "clobbered"; });
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->applied);
  EXPECT_EQ(again->swap.Status, SwapStatus::kBridgeTransferPendingSigning);
  EXPECT_EQ(again->swap.LastError, "claimed");
  EXPECT_EQ(store_.Get(ctx_, id)->LastError, before.LastError);
}

TEST_F(PatchIfStatusTest, AFalseConditionDiscardsTheEditsMade) {
  const std::string id = Add(SwapStatus::kUserDepositPending);
  auto got = PatchIfStatus(store_, ctx_, id, SwapStatus::kUserDepositPending, [](Swap& s) {
    s.Status = SwapStatus::kBridgeTransferPending;
    s.LastError = "half-done";
    return false;
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->applied);
  EXPECT_EQ(got->swap.Status, SwapStatus::kUserDepositPending);
  EXPECT_EQ(store_.Get(ctx_, id)->LastError, "before");
}

TEST_F(PatchIfStatusTest, UnknownIdIsTheStoresError) {
  auto got = PatchIfStatus(store_, ctx_, "swap_missing", SwapStatus::kCompleted, [](Swap&) {});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrSwapNotFound));
}

// `applied` reports the run whose result was stored, not an earlier run that saw the old status.
TEST(PatchIfStatusRetry, AppliedFollowsTheStoredRun) {
  RetryingStore store;
  Swap s;
  s.Status = SwapStatus::kBridgeTransferPendingBroadcasting;
  ASSERT_FALSE(store.Create(core::Context(), &s));
  int runs = 0;
  auto got = PatchIfStatus(store, core::Context(), s.ID,
                           SwapStatus::kBridgeTransferPendingBroadcasting, [&](Swap& w) {
                             ++runs;
                             w.DestTxHash = "0xhash";
                           });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(runs, 1);  // the first run saw broadcasting; the stored run did not
  EXPECT_FALSE(got->applied);
  EXPECT_EQ(got->swap.Status, SwapStatus::kCompleted);
  EXPECT_TRUE(got->swap.DestTxHash.empty());
}

}  // namespace
}  // namespace bridge
