#pragma once
// The bounds on requests that wait on upstream services. Each upstream has its own group (swap
// creation waits on the signing service, the deposit check on chain nodes, the legacy proxy on
// the backend, the bridge information on the bridge chain), so one slow upstream cannot take the
// request threads of another. A request that finds its group full is answered at once with 503
// {"error": "busy", "detail": ...} and "Retry-After: 1" instead of tying up one more request
// thread for as long as the upstream takes.
//
// Thread safety: the groups are built during registration; the bounded routes run concurrently.
#include <memory>
#include <string_view>

#include "mivo/limit.h"

namespace bridge {

// The default number of requests that may wait on one upstream service at once.
inline constexpr int kDefaultUpstreamLimit = 64;

// The group of routes that wait on `upstream` ("the signing service"), bounded to `max`
// requests at once; null (no bound) when `max` <= 0.
std::shared_ptr<mivo::ConcurrencyLimit> upstreamGroup(int max, std::string_view upstream);

}  // namespace bridge
