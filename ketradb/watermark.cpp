#include "ketradb/watermark.h"

#include <cinttypes>
#include <cstdio>

#include "ketradb/base/errors.h"

namespace ketradb {

void WaterMark::Waiter::Fire(bool stop) {
  std::lock_guard lock(mu);
  fired = true;
  stopped = stop;
  // Notified under the lock: the woken waiter may drop the last reference.
  cv.notify_all();
}

WaterMark::WaterMark(std::string name) : name_(std::move(name)) {}

WaterMark::~WaterMark() { Join(); }

void WaterMark::Init(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    started_ = true;
    for (auto [index, done] : early_) processOne(index, done);
    early_.clear();
  }
  // Outside the lock: a signal that has fired already runs onStop here.
  onStop_.emplace(std::move(stop), std::function<void()>([this] { onStop(); }));
}

void WaterMark::Join() { onStop_.reset(); }

void WaterMark::Begin(uint64_t index) {
  lastIndex_.store(index, std::memory_order_release);
  mark(index, false);
}

void WaterMark::BeginMany(std::vector<uint64_t> indices) {
  if (indices.empty()) return;
  lastIndex_.store(indices.back(), std::memory_order_release);
  for (uint64_t i : indices) mark(i, false);
}

void WaterMark::Done(uint64_t index) { mark(index, true); }

void WaterMark::DoneMany(std::vector<uint64_t> indices) {
  for (uint64_t i : indices) mark(i, true);
}

namespace {

// Takes `mu`, spinning a little first: the watermark's critical sections are a few hash-map
// operations, and its Begin runs under the oracle's lock, so a waiter that went to sleep would
// keep every other transaction waiting for the oracle too.
void lockSpinning(std::mutex& mu) {
  for (int i = 0; i < 128; ++i) {
    if (mu.try_lock()) return;
    __builtin_ia32_pause();
  }
  mu.lock();
}

}  // namespace

void WaterMark::mark(uint64_t index, bool done) {
  lockSpinning(mu_);
  std::lock_guard lock(mu_, std::adopt_lock);
  if (stopped_) return;
  if (!started_) {
    early_.emplace_back(index, done);
    return;
  }
  processOne(index, done);
}

void WaterMark::processOne(uint64_t index, bool done) {
  auto [it, isNew] = pending_.try_emplace(index, 0);
  if (isNew) indices_.push(index);
  it->second += done ? -1 : 1;

  const uint64_t doneUntil = DoneUntil();
  if (doneUntil > index) {
    char detail[160];
    std::snprintf(detail, sizeof(detail), "Name: %s doneUntil: %" PRIu64 ". Index: %" PRIu64,
                  name_.c_str(), doneUntil, index);
    core::Fatal(detail);
  }
  uint64_t until = doneUntil;
  while (!indices_.empty()) {
    const uint64_t min = indices_.top();
    auto pit = pending_.find(min);
    if (pit->second > 0) break;
    indices_.pop();
    pending_.erase(pit);
    until = min;
  }
  if (until == doneUntil) return;
  doneUntil_.store(until, std::memory_order_release);
  // Every waiter at or below the new mark is released.
  auto end = waiters_.upper_bound(until);
  for (auto wit = waiters_.begin(); wit != end; ++wit) {
    for (auto& w : wit->second) w->Fire(false);
  }
  waiters_.erase(waiters_.begin(), end);
}

void WaterMark::onStop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  early_.clear();
  // Nothing advances any more: waiters not reached learn so.
  const uint64_t doneUntil = DoneUntil();
  for (auto& [index, list] : waiters_) {
    for (auto& w : list) w->Fire(doneUntil < index);
  }
  waiters_.clear();
}

core::Error WaterMark::WaitForMark(const core::Context& ctx, uint64_t index) {
  if (DoneUntil() >= index) return {};
  if (core::Error err = ctx.Err()) return err;
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mu_);
    if (DoneUntil() >= index) return {};
    if (stopped_) return ErrWaterMarkStopped;
    waiters_[index].push_back(waiter);
  }
  const uint64_t cb = ctx.OnCancel([waiter] {
    std::lock_guard lock(waiter->mu);
    waiter->cv.notify_all();
  });

  bool fired = false, stopped = false;
  {
    std::unique_lock lock(waiter->mu);
    auto ready = [&] { return waiter->fired || ctx.Done(); };
    if (auto deadline = ctx.Deadline()) {
      waiter->cv.wait_until(lock, *deadline, ready);
    } else {
      waiter->cv.wait(lock, ready);
    }
    fired = waiter->fired;
    stopped = waiter->stopped;
  }
  ctx.RemoveCallback(cb);
  if (fired) return stopped ? ErrWaterMarkStopped : core::Error();
  // Ended by the context: the waiter is dropped from the list rather than kept until its index.
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(index);
    if (it != waiters_.end()) {
      std::erase(it->second, waiter);
      if (it->second.empty()) waiters_.erase(it);
    }
  }
  if (core::Error err = ctx.Err()) return err;
  return core::DeadlineExceeded;  // woken at the deadline an instant before Err() reports it
}

}  // namespace ketradb
