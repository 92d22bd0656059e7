#pragma once
// One HTTP exchange on a pooled handle, run on the calling thread (private to httpc).
//
// Thread safety: Transfer may be called from many threads at once with one pool; the sink is
// called only on the calling thread.
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "internal/httpc/client.h"
#include "internal/httpc/handle_pool_internal.h"

namespace httpc::internal {

// Receives the answer of one exchange.
class Sink {
 public:
  virtual ~Sink() = default;
  // Once, with the final answer's status and header fields, before any body.
  virtual core::Error OnHeaders(int status, const Headers& headers) = 0;
  virtual core::Error OnBody(std::string_view chunk) = 0;
};

// What a Client fixes for all its transfers.
struct Settings {
  Options opts;
  std::string no_proxy;  // NoProxyList()
};

// Sends `req` and feeds the answer to `sink` until the exchange ends. Returns null when the whole
// answer was delivered; else the sink's error unchanged, ctx.Err() unchanged, DeadlineExceeded
// when `deadline` (if any) passed, the body-cap error when the answer announces more than
// `body_limit` bytes (0: no limit), or a transport error `<Op> "<url>": <cause>`.
core::Error Transfer(HandlePool& pool, const Settings& settings, const core::Context& ctx,
                     std::optional<core::Context::Clock::time_point> deadline, const Request& req,
                     size_t body_limit, Sink& sink);

}  // namespace httpc::internal
