// The signal thread against a waiter that drops its slot as soon as Wait returns (run under
// ThreadSanitizer to see the old use of a gone condition variable), and the second signal.
// A test binary of its own: the termination signals must be blocked before any thread starts.
#include "cmd/bridge/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>

namespace bridge {
namespace {

TEST(TerminationSignals, FirstIsPostedSecondIsHandedOver) {
  std::promise<std::string> second;
  {
    auto slot = std::make_shared<EventSlot>();
    SubscribeTerminationSignals(slot, [&](const std::string& s) { second.set_value(s); });
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    StopEvent ev = slot->Wait();
    EXPECT_EQ(ev.signal, "terminated");
    EXPECT_FALSE(ev.listen_err);
    // The waiter's frame (and its slot handle) end here while the signal thread may still be
    // finishing its Post.
  }
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_EQ(second.get_future().get(), "interrupt");
}

TEST(EventSlot, KeepsTheFirstEventAndCanBeDroppedRightAfterWait) {
  for (int i = 0; i < 200; ++i) {
    auto slot = std::make_unique<EventSlot>();
    std::thread poster([p = slot.get()] { p->Post(StopEvent{"terminated", {}}); });
    StopEvent ev = slot->Wait();
    slot->Post(StopEvent{"interrupt", {}});  // dropped: the first is kept
    EXPECT_EQ(slot->Wait().signal, "terminated");
    EXPECT_EQ(ev.signal, "terminated");
    // Destroyed while the poster may still be inside Post: safe only if Post is done with the
    // slot by the time Wait can return.
    poster.join();
  }
}

}  // namespace
}  // namespace bridge

int main(int argc, char** argv) {
  bridge::BlockTerminationSignals();  // before gtest (or anything) starts a thread
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
