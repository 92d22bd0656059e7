/*
 * Turns the outcomes of database calls into one health state and decides which changes reach the
 * listener. Note sorts each outcome, stamps the time of an answer, swaps the state under the inner
 * lock, then passes a change worth telling to Tell with only the outer lock held. Get and
 * LastReached read what Note left.
 */
#include "service/store/pg_health.h"

#include <utility>

#include "core/context.h"

namespace bridge {

std::string UnavailableCause(const core::Error& err) {
  // Stops at the error directly above the mark: for "swap_store: get swap_1: " around "postgres:
  // x" around the mark, it returns "postgres: x".
  for (core::Error e = err; e; e = e.Cause()) {
    if (e.Cause() == ErrStoreUnavailable) return e.Message();
  }
  return err.Message();
}

PgHealth::PgHealth(StoreHealthListener listener, std::chrono::nanoseconds retell,
                   std::function<SteadyClock::time_point()> now)
    : listener_(std::move(listener)), retell_(retell), now_(std::move(now)) {}

void PgHealth::Note(const core::Error& outcome) {
  if (outcome == core::Canceled || outcome == core::DeadlineExceeded) return;
  const SteadyClock::time_point at = now_();
  const bool reached = !outcome.Is(ErrStoreUnavailable);
  if (reached) {
    last_reached_ns_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    if (!failing_.load(std::memory_order_acquire)) return;  // the common case: no lock
  }
  std::lock_guard tell(tell_mu_);
  StoreHealth next;
  if (!reached) {
    next.ok = false;
    next.error = UnavailableCause(outcome);
  }
  StoreHealth before;
  {
    std::lock_guard lock(mu_);
    before = state_;
    state_ = next;
    failing_.store(!next.ok, std::memory_order_release);
  }
  if (before.ok && next.ok) return;
  // Both tests compare with the last telling, not the last failure: told at 0 s, a different cause
  // is held back at 10 s and told at 35 s.
  if (!before.ok && !next.ok) {
    // Still failing: a new cause is told, but not more often than `retell`.
    if (next.error == told_cause_ || at - told_at_ < retell_) return;
  }
  Tell(next, at);
}

void PgHealth::Tell(const StoreHealth& now, SteadyClock::time_point at) {
  told_cause_ = now.error;
  told_at_ = at;
  if (listener_) listener_(now);
}

StoreHealth PgHealth::Get() const {
  std::lock_guard lock(mu_);
  return state_;
}

PgHealth::SteadyClock::time_point PgHealth::LastReached() const {
  return SteadyClock::time_point(
      SteadyClock::duration(last_reached_ns_.load(std::memory_order_relaxed)));
}

}  // namespace bridge
