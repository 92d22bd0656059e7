#include "service/api/error_answer.h"

#include "mivo/ctx.h"
#include "mivo/errors.h"

namespace bridge {

core::Error writeErrorAnswer(mivo::Ctx& c, const errorAnswer& a) {
  return c.JSON(a.Status, a.Body);
}

errorAnswer bindFailure(const core::Error& err) {
  const mivo::HTTPError* h = err.As<mivo::HTTPError>();
  if (h != nullptr && h->Status == 413) return {413, apiError{"body_too_large", err.Message()}};
  if (h != nullptr && h->Status == 415) {
    return {415, apiError{"unsupported_media_type", err.Message()}};
  }
  return {400, apiError{"bad_request", err.Message()}};
}

}  // namespace bridge
