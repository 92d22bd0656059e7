#include "service/api/upstream_limit.h"

#include <utility>

#include "mivo/ctx.h"
#include "service/api/error_answer.h"

namespace bridge {

mivo::Handler UpstreamLimit::Wrap(std::shared_ptr<UpstreamLimit> limit, mivo::Handler h) {
  return [limit = std::move(limit), h = std::move(h)](mivo::Ctx& c) -> core::Error {
    if (limit->max_ <= 0) return h(c);
    if (limit->in_flight_.fetch_add(1) >= limit->max_) {
      limit->in_flight_.fetch_sub(1);
      c.SetHeader("Retry-After", "1");
      return writeErrorAnswer(
          c, errorAnswer{503, apiError{"busy",
                                       "too many requests are waiting on upstream services; "
                                       "retry later"}});
    }
    struct Release {
      UpstreamLimit* l;
      ~Release() { l->in_flight_.fetch_sub(1); }
    } release{limit.get()};
    return h(c);
  };
}

}  // namespace bridge
