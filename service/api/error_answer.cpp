/*
 * Maps binder and store errors to a status and a JSON body, which writeErrorAnswer then sends. The
 * mapping functions only build values, so a caller can inspect or change an answer before writing
 * it.
 */
#include "service/api/error_answer.h"

#include "mivo/ctx.h"
#include "mivo/errors.h"
#include "service/store/swap_store.h"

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
  // Also reached when the chain holds no HTTPError and h is null.
  return {400, apiError{"bad_request", err.Message()}};
}

bool storeUnavailable(const core::Error& err) {
  return err.Is(ErrStoreUnavailable) || err == core::DeadlineExceeded;
}

errorAnswer storeFailure(const core::Error& err) {
  // Tested first, so that an outage or timeout does not fall through to the 500.
  if (storeUnavailable(err)) {
    return {503, apiError{"store_unavailable", "the swap store is unavailable; try again later"}};
  }
  return {500, apiError{"store_failed", err.Message()}};
}

}  // namespace bridge
