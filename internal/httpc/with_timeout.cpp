/*
 * Runs one request on the given or default client, under a derived context when the timeout is
 * positive.
 */
#include "internal/httpc/client.h"

namespace httpc {

core::Result<Response> DoWithTimeout(const core::Context& ctx, const Client* client,
                                     const Request& req, std::chrono::nanoseconds timeout) {
  const Client& http = client != nullptr ? *client : DefaultClient();
  // Zero or negative adds no limit; ctx still applies.
  if (timeout <= std::chrono::nanoseconds::zero()) return http.Do(ctx, req);
  auto [call_ctx, cancel] = core::WithTimeout(ctx, timeout);
  core::Result<Response> resp = http.Do(call_ctx, req);
  cancel();
  return resp;
}

}  // namespace httpc
