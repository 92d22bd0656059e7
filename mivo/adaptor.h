#pragma once
// The adaptor from plain request/response handlers to the web layer's handlers.
//
// A plain handler reads the request and writes its answer through a ResponseWriter: headers,
// then (once) the status, then body bytes. The answer is buffered and sent with a
// Content-Length when the handler returns; after `Flush()` the head and the bytes written so far
// go out at once and later writes are streamed (chunked unless the handler set Content-Length).
//
// Thread safety: a ResponseWriter belongs to the handler call it was given to.
#include <functional>
#include <string_view>

#include "core/error.h"
#include "mivo/handler.h"
#include "mivo/message.h"

namespace mivo {

class RequestCtx;

class ResponseWriter {
 public:
  explicit ResponseWriter(RequestCtx& rc) : rc_(rc) {}

  // The answer's headers; changes after the head was sent (Flush) have no effect.
  Headers& Header();
  // Sets the status; only the first call counts (a later Write without it means 200).
  void WriteHeader(int status);
  // Appends body bytes (sent at once when streaming). Fails when the client is gone.
  core::Error Write(std::string_view bytes);
  // Sends what is buffered and switches to streaming.
  core::Error Flush();

 private:
  RequestCtx& rc_;
  bool wrote_header_ = false;
};

using PlainHandler = std::function<void(const Request&, ResponseWriter&)>;

// A Handler running `h` on the request; it never returns an error (the plain handler writes its
// own failures).
Handler Adapt(PlainHandler h);

}  // namespace mivo
