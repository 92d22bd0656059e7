#pragma once
// The routes' error answer: a status code with the JSON object {"error": short snake_case code,
// "detail": human text}. Routes choose these answers themselves; they never reach the web
// layer's error handler.
//
// Thread safety: plain values; writeErrorAnswer is as safe as the Ctx it writes to.
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.h"
#include "internal/json/fields.h"

namespace mivo {
class Ctx;
}  // namespace mivo

namespace bridge {

// The body of a route's error answer.
struct apiError {
  std::string Error;
  std::string Detail;
};

// A route's error answer: status and body.
struct errorAnswer {
  int Status = 0;
  apiError Body;
};

// Writes `a` as the route's answer.
core::Error writeErrorAnswer(mivo::Ctx& c, const errorAnswer& a);

// The answer to a body the binder refused (mivo/bind.h), with the binder's text as "detail":
// too many fields is 413 "body_too_large", a content type that is not decoded is 415
// "unsupported_media_type"; anything else (a body that does not decode, a broken rule, a missing
// or unknown content type) is 400 "bad_request".
errorAnswer bindFailure(const core::Error& err);

// True when a store call failed for want of the store (ErrStoreUnavailable) or ran out of the
// request's time: worth retrying later, not a fault of the request or of the record.
bool storeUnavailable(const core::Error& err);

// The answer to a failed store call: for storeUnavailable 503 "store_unavailable" with a fixed
// detail (how the store is reached stays out of answers; the store logs its outages itself), else
// 500 "store_failed" with the error's text.
errorAnswer storeFailure(const core::Error& err);

}  // namespace bridge

template <>
struct json::Fields<bridge::apiError> {
  static constexpr std::string_view kName = "apiError";
  static constexpr auto kList = std::make_tuple(json::Field("error", &bridge::apiError::Error),
                                                json::Field("detail", &bridge::apiError::Detail));
};
