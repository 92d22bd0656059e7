/*
 * Repeats a step on a private thread, once after each wait that returns true; cancelling the
 * shared context makes the wait return false.
 */
#include "ketradb/periodic_task.h"

#include <utility>

namespace ketradb {

periodicTask::periodicTask(std::chrono::milliseconds interval, std::function<void()> step,
                           WaitFn wait)
    : interval_(interval), step_(std::move(step)), wait_(std::move(wait)) {
  if (!wait_) {
    wait_ = [](const core::Context& stop, std::chrono::milliseconds d) { return !stop.WaitFor(d); };
  }
  std::tie(stopCtx_, stop_) = core::WithCancel(core::Context::Background());
}

periodicTask::~periodicTask() { Stop(); }

void periodicTask::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    while (wait_(stopCtx_, interval_)) step_();
  });
}

void periodicTask::Stop() {
  // Cancel before joining: the loop exits only when wait_ returns false, so the join could
  // otherwise hang.
  stop_();
  if (thread_.joinable()) thread_.join();
}

}  // namespace ketradb
