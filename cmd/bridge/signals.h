#pragma once
// Delivery of SIGINT and SIGTERM to the main thread's wait.
//
// `BlockTerminationSignals` must run on the main thread before any other thread starts, so that
// every thread inherits the blocked mask and the signals are taken only by `WaitForEvent`'s
// signal thread.
//
// Thread safety: an EventSlot may be posted to from any thread; one thread waits.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"

namespace bridge {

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

// Starts a detached thread that waits for SIGINT or SIGTERM and posts it to `slot`.
// REQUIRES: BlockTerminationSignals ran; `slot` lives until the process ends.
void SubscribeTerminationSignals(EventSlot* slot);

}  // namespace bridge
