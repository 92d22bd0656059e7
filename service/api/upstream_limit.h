#pragma once
// A bound on the requests that wait on upstream services at once (swap creation calls the
// signing service, the deposit check a chain node). Past the bound a request is answered at
// once with 503 {"error": "busy", "detail": ...} and "Retry-After: 1" instead of tying up one
// more request thread for as long as the upstream takes.
//
// Routes wrapped by the same UpstreamLimit share its bound.
//
// Thread safety: Wrap may be called during registration; the wrapped handlers run concurrently.
#include <atomic>
#include <memory>

#include "mivo/handler.h"

namespace bridge {

// The default number of requests that may wait on upstream services at once.
inline constexpr int kDefaultUpstreamLimit = 64;

class UpstreamLimit {
 public:
  // `max` <= 0: no bound.
  explicit UpstreamLimit(int max) : max_(max) {}
  UpstreamLimit(const UpstreamLimit&) = delete;
  UpstreamLimit& operator=(const UpstreamLimit&) = delete;

  // `h` run only while fewer than `max` wrapped requests are running. The returned handler
  // shares ownership of this limit.
  static mivo::Handler Wrap(std::shared_ptr<UpstreamLimit> limit, mivo::Handler h);

  int inFlight() const { return in_flight_.load(); }

 private:
  const int max_;
  std::atomic<int> in_flight_{0};
};

}  // namespace bridge
