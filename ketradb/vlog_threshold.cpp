/*
 * Keeps a size threshold that follows a percentile of the sizes it is given. Update puts lists on
 * a bounded queue; the thread begun by Start takes them one at a time and runs Record, which
 * publishes the result through an atomic. One mutex and condition variable cover the queue and the
 * stop and clear flags. Lists passed before Start or after Stop are dropped.
 */
#include "ketradb/vlog_threshold.h"

#include <algorithm>
#include <cmath>

#include "ketradb/base/errors.h"

namespace ketradb {
namespace {
constexpr size_t kQueueCapacity = 1000;
constexpr int64_t kMaxBounds = 1024;
}  // namespace

VlogThreshold::VlogThreshold(const Options& opt)
    : opt_(opt), percentile_(opt.VLogPercentile), value_threshold_(opt.ValueThreshold) {
  const double lo = double(opt.ValueThreshold);
  const double hi = opt.maxValueThreshold;
  if (hi < lo) AssertFailed("maximum threshold bound is less than the min threshold");
  const double d = hi - lo;
  const int64_t n = std::min<int64_t>(int64_t(d) + 1, kMaxBounds);
  bounds_.resize(size_t(n));
  bounds_[0] = lo;
  // The last bound is set apart so it equals hi exactly: 0 to 4 gives n = 5, step 0.8 and bounds
  // 0, 0.8, 1.6, 2.4, 4.
  for (int64_t i = 1; i < n - 1; ++i) bounds_[size_t(i)] = bounds_[size_t(i - 1)] + d / double(n);
  if (n > 1) bounds_[size_t(n - 1)] = hi;
  ResetHistogram();
}

VlogThreshold::~VlogThreshold() { Stop(); }

void VlogThreshold::ResetHistogram() {
  counts_.assign(bounds_.size() + 1, 0);
  count_ = sum_ = min_ = max_ = 0;
}

void VlogThreshold::Update(std::vector<int64_t> sizes) {
  if (percentile_ == 0.0 || sizes.empty()) return;
  std::unique_lock lock(mu_);
  if (!listener_.joinable() || stop_) return;
  cv_.wait(lock, [&] { return queue_.size() < kQueueCapacity || stop_; });
  if (stop_) return;
  queue_.push_back(std::move(sizes));
  cv_.notify_all();
}

void VlogThreshold::Clear(const Options& opt) {
  value_threshold_.store(opt.ValueThreshold, std::memory_order_release);
  std::lock_guard lock(mu_);
  if (listener_.joinable()) {
    // The running listener changes the histogram without mu_, so the reset is handed to it.
    clear_ = true;
    cv_.notify_all();
  } else {
    ResetHistogram();
  }
}

void VlogThreshold::Start() {
  std::lock_guard lock(mu_);
  if (listener_.joinable()) return;
  stop_ = false;
  listener_ = std::thread([this] { Run(); });
}

void VlogThreshold::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!listener_.joinable()) return;
    stop_ = true;
    cv_.notify_all();
  }
  // Joined with mu_ released, since Run needs it to drain the queue and return.
  listener_.join();
}

void VlogThreshold::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || clear_ || !queue_.empty(); });
    if (clear_) {
      clear_ = false;
      ResetHistogram();
      continue;
    }
    if (queue_.empty()) return;  // stopped, and nothing left
    std::vector<int64_t> sizes = std::move(queue_.front());
    queue_.pop_front();
    cv_.notify_all();
    // Unlocked so that senders can queue while this list is counted.
    lock.unlock();
    Record(sizes);
    lock.lock();
  }
}

void VlogThreshold::Record(const std::vector<int64_t>& sizes) {
  for (int64_t s : sizes) {
    if (count_ == 0 || s < min_) min_ = s;
    if (count_ == 0 || s > max_) max_ = s;
    ++count_;
    sum_ += s;
    // A size equal to a bound falls in the next bucket; index bounds_.size() is the overflow
    // bucket.
    const auto it = std::upper_bound(bounds_.begin(), bounds_.end(), double(s));
    ++counts_[size_t(it - bounds_.begin())];
  }
  double value = bounds_[0];
  if (count_ > 0) {
    // With percentile 0.5 and bucket counts 1, 2, 1, p goes 2, 1, -1 and bounds_[1] is chosen. A p
    // of 0 selects bounds_[0] at once.
    int64_t p = int64_t(std::floor(double(count_) * percentile_));
    for (size_t i = 0; i < counts_.size(); ++i) {
      p -= counts_[i];
      if (p <= 0) {
        value = bounds_[std::min(i, bounds_.size() - 1)];
        break;
      }
    }
  }
  const int64_t v = int64_t(value);
  if (v != Current()) {
    opt_.Infof("updating value of threshold to: %lld", static_cast<long long>(v));
    value_threshold_.store(v, std::memory_order_release);
  }
}

}  // namespace ketradb
