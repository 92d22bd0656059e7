#pragma once
// periodicTask: one background thread that runs a step every `interval` until stopped. The
// database's size updater and cache monitor are such tasks; each owns its stop signal, and
// stopping signals it and waits for the thread.
//
// Thread safety: Start and Stop by the owner; Stop is idempotent and may follow a Start that never
// happened. The step runs on the task's thread only.
#include <chrono>
#include <functional>
#include <thread>

#include "core/context.h"

namespace ketradb {

class periodicTask {
 public:
  // Waits `d` or until `stop` ends; true to go on. Tests drive the task with their own.
  using WaitFn = std::function<bool(const core::Context& stop, std::chrono::milliseconds d)>;

  // `wait` null: stop.WaitFor.
  periodicTask(std::chrono::milliseconds interval, std::function<void()> step,
               WaitFn wait = nullptr);
  ~periodicTask();  // Stop
  periodicTask(const periodicTask&) = delete;
  periodicTask& operator=(const periodicTask&) = delete;

  // Starts the thread: it waits one interval, runs the step, and so on until Stop.
  void Start();
  // Signals the task and joins it (a step in progress runs to its end).
  void Stop();

 private:
  const std::chrono::milliseconds interval_;
  const std::function<void()> step_;
  WaitFn wait_;
  core::Context stopCtx_;
  core::CancelFunc stop_;
  std::thread thread_;
};

}  // namespace ketradb
