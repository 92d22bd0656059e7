/*
 * Composes an upstream's refusal answer once, up front, and hands it to a new limiter to send.
 */
#include "service/api/upstream_limit.h"

#include <string>

#include "mivo/ctx.h"
#include "service/api/error_answer.h"

namespace bridge {

std::shared_ptr<mivo::ConcurrencyLimit> upstreamGroup(int max, std::string_view upstream) {
  if (max <= 0) return nullptr;
  errorAnswer busy{503, apiError{"busy", "too many requests are waiting on " +
                                             std::string(upstream) + "; retry later"}};
  // `max` is positive here, so the cast cannot wrap; the handler owns `busy`, which must outlive
  // this call.
  return mivo::NewConcurrencyLimit(
      static_cast<size_t>(max),
      [busy = std::move(busy)](mivo::Ctx& c) { return writeErrorAnswer(c, busy); });
}

}  // namespace bridge
