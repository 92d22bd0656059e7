/*
 * Serves the health document from a cached copy, rendering under one mutex so that requests
 * arriving together share a single render.
 */
#include "cmd/bridge/health_route.h"

#include <utility>

#include "mivo/content_types.h"
#include "mivo/ctx.h"

namespace bridge {

HealthRoute::HealthRoute(const Health* health, std::chrono::nanoseconds max_age,
                         std::function<SteadyClock::time_point()> now)
    : health_(health), max_age_(max_age), now_(std::move(now)) {
  if (health_ == nullptr) core::Fatal("Assert failed: health route without a health document");
}

std::string HealthRoute::Body() {
  // Read before the lock: a thread that waited out another's render may hold an earlier time, and
  // the negative age then selects the fresh copy.
  const SteadyClock::time_point now = now_();
  std::lock_guard lock(mu_);
  if (!have_ || now - rendered_ >= max_age_) {
    body_ = health_->Render();
    rendered_ = now;
    have_ = true;
  }
  return body_;
}

mivo::Handler HealthRoute::Handler() {
  return [this](mivo::Ctx& c) { return c.Send(200, mivo::kContentTypeJSON, Body()); };
}

}  // namespace bridge
