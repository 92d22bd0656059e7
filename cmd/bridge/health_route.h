#pragma once
// GET /health as served: the health document (health.h) rendered at most once per `max_age` and
// answered from that copy in between, so that a monitor or a load balancer polling it costs a
// copy of the text rather than a render. The copy is never older than `max_age` (10 ms by
// default): what it says is as fresh as a render made when the request arrived, give or take
// that much. The route is registered Inline (it never blocks; see mivo/app.h).
//
//   HealthRoute route(&health);
//   app.Get("/health", route.Handler(), {.Inline = true});
//
// Thread safety: the handler may run on any number of threads at once; one of them renders when
// the copy is too old while the others wait for it (a render takes microseconds).
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "cmd/bridge/health.h"
#include "mivo/handler.h"

namespace bridge {

inline constexpr std::chrono::milliseconds kHealthMaxAge{10};

class HealthRoute {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // REQUIRES: `health` is not null and outlives this object, which outlives the handlers.
  explicit HealthRoute(const Health* health, std::chrono::nanoseconds max_age = kHealthMaxAge,
                       std::function<SteadyClock::time_point()> now = SteadyClock::now);

  // The document, rendered when the copy is older than `max_age`.
  std::string Body();
  // 200 with Body() as "application/json; charset=utf-8".
  mivo::Handler Handler();

 private:
  const Health* const health_;
  const std::chrono::nanoseconds max_age_;
  const std::function<SteadyClock::time_point()> now_;
  std::mutex mu_;
  std::string body_;                    // guarded by mu_
  SteadyClock::time_point rendered_{};  // guarded by mu_
  bool have_ = false;                   // guarded by mu_
};

}  // namespace bridge
