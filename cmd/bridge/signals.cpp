#include "cmd/bridge/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace bridge {
namespace {
sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::string NextSignal() {
  sigset_t set = TerminationSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig == SIGINT ? "interrupt" : "terminated";
}
}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void EventSlot::Post(StopEvent e) {
  // Notified under the lock: the waiter cannot return (and its owner drop the slot) before this
  // call is done with the condition variable.
  std::lock_guard lock(mu_);
  if (event_) return;
  event_ = std::move(e);
  cv_.notify_all();
}

StopEvent EventSlot::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return event_.has_value(); });
  return *event_;
}

void SubscribeTerminationSignals(std::shared_ptr<EventSlot> slot,
                                 std::function<void(const std::string&)> on_second) {
  std::thread([slot = std::move(slot), on_second = std::move(on_second)]() mutable {
    slot->Post(StopEvent{NextSignal(), {}});
    slot.reset();  // nothing of the subscriber's is touched from here on
    std::string second = NextSignal();
    if (on_second) on_second(second);
  }).detach();
}

}  // namespace bridge
