/*
 * Builds typed errors that carry an HTTP status, and turns an error back into a JSON answer by
 * looking up that type; other errors answer 500.
 */
#include "mivo/errors.h"

#include "internal/json/encode.h"
#include "mivo/content_types.h"
#include "mivo/message.h"
#include "mivo/request_ctx.h"

namespace mivo {

core::Error HTTPError::Err() const { return core::Error::Typed(*this, Msg); }

core::Error NewHTTPError(int status, std::string msg, std::string code) {
  return HTTPError{status, std::move(code), std::move(msg)}.Err();
}

core::Error NewFrameworkError(int status, std::string message) {
  if (message.empty()) message = std::string(StatusText(status));
  // A separate copy, because the same call below moves the message into the FrameworkError.
  std::string text = message;
  return core::Error::Typed(FrameworkError{status, std::move(message)}, std::move(text));
}

core::Error errorHandler(RequestCtx& c, const core::Error& err) {
  HTTPError answer;
  if (const HTTPError* h = err.As<HTTPError>()) {
    answer = *h;
    // Zero counts as unset, so HTTPError{0, ...} is answered with 500.
    if (answer.Status == 0) answer.Status = 500;
  } else if (const FrameworkError* f = err.As<FrameworkError>()) {
    answer = HTTPError{f->Status, {}, f->Message};
  } else {
    answer = HTTPError{500, {}, err.Message()};
  }
  return c.Send(answer.Status, kContentTypeJSON, json::Marshal(answer));
}

}  // namespace mivo
