#include "cmd/bridge/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace bridge {
namespace {
sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void EventSlot::Post(StopEvent e) {
  {
    std::lock_guard lock(mu_);
    if (event_) return;
    event_ = std::move(e);
  }
  cv_.notify_all();
}

StopEvent EventSlot::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return event_.has_value(); });
  return *event_;
}

void SubscribeTerminationSignals(EventSlot* slot) {
  std::thread([slot] {
    sigset_t set = TerminationSet();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    slot->Post(StopEvent{sig == SIGINT ? "interrupt" : "terminated", {}});
  }).detach();
}

}  // namespace bridge
