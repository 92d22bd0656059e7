#pragma once
// The server's own per-request context: the parsed request, the answer under construction, the
// route parameters and the position in the handler chain. `Ctx::Underlying()` returns it for the
// operations the `Ctx` does not wrap (query values, path parameters, raw request access, request
// header changes, streamed answers).
//
// An answer is buffered by default and sent when the chain returns. A handler may stream instead:
// `Flush()` sends the status, the headers and the body written so far, after which every `Write`
// goes to the client at once (chunked transfer encoding unless the handler set Content-Length).
// Once streaming has started the status and headers can no longer change.
//
// The request's cancellation context (`Context()`) is cancelled when the client goes away, when
// the server closes the connection at shutdown, and when the request is done; see
// request_cancel.h for the whole contract.
//
// Thread safety: one RequestCtx belongs to one request, handled by one thread at a time. Its
// context may be handed to other threads and outlive it.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "mivo/message.h"
#include "mivo/request_cancel.h"
#include "mivo/router.h"

namespace mivo {

class App;

inline constexpr size_t kDefaultMaxBodyFields = 10'000;

// Where a streamed answer goes; implemented by the connection. Calls block until the bytes are
// handed to the network or the connection failed.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Sends the head of `res` (and its body so far) and switches the connection to streaming.
  virtual core::Error Begin(RequestCtx& rc) = 0;
  // Sends bytes of the body (framing added by the sink).
  virtual core::Error Chunk(std::string_view bytes) = 0;
};

class RequestCtx {
 public:
  // REQUIRES: `app` outlives the context (it may be null for a context that never runs a chain).
  RequestCtx(App* app, Request request);
  RequestCtx(const RequestCtx&) = delete;
  RequestCtx& operator=(const RequestCtx&) = delete;

  App* app() const { return app_; }

  // The request, mutable (middleware may add or change request headers).
  Request& Req() { return req_; }
  const Request& Req() const { return req_; }
  // The answer under construction.
  Response& Res() { return res_; }
  const Response& Res() const { return res_; }

  std::string_view Method() const { return req_.method; }
  std::string_view Path() const { return req_.path; }
  std::string_view Header(std::string_view name) const { return req_.headers.Get(name); }
  std::string_view Body() const { return req_.body; }
  // The bound on form fields and JSON values Bind accepts (Config::MaxBodyFields; without an
  // App, kDefaultMaxBodyFields).
  size_t MaxBodyFields() const;
  // "ip:port" of the peer, and the ip alone.
  std::string_view RemoteAddr() const { return req_.remote_addr; }
  std::string RemoteIP() const;

  // The path parameter `name` of the route that is running ("*" for the wildcard's remainder);
  // empty when the route has none of that name. The value is as sent (not percent-decoded).
  std::string_view Params(std::string_view name) const;
  // The first query value of `name`, percent-decoded ("+" is a space); empty when absent.
  std::string Query(std::string_view name) const;

  // Answer building.
  void Status(int status) { res_.status = status; }
  void SetHeader(std::string_view name, std::string_view value) { res_.headers.Set(name, value); }
  // Sets the status, the Content-Type (when non-empty) and replaces the body.
  // Fails once streaming has started.
  core::Error Send(int status, std::string_view content_type, std::string body);
  // Appends to the body, or sends the bytes at once when streaming.
  core::Error Write(std::string_view bytes);
  // Starts streaming (see above). Without a connection (tests) the answer stays buffered.
  core::Error Flush();
  bool Streaming() const { return streaming_; }
  // Marks a started stream as failed: the server closes the connection without ending the body,
  // so the client sees a truncated answer rather than a complete one.
  void AbortStream() { aborted_ = streaming_; }
  bool Aborted() const { return aborted_; }

  // The request's cancellation context (see request_cancel.h). A context made without a
  // connection (tests) answers a live Background context.
  core::Context Context() const {
    return cancel_ != nullptr ? cancel_->Context() : core::Context::Background();
  }

  // Runs the rest of the chain: the next middleware, else the next matching route; past the end,
  // a 404 "Cannot METHOD /path" framework error (405 "Method Not Allowed" when only another
  // method's route matches the path).
  core::Error Next();

  // For the server: the connection that takes streamed bytes.
  void SetSink(BodySink* sink) { sink_ = sink; }
  // For the server: the cancellation of this request's context. REQUIRES: `cancel` outlives
  // the request.
  void SetCancel(RequestCancel* cancel) { cancel_ = cancel; }

 private:
  App* app_;
  Request req_;
  Response res_;
  mivo::Params params_;
  size_t middleware_pos_ = 0;
  size_t route_pos_ = 0;
  BodySink* sink_ = nullptr;
  RequestCancel* cancel_ = nullptr;
  bool streaming_ = false;
  bool aborted_ = false;
};

// Percent-decoding of a query component ("+" is a space); a malformed escape is kept as is.
std::string QueryUnescape(std::string_view s);

}  // namespace mivo
