#pragma once
// A bound on how many requests of a group of routes run at once.
//
//   auto upstream = mivo::NewConcurrencyLimit(64);
//   app.Method("POST", "/v1/bridge/swaps", create, {.Limit = upstream});
//   app.Get("/v1/bridge/swaps/:id/deposit", check, {.Limit = upstream});   // same group
//
// A request that finds the group full is answered at once with "Retry-After: 1" instead of
// waiting; its handler does not run. The answer is 503 {"status":503,"error":"Service
// Unavailable"}, or what the group's own `busy` handler writes (it runs with Retry-After set):
//
//   auto signing = mivo::NewConcurrencyLimit(64, [](mivo::Ctx& c) {
//     return c.JSON(503, BusyBody{...});
//   });
//
// A slot is held while the route's handler (and whatever it calls with Next) runs, and freed
// when it returns, before the answer is written.
//
// Thread safety: every method may be called from any thread.
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include "mivo/handler.h"

namespace mivo {

class ConcurrencyLimit {
 public:
  // `busy` (may be empty: the default answer) answers a request that finds the group full.
  explicit ConcurrencyLimit(size_t max, Handler busy = {}) : max_(max), busy_(std::move(busy)) {}

  // Takes a slot; false when `max` are taken.
  bool TryAcquire();
  void Release() { running_.fetch_sub(1, std::memory_order_acq_rel); }
  size_t Running() const { return running_.load(std::memory_order_acquire); }
  size_t Max() const { return max_; }

  // Answers a request that found the group full: sets "Retry-After: 1", then the group's busy
  // handler, or Busy.
  core::Error Refuse(Ctx& c) const;

 private:
  const size_t max_;
  const Handler busy_;
  std::atomic<size_t> running_{0};
};

std::shared_ptr<ConcurrencyLimit> NewConcurrencyLimit(size_t max, Handler busy = {});

// `handler` run under `limit` (see above). REQUIRES: limit != nullptr.
Handler Limited(std::shared_ptr<ConcurrencyLimit> limit, Handler handler);

// The answer a full bound gives: sets "Retry-After: 1" and returns the 503 framework error.
core::Error Busy(Ctx& c);

}  // namespace mivo
