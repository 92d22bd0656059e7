/*
 * Drives the swaps of one status through a derived driver's step, once at start and then on a
 * fixed schedule. Run publishes a cancel function under mu_, calls Tick and waits between ticks;
 * Tick lists the swaps, groups pointers to them into lanes and spreads the lanes over threads that
 * share one atomic index. Stop reaches a run through that cancel function, so the loop ends by way
 * of its context. The claim helpers change or compare the Swap objects passed in and do not touch
 * the store. DriverThread puts Run on a thread and holds its constructor back until the loop
 * reports in.
 */
#include "service/drivers/driver_loop.h"

#include <algorithm>
#include <future>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bridge {

core::Duration PositiveOr(core::Duration d, core::Duration fallback) {
  return d > core::Duration::zero() ? d : fallback;
}

DriverLoop::DriverLoop(std::shared_ptr<SwapStore> store, core::Duration interval,
                       logging::Logger logger, const DriverShape& shape, core::Duration setting)
    : store_(std::move(store)),
      interval_(interval),
      log_(std::move(logger)),
      shape_(shape),
      setting_(setting) {
  // Checks the member, not the parameter: `store` has been moved from by now and would be null.
  if (store_ == nullptr) core::Fatal("Assert failed: driver without a swap store");
  if (interval_ <= core::Duration::zero())
    core::Fatal("Assert failed: driver interval not positive");
}

core::Error DriverLoop::Run(const core::Context& parent, const std::function<void()>& on_running) {
  core::Context ctx;
  core::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    bool expected = false;
    // The loser leaves before touching cancel_, so Stop still reaches the run that is active.
    if (!running_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return {};
    std::tie(ctx, cancel) = core::WithCancel(parent);
    cancel_ = cancel;
    cancel_armed_ = true;
  }

  log_.Info(shape_.started, "interval", interval_, shape_.setting_key, setting_);
  if (on_running) on_running();
  Tick(ctx);
  // The schedule counts from the end of the first tick, not from its start.
  auto next = std::chrono::steady_clock::now() + interval_;
  while (WaitForNextTick(ctx, next)) Tick(ctx);

  core::Error reason = ctx.Err();
  log_.Info(shape_.stopped, "reason", reason, "stats", logging::RawJSON{StatsJSON()});
  cancel();
  {
    // The flag falls under the same lock that clears cancel_; otherwise a new Run could store its
    // own cancel function in between and have it wiped here.
    std::lock_guard<std::mutex> lock(mu_);
    cancel_ = core::CancelFunc();
    cancel_armed_ = false;
    running_.store(false, std::memory_order_release);
  }
  return reason;
}

bool DriverLoop::WaitForNextTick(const core::Context& ctx,
                                 std::chrono::steady_clock::time_point& next) const {
  auto now = std::chrono::steady_clock::now();
  if (now < next && ctx.WaitFor(next - now)) return false;
  // Catches a cancellation that came during a tick which overran its slot, where the wait above is
  // skipped.
  if (ctx.Done()) return false;
  // Every tick that fell due while the previous one ran merges into this one; the schedule keeps
  // its phase.
  now = std::chrono::steady_clock::now();
  // Moves `next` to the first slot strictly after now. With a 10s interval, next at 100s and now
  // at 125s, 25/10 + 1 = 3 intervals give 130s.
  if (next <= now) next += ((now - next) / interval_ + 1) * interval_;
  return true;
}

void DriverLoop::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!cancel_armed_) return;
  cancel_armed_ = false;
  cancel_();
}

void DriverLoop::Tick(const core::Context& ctx) {
  ticks_.fetch_add(1, std::memory_order_relaxed);
  Recover(ctx);
  SwapFilter filter;
  filter.Status = shape_.status;
  core::Result<std::vector<Swap>> swaps = store_->List(ctx, filter);
  if (!swaps) {
    list_errors_.fetch_add(1, std::memory_order_relaxed);
    log_.Warn(shape_.list_failed, "err", swaps.error());
    return;
  }
  if (!swaps->empty()) {
    if (shape_.tick_count_key.empty()) {
      log_.Debug(shape_.tick);
    } else {
      log_.Debug(shape_.tick, shape_.tick_count_key, swaps->size());
    }
  }
  // The lanes point into `swaps`, which must stay alive and unchanged until ProcessLanes returns.
  // An empty list gives zero workers.
  const std::vector<std::vector<const Swap*>> lanes = Lanes(*swaps);
  ProcessLanes(ctx, lanes, std::min(concurrency(), lanes.size()));
}

void DriverLoop::Recover(const core::Context&) {}

void SetClaim(Swap& swap, const Claim& claim) {
  swap.ClaimedAt = claim.at;
  swap.ClaimedBy = claim.by;
}

void ClearClaim(Swap& swap) {
  swap.ClaimedAt.reset();
  swap.ClaimedBy.clear();
}

bool HoldsClaim(const Swap& swap, const Claim& claim) {
  return swap.ClaimedAt && swap.ClaimedAt->Equal(claim.at) && swap.ClaimedBy == claim.by;
}

bool SameClaim(const Swap& a, const Swap& b) {
  if (a.ClaimedAt.has_value() != b.ClaimedAt.has_value() || a.ClaimedBy != b.ClaimedBy) {
    return false;
  }
  // Both times are set or both unset by now, so testing `a` also covers the dereference of `b`.
  return !a.ClaimedAt || a.ClaimedAt->Equal(*b.ClaimedAt);
}

bool ClaimAbandoned(const Swap& swap, const ClaimOwner& self, const core::Time& now,
                    core::Duration timeout) {
  if (!swap.ClaimedAt) return true;
  // The limit is inclusive: with a 10s timeout, a claim exactly 10s old is abandoned.
  if (now.Sub(*swap.ClaimedAt) >= timeout) return true;
  if (!swap.ClaimedAt->Before(self.started_at)) return false;
  if (!self.shared_store) return true;
  // Without the empty check, a process with no replica id would match claims that name no owner.
  return !self.replica.empty() && swap.ClaimedBy == self.replica;
}

void DriverLoop::SetConcurrency(size_t n) {
  concurrency_.store(std::max<size_t>(n, 1), std::memory_order_relaxed);
}

std::string DriverLoop::LaneKey(const Swap&) const { return {}; }

bool DriverLoop::LaneBefore(const Swap&, const Swap&) const { return false; }

std::vector<std::vector<const Swap*>> DriverLoop::Lanes(const std::vector<Swap>& swaps) const {
  std::vector<std::vector<const Swap*>> lanes;
  lanes.reserve(swaps.size());
  std::unordered_map<std::string, size_t> lane_of;  // lane key -> index in `lanes`
  for (const Swap& swap : swaps) {
    std::string key = LaneKey(swap);
    if (key.empty()) {
      lanes.push_back({&swap});
      continue;
    }
    // The index stored for a new key is the slot the next line appends. Keys A, empty, A give two
    // lanes: swaps 0 and 2, then swap 1.
    auto [it, added] = lane_of.try_emplace(std::move(key), lanes.size());
    if (added) lanes.emplace_back();
    lanes[it->second].push_back(&swap);
  }
  for (std::vector<const Swap*>& lane : lanes) {
    if (lane.size() < 2) continue;
    // Stability keeps ties in list order, including the default LaneBefore, under which all swaps
    // tie.
    std::stable_sort(lane.begin(), lane.end(),
                     [this](const Swap* a, const Swap* b) { return LaneBefore(*a, *b); });
  }
  return lanes;
}

void DriverLoop::ProcessLanes(const core::Context& ctx,
                              const std::vector<std::vector<const Swap*>>& lanes, size_t workers) {
  std::atomic<size_t> next{0};
  // Each worker takes the next lane not yet taken and works through it, until none is left or
  // the context has ended.
  auto work = [&] {
    for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < lanes.size();
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      for (const Swap* swap : lanes[i]) {
        if (ctx.Done()) return;
        ProcessOne(ctx, *swap);
      }
    }
  };
  std::vector<std::thread> helpers;
  // `workers` can be 0, and the unsigned subtraction would then wrap to a huge size.
  if (workers > 1) helpers.reserve(workers - 1);
  for (size_t i = 1; i < workers; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error& e) {
      // No more threads to be had: the workers already made (at least this one) do the work.
      log_.Warn("driver tick: worker thread not started", "err", e.what(), "workers",
                helpers.size() + 1);
      break;
    }
  }
  work();
  // The helpers use `next`, `lanes` and `ctx` by reference, so they must end before this frame
  // does.
  for (std::thread& t : helpers) t.join();
}

DriverThread::DriverThread(std::shared_ptr<DriverLoop> driver, const core::Context& parent) {
  if (driver == nullptr) core::Fatal("Assert failed: driver thread for a null driver");
  auto [ctx, cancel] = core::WithCancel(parent);
  cancel_ = cancel;
  // The thread owns the promise; this constructor only waits on its future.
  std::promise<void> started;
  std::future<void> running = started.get_future();
  thread_ =
      std::thread([driver = std::move(driver), ctx = ctx, started = std::move(started)]() mutable {
        bool told = false;
        // Run ends only when ctx is cancelled; its result carries nothing the thread could act on.
        (void)driver->Run(ctx, [&] {
          told = true;
          started.set_value();
        });
        // The promise must be set exactly once: never would leave the constructor waiting, and a
        // second set_value throws.
        if (!told) started.set_value();  // the driver was running already: nothing to wait for
      });
  running.wait();
}

DriverThread::~DriverThread() {
  // Has to precede Join, which would otherwise wait until something else ended the loop.
  Cancel();
  Join();
}

void DriverThread::Join() {
  // The check lets the destructor follow an explicit Join, since joining a thread twice throws.
  if (thread_.joinable()) thread_.join();
}

}  // namespace bridge
