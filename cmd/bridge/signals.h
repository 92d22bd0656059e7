#pragma once
// Delivery of SIGINT and SIGTERM to the main thread's wait.
//
// `BlockTerminationSignals` must run on the main thread before any other thread starts, so that
// every thread inherits the blocked mask and the signals are taken only by the signal thread of
// `SubscribeTerminationSignals`.
//
// The first signal is posted to the slot (an orderly stop follows). A second one means the
// operator does not want to wait for that stop: the signal thread runs `on_second`, which in the
// service logs one line and ends the process at once with kForcedExitStatus.
//
// Lifetime: the signal thread is detached and may outlive whoever subscribed; it shares
// ownership of the slot, so a waiter may drop its slot as soon as Wait returned.
//
// Thread safety: an EventSlot may be posted to from any thread; one thread waits.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"

namespace bridge {

// The exit status after a second termination signal cut the shutdown short.
inline constexpr int kForcedExitStatus = 3;

void BlockTerminationSignals();

// What ended the serving phase: a signal (by name: "interrupt", "terminated") or the listener's
// result.
struct StopEvent {
  std::string signal;      // empty when the listener ended
  core::Error listen_err;  // the listener's error, when it ended with one
};

// A one-slot queue: the first posted event is kept, later ones are dropped.
class EventSlot {
 public:
  void Post(StopEvent e);
  StopEvent Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<StopEvent> event_;  // guarded by mu_
};

// Starts a detached thread that waits for SIGINT or SIGTERM and posts it to `slot`, then waits
// for a second one and calls `on_second` with its name (when set); the thread then ends.
// REQUIRES: BlockTerminationSignals ran; slot != nullptr.
void SubscribeTerminationSignals(std::shared_ptr<EventSlot> slot,
                                 std::function<void(const std::string&)> on_second = nullptr);

}  // namespace bridge
