/*
 * Lets plain request/response handlers run as web-layer handlers by passing their status, body and
 * flush calls on to the request's context.
 */
#include "mivo/adaptor.h"

#include "mivo/ctx.h"
#include "mivo/request_ctx.h"

namespace mivo {

Headers& ResponseWriter::Header() { return rc_.Res().headers; }

void ResponseWriter::WriteHeader(int status) {
  if (wrote_header_) return;
  wrote_header_ = true;
  rc_.Status(status);
}

core::Error ResponseWriter::Write(std::string_view bytes) {
  // Does nothing once a status is set, so 200 is only the default.
  WriteHeader(200);
  return rc_.Write(bytes);
}

core::Error ResponseWriter::Flush() {
  WriteHeader(200);
  return rc_.Flush();
}

Handler Adapt(PlainHandler h) {
  return [h = std::move(h)](Ctx& c) -> core::Error {
    RequestCtx& rc = c.Underlying();
    rc.Status(200);
    ResponseWriter w(rc);
    h(rc.Req(), w);
    return {};
  };
}

}  // namespace mivo
