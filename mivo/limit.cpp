/*
 * Caps how many handlers sharing one limit run at once, with an atomic counter instead of a lock.
 * Limited wraps a handler so that it takes a slot first or answers through Refuse.
 */
#include "mivo/limit.h"

#include "mivo/ctx.h"
#include "mivo/errors.h"

namespace mivo {

bool ConcurrencyLimit::TryAcquire() {
  // A failed exchange reloads n, so the bound is tested again before each new try.
  size_t n = running_.load(std::memory_order_relaxed);
  do {
    if (n >= max_) return false;
  } while (!running_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
  return true;
}

Handler Limited(std::shared_ptr<ConcurrencyLimit> limit, Handler handler) {
  return [limit = std::move(limit), handler = std::move(handler)](Ctx& c) -> core::Error {
    if (!limit->TryAcquire()) return limit->Refuse(c);
    // The destructor frees the slot even when the handler throws.
    struct Slot {
      ConcurrencyLimit* limit;
      ~Slot() { limit->Release(); }
    } slot{limit.get()};
    return handler(c);
  };
}

core::Error ConcurrencyLimit::Refuse(Ctx& c) const {
  if (!busy_) return Busy(c);
  c.SetHeader("Retry-After", "1");
  return busy_(c);
}

std::shared_ptr<ConcurrencyLimit> NewConcurrencyLimit(size_t max, Handler busy) {
  return std::make_shared<ConcurrencyLimit>(max, std::move(busy));
}

core::Error Busy(Ctx& c) {
  c.SetHeader("Retry-After", "1");
  return NewFrameworkError(503);
}

}  // namespace mivo
