#pragma once
// The PostgreSQL store's view of its server, kept from the outcomes of its own calls (and of its
// probe): ok until a call fails for want of the server (an ErrStoreUnavailable error), failing
// until a call reaches the server again. Reading it is a lock and a copy, never a round trip, so
// the health route may read it on an I/O thread.
//
// Changes are told to a listener (the service logs them): the turn to failing, the turn back to
// ok, and while failing a different cause at most once per `retell` — so an outage is a few log
// lines, not one per failed request.
//
// Thread safety: synchronised; Note and Get may be called from any number of threads at once.
// The listener is called with the telling lock held (never with the state lock), one change after
// the other in the order they happened; it must not call back into this object.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "core/error.h"
#include "service/store/swap_store.h"

namespace bridge {

using StoreHealthListener = std::function<void(const StoreHealth& now)>;

// The text of the failure inside `err` that marked it unavailable (without the prefixes of the
// call that met it, such as a swap id), or err's whole text when there is no such failure.
std::string UnavailableCause(const core::Error& err);

class PgHealth {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // `listener` may be null.
  explicit PgHealth(StoreHealthListener listener,
                    std::chrono::nanoseconds retell = std::chrono::seconds(30),
                    std::function<SteadyClock::time_point()> now = SteadyClock::now);

  // The outcome of one exchange with the server: the null error, or any error that is not
  // ErrStoreUnavailable, means the server answered; ErrStoreUnavailable means it could not be
  // reached. A cancellation or a deadline of the caller says nothing either way.
  void Note(const core::Error& outcome);

  StoreHealth Get() const;

  // When the server last answered (the epoch before the first answer).
  SteadyClock::time_point LastReached() const;

 private:
  void Tell(const StoreHealth& now, SteadyClock::time_point at);

  const StoreHealthListener listener_;
  const std::chrono::nanoseconds retell_;
  const std::function<SteadyClock::time_point()> now_;
  std::atomic<bool> failing_{false};         // mirrors state_.ok for the path of a healthy call
  std::atomic<int64_t> last_reached_ns_{0};  // steady clock, since its epoch
  std::mutex tell_mu_;                       // held across a change and its telling
  mutable std::mutex mu_;                    // inner: guards state_
  StoreHealth state_;                        // guarded by mu_ (written with tell_mu_ held too)
  std::string told_cause_;                   // guarded by tell_mu_
  SteadyClock::time_point told_at_{};        // guarded by tell_mu_
};

}  // namespace bridge
