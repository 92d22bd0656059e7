#pragma once
// VlogThreshold: the value-size threshold every writer reads (values at least this long go to the
// value log). Fixed at Options::ValueThreshold when VLogPercentile is 0 (the default); otherwise
// adapted by a listener task to the VLogPercentile point of a histogram of written value sizes,
// between ValueThreshold and maxValueThreshold.
//
// Histogram: with d = maxValueThreshold - ValueThreshold and n = min(d + 1, 1024) bounds,
// bound 0 = ValueThreshold, bound i = bound i-1 + d / n (0 < i < n - 1), bound n-1 =
// maxValueThreshold; one count per bound (sizes below it and at or above the bound before) plus
// one bucket above the last bound.
//
// Thread safety: Current() may be read from any thread; Update (which queues, blocking while 1000
// lists wait), Clear, Start and Stop from any thread. Record is the listener's step; tests call it
// directly.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "ketradb/options.h"

namespace ketradb {

class VlogThreshold {
 public:
  // REQUIRES: `opt` passed checkAndSetOptions (so maxValueThreshold >= ValueThreshold).
  explicit VlogThreshold(const Options& opt);
  ~VlogThreshold();  // stops the listener

  int64_t Current() const { return value_threshold_.load(std::memory_order_acquire); }

  // Queues one list of value sizes for the listener (nothing when the threshold is fixed).
  void Update(std::vector<int64_t> sizes);
  // Stores the configured ValueThreshold and resets the histogram.
  void Clear(const Options& opt);

  // Starts / stops the listener task. Stop applies whatever is queued first. Idempotent.
  void Start();
  void Stop();

  // The listener's step: adds the sizes to the histogram and moves the threshold to its
  // percentile point.
  void Record(const std::vector<int64_t>& sizes);

  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  void Run();
  void ResetHistogram();

  const Options opt_;
  const double percentile_;
  std::atomic<int64_t> value_threshold_;
  std::vector<double> bounds_;
  // Histogram, used by the listener only (and Clear under mu_).
  std::vector<int64_t> counts_;
  int64_t count_ = 0, sum_ = 0, min_ = 0, max_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<int64_t>> queue_;  // guarded by mu_
  bool clear_ = false;                      // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
  std::thread listener_;
};

}  // namespace ketradb
