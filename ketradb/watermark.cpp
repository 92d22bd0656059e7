#include "ketradb/watermark.h"

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <map>
#include <queue>
#include <unordered_map>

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
  task_ = std::thread([this, stop] { process(stop); });
}

void WaterMark::Join() {
  if (task_.joinable()) task_.join();
}

void WaterMark::Begin(uint64_t index) {
  lastIndex_.store(index, std::memory_order_release);
  send(Mark{.index = index, .waiter = nullptr, .indices = {}, .done = false});
}

void WaterMark::BeginMany(std::vector<uint64_t> indices) {
  if (indices.empty()) return;
  lastIndex_.store(indices.back(), std::memory_order_release);
  send(Mark{.index = 0, .waiter = nullptr, .indices = std::move(indices), .done = false});
}

void WaterMark::Done(uint64_t index) {
  send(Mark{.index = index, .waiter = nullptr, .indices = {}, .done = true});
}

void WaterMark::DoneMany(std::vector<uint64_t> indices) {
  if (indices.empty()) return;
  send(Mark{.index = 0, .waiter = nullptr, .indices = std::move(indices), .done = true});
}

void WaterMark::send(Mark m) {
  std::unique_lock lock(mu_);
  notFull_.wait(lock, [&] { return stopped_ || queue_.size() < kQueueCapacity; });
  if (stopped_) {
    lock.unlock();
    if (m.waiter) m.waiter->Fire(DoneUntil() < m.index);
    return;
  }
  queue_.push_back(std::move(m));
  notEmpty_.notify_one();
}

core::Error WaterMark::WaitForMark(const core::Context& ctx, uint64_t index) {
  if (DoneUntil() >= index) return {};
  if (core::Error err = ctx.Err()) return err;
  auto waiter = std::make_shared<Waiter>();
  const uint64_t cb = ctx.OnCancel([waiter] {
    std::lock_guard lock(waiter->mu);
    waiter->cv.notify_all();
  });
  send(Mark{.index = index, .waiter = waiter, .indices = {}, .done = false});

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
  if (core::Error err = ctx.Err()) return err;
  return core::DeadlineExceeded;  // woken at the deadline an instant before Err() reports it
}

void WaterMark::process(std::stop_token stop) {
  // Open count of every index in the heap; an index leaves both once its count is zero or less.
  std::unordered_map<uint64_t, int64_t> pending;
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>> indices;
  std::map<uint64_t, std::vector<std::shared_ptr<Waiter>>> waiters;

  auto processOne = [&](uint64_t index, bool done) {
    auto [it, isNew] = pending.try_emplace(index, 0);
    if (isNew) indices.push(index);
    it->second += done ? -1 : 1;

    const uint64_t doneUntil = DoneUntil();
    if (doneUntil > index) {
      char detail[160];
      std::snprintf(detail, sizeof(detail), "Name: %s doneUntil: %" PRIu64 ". Index: %" PRIu64,
                    name_.c_str(), doneUntil, index);
      core::Fatal(detail);
    }
    uint64_t until = doneUntil;
    while (!indices.empty()) {
      const uint64_t min = indices.top();
      auto pit = pending.find(min);
      if (pit->second > 0) break;
      indices.pop();
      pending.erase(pit);
      until = min;
    }
    if (until != doneUntil) {
      uint64_t expected = doneUntil;
      AssertTrue(doneUntil_.compare_exchange_strong(expected, until, std::memory_order_acq_rel));
    }
    // Every waiter at or below the new mark is released.
    auto end = waiters.upper_bound(until);
    for (auto wit = waiters.begin(); wit != end; ++wit) {
      for (auto& w : wit->second) w->Fire(false);
    }
    waiters.erase(waiters.begin(), end);
  };

  std::deque<Mark> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      notEmpty_.wait(lock, stop, [&] { return !queue_.empty(); });
      if (stop.stop_requested()) break;
      batch.swap(queue_);
      notFull_.notify_all();
    }
    for (Mark& m : batch) {
      if (m.waiter) {
        if (DoneUntil() >= m.index) {
          m.waiter->Fire(false);
        } else {
          waiters[m.index].push_back(std::move(m.waiter));
        }
        continue;
      }
      if (m.index > 0 || m.indices.empty()) processOne(m.index, m.done);
      for (uint64_t i : m.indices) processOne(i, m.done);
    }
    batch.clear();
  }

  // Stopped: nothing advances any more. Waiters not reached learn so; senders stop waiting.
  std::deque<Mark> rest;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    rest.swap(queue_);
    notFull_.notify_all();
  }
  const uint64_t doneUntil = DoneUntil();
  for (Mark& m : rest) {
    if (m.waiter) m.waiter->Fire(doneUntil < m.index);
  }
  for (auto& [index, list] : waiters) {
    for (auto& w : list) w->Fire(doneUntil < index);
  }
}

}  // namespace ketradb
