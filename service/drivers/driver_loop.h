#pragma once
// The shape every background driver shares: a loop on its own thread that wakes at a fixed
// interval, lists the swaps in the one status the driver owns and hands them to the driver's own
// step (up to the driver's concurrency at once); plus the started/stopped log lines and what the
// health document reads (the shape's keys, Running and StatsJSON).
//
// Loop (Run): one tick at once after the "started" line, then one per interval until the context
// ends. Ticks never overlap: they run one after another on the loop's thread, and ticks that fall
// due while a tick is still running merge into one, which starts as soon as the running tick
// ends. Waits wake at once on cancellation (they wait on the context, never sleep).
//
// Tick: counts the tick, runs the driver's Recover step (swaps its own earlier claims left half
// done, see Recover), lists every swap in the driver's status (newest first, as the store
// returns them), counts and logs a list failure and ends, else logs the count at debug level
// (when the driver has a count key) and processes the swaps, stopping early once the context has
// ended. One swap's failure never stops the others.
//
// Concurrency of a tick: up to `concurrency` swaps are processed at once (SetConcurrency; 1, the
// default, processes them one after another on the tick's own thread). The tick hands its swaps
// to a pool of that many workers (the tick's thread and concurrency - 1 threads made for the
// tick) and returns only when every swap it started has finished, so ticks still never overlap.
// Swaps a driver must not work on side by side (payouts of one sender, refunds from one deposit
// address) share a lane (LaneKey): a lane's swaps run one after another, in the driver's order
// (LaneBefore), on one worker; lanes run in parallel. Once the context has ended no worker starts
// another swap; the ones in flight end as their own calls see the cancellation.
//
// Thread safety: Run, Running, Stop, Tick and SetConcurrency may be called from any thread; a
// second Run while one is active returns at once. Counters are atomics, only ever incremented,
// read without locks (the health document reads them from request threads). Derived drivers keep
// their own counters as atomics too, make every change of a swap a guarded Patch
// (compare-then-change), and make ProcessOne safe to run for different swaps at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "log/logger.h"
#include "service/store/swap_store.h"

namespace bridge {

// What differs between drivers in the common loop and tick: the status listed and the messages.
struct DriverShape {
  SwapStatus status;                // the status whose swaps each tick lists
  std::string_view started;         // info line at the start of Run
  std::string_view stopped;         // info line at the end of Run, with "reason" and "stats"
  std::string_view list_failed;     // warn line when listing fails, with "err"
  std::string_view tick;            // debug line when the list is non-empty
  std::string_view tick_count_key;  // key of the count on the tick line; empty: no count
  std::string_view setting_key;     // second key of the started line, after "interval"
  std::string_view running_key;     // the health document's key of the running flag
  std::string_view stats_key;       // the health document's key of the statistics object
};

// `d` when positive, else `fallback`.
core::Duration PositiveOr(core::Duration d, core::Duration fallback);

// A claim (or lease) on a swap: when it was taken and by which replica, recorded in the swap as
// "claimed_at" and "claimed_by". The pair is the claim's identity.
struct Claim {
  core::Time at;
  std::string by;
};

// Records `claim` on `swap`; ClearClaim removes whatever claim it carries.
void SetClaim(Swap& swap, const Claim& claim);
void ClearClaim(Swap& swap);

// Whether `swap` still carries `claim` ("claimed_at" to the nanosecond, and "claimed_by").
bool HoldsClaim(const Swap& swap, const Claim& claim);

// Whether `a` and `b` carry the same claim (or both none).
bool SameClaim(const Swap& a, const Swap& b);

// Who is asking whether a claim is abandoned: this process's replica id, when its driver was
// made, and whether other processes work on the same store (SwapStore::Shared).
struct ClaimOwner {
  std::string replica;
  core::Time started_at;
  bool shared_store = false;
};

// Whether the claim `swap` carries counts as abandoned at `now`: unset (a record claimed before
// claims carried a time); at least `timeout` old (its lease ran out: whoever took it stopped
// working on it, or outlasted the timeout and can no longer write); or taken before this process
// started, either on a store no other process uses (only an earlier process of this service can
// have taken it) or by this very replica id (replica ids are unique among running processes, so
// it is this replica's earlier life). On a shared store a younger claim of another replica is
// live whatever its time: that replica may be working on it.
bool ClaimAbandoned(const Swap& swap, const ClaimOwner& self, const core::Time& now,
                    core::Duration timeout);

class DriverLoop {
 public:
  virtual ~DriverLoop() = default;
  DriverLoop(const DriverLoop&) = delete;
  DriverLoop& operator=(const DriverLoop&) = delete;

  // Runs the loop until `ctx` ends and returns the context's error (normally core::Canceled).
  // `on_running`, when given, is called once Running() is true and the "started" line is written,
  // before the first tick.
  // Returns null at once, doing nothing (and not calling `on_running`), when the driver is
  // already running.
  core::Error Run(const core::Context& ctx, const std::function<void()>& on_running = {});

  // True from the start of Run until it returns.
  bool Running() const { return running_.load(std::memory_order_acquire); }

  // Cancels the context of the current run, if one is active; further calls during that run, and
  // calls while no run is active, have no effect.
  void Stop();

  // One pass over the driver's swaps, the same as a scheduled tick.
  void Tick(const core::Context& ctx);

  // How many swaps a tick works on at once; values below 1 count as 1. Takes effect from the next
  // tick.
  void SetConcurrency(size_t n);
  size_t concurrency() const { return concurrency_.load(std::memory_order_relaxed); }

  // The statistics record as compact JSON (keys in the record's field order).
  virtual std::string StatsJSON() const = 0;

  // The id this process records with its claims ("claimed_by"). REQUIRES: called before Run
  // (the wiring sets it once).
  void SetReplicaID(std::string id) { replica_id_ = std::move(id); }
  const std::string& replica_id() const { return replica_id_; }

  uint64_t ticks() const { return ticks_.load(std::memory_order_relaxed); }
  uint64_t list_errors() const { return list_errors_.load(std::memory_order_relaxed); }
  const DriverShape& shape() const { return shape_; }

 protected:
  // REQUIRES: `store` is not null; `interval` is positive (derived drivers substitute their
  // default first, see PositiveOr); `shape`'s texts outlive the driver (string literals).
  // `setting` is the value logged under shape.setting_key on the started line.
  DriverLoop(std::shared_ptr<SwapStore> store, core::Duration interval, logging::Logger logger,
             const DriverShape& shape, core::Duration setting);

  // Works on one listed swap (a copy from the list). Must not throw; failures are counted and
  // logged by the driver itself.
  virtual void ProcessOne(const core::Context& ctx, const Swap& swap) = 0;

  // Runs at the start of every tick, before the listing, on the tick's thread: resumes the swaps
  // that an earlier claim of this driver's kind left in the middle of a step (a process that died,
  // or a claim older than the driver's claim timeout). The default does nothing.
  virtual void Recover(const core::Context& ctx);

  // Swaps with the same non-empty key form a lane: processed one after another, never beside each
  // other. The default (empty) gives every swap a lane of its own.
  virtual std::string LaneKey(const Swap& swap) const;
  // Whether `a` goes before `b` in their lane; the default keeps the list order. Must be a strict
  // weak order.
  virtual bool LaneBefore(const Swap& a, const Swap& b) const;

  SwapStore& store() const { return *store_; }
  const std::shared_ptr<SwapStore>& store_ptr() const { return store_; }
  // This process as the owner of claims, for a driver made at `started_at`.
  ClaimOwner Owner(const core::Time& started_at) const {
    return ClaimOwner{
        .replica = replica_id_, .started_at = started_at, .shared_store = store_->Shared()};
  }
  // A new claim taken now by this replica.
  Claim NewClaim(const core::Time& now) const { return Claim{.at = now, .by = replica_id_}; }
  const logging::Logger& log() const { return log_; }

 private:
  // Waits for the next scheduled tick; false once the context has ended.
  bool WaitForNextTick(const core::Context& ctx, std::chrono::steady_clock::time_point& next) const;

  // The listed swaps grouped into lanes: lanes in the list order of their first swaps, each in
  // LaneBefore order.
  std::vector<std::vector<const Swap*>> Lanes(const std::vector<Swap>& swaps) const;
  // Works through `lanes` with up to `workers` lanes at once; returns when all started work ended.
  void ProcessLanes(const core::Context& ctx, const std::vector<std::vector<const Swap*>>& lanes,
                    size_t workers);

  const std::shared_ptr<SwapStore> store_;
  const core::Duration interval_;
  const logging::Logger log_;
  const DriverShape shape_;
  const core::Duration setting_;
  std::string replica_id_;  // set before Run, read-only while running

  std::atomic<bool> running_{false};
  std::atomic<uint64_t> ticks_{0};
  std::atomic<uint64_t> list_errors_{0};
  std::atomic<size_t> concurrency_{1};

  std::mutex mu_;              // orders Run's start and end against Stop
  core::CancelFunc cancel_;    // guarded by mu_; the current run's cancel function
  bool cancel_armed_ = false;  // guarded by mu_; cancel_ belongs to an active run not yet stopped
};

// A driver's loop running on a thread of its own under a cancellable child of a context. The
// constructor returns once the loop is running and has logged its "started" line (so the health
// document reports it at once, and the line comes before any later start-up line);
// destroying it cancels the loop and waits for it to return.
class DriverThread {
 public:
  // Starts driver->Run on a new thread. REQUIRES: `driver` is not null.
  DriverThread(std::shared_ptr<DriverLoop> driver, const core::Context& parent);
  ~DriverThread();
  DriverThread(const DriverThread&) = delete;
  DriverThread& operator=(const DriverThread&) = delete;

  // Cancels the loop's context (idempotent); does not wait.
  void Cancel() const { cancel_(); }
  // Waits for the loop to return (after Cancel, promptly). Idempotent.
  void Join();

 private:
  core::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace bridge
