/*
 * Exercises contexts through their public handles: cancelling reaches descendants but not
 * ancestors, the earliest deadline in a chain applies to the child, and callbacks fire on cancel.
 * The tests run on the real clock and one uses a second thread. One-hour timeouts stand for a
 * deadline that will not pass during the run, so an ended context there must have another cause.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_FALSE(parent.Err());
  EXPECT_TRUE(child.Err().Is(Canceled));
  EXPECT_TRUE(grandchild.Err().Is(Canceled));
  EXPECT_EQ(grandchild.Err().Message(), "context canceled");
  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(parent.Err().Is(Canceled));
}

TEST(Context, ScopedContextCancelsOnEveryWayOut) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  Context kept;
  auto leave_early = [&](bool early) -> int {
    ScopedContext scoped(WithTimeout(parent, 1h));
    // The copied handle shares state with the scoped one, so the result can be inspected after
    // `scoped` is destroyed.
    kept = scoped.ctx();
    if (early) return 1;
    EXPECT_FALSE(kept.Err());
    return 2;
  };
  for (bool early : {true, false}) {
    leave_early(early);
    EXPECT_TRUE(kept.Err().Is(Canceled)) << early;
  }
  EXPECT_FALSE(parent.Err());
  cancel_parent();
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(child.Err().Is(Canceled));
}

TEST(Context, DeadlineIsEarliestAlongChain) {
  auto [parent, c1] = WithTimeout(Context::Background(), 1ms);
  auto [child, c2] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // Exact equality holds because the child takes over the parent's time point, not one computed
  // afresh from the clock.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  // The wait returns at the deadline with the deadline error.
  EXPECT_TRUE(child.WaitFor(1h).Is(DeadlineExceeded));
  EXPECT_EQ(child.Err().Message(), "context deadline exceeded");
  EXPECT_TRUE(parent.Err().Is(DeadlineExceeded));
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> fired{false};
  ctx.OnCancel([&] { fired = true; });
  std::thread t([c = cancel] { c(); });
  EXPECT_TRUE(ctx.Wait().Is(Canceled));
  // Joining first guarantees that `c()` has returned, so the check of `fired` does not depend on
  // whether Wait woke before the callback ran.
  t.join();
  EXPECT_TRUE(fired);
}

TEST(Context, RemovedCallbackDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  uint64_t id = ctx.OnCancel([&] { ran = true; });
  ctx.RemoveCallback(id);
  cancel();
  EXPECT_FALSE(ran);
  bool late = false;
  // Registering after the cancel takes the other path: the callback runs inside OnCancel, so
  // `late` is set on return.
  ctx.OnCancel([&] { late = true; });  // already cancelled: runs at once
  EXPECT_TRUE(late);
}

}  // namespace
}  // namespace core
