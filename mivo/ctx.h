#pragma once
// The per-handler context: a thin view over the server's RequestCtx, the App and its logger.
// A fresh Ctx is made for every handler invocation; it is never shared between requests.
//
// Thread safety: a Ctx is used by the thread running its handler only; the context returned by
// `Context()` may be used from any thread.
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "internal/json/encode.h"
#include "log/logger.h"
#include "mivo/bind.h"
#include "mivo/content_types.h"
#include "mivo/request_ctx.h"

namespace mivo {

class App;

class Ctx {
 public:
  Ctx(RequestCtx& rc, App& app) : rc_(&rc), app_(&app) {}

  // The server's request context (query values, path parameters, raw request, streaming).
  RequestCtx& Underlying() const { return *rc_; }
  // The request's cancellation context, for the outbound calls a handler makes. No deadline; it
  // ends with "context canceled" when the client goes away while the request runs (its
  // connection reads the end of the client's sending or a reset), when the server closes the
  // connection at shutdown (the shutdown's deadline passed) or when the handler chain has
  // returned. The handle stays valid for anything it is handed to, also after the request. Every
  // call of one request returns the same context. See request_cancel.h.
  core::Context Context() const { return rc_->Context(); }
  // The App's logger.
  const logging::Logger& Log() const;
  App& app() const { return *app_; }

  std::string_view Method() const { return rc_->Method(); }
  std::string_view Path() const { return rc_->Path(); }
  // The request header's first value, empty when absent.
  std::string_view Header(std::string_view name) const { return rc_->Header(name); }
  // Sets a response header.
  void SetHeader(std::string_view name, std::string_view value) { rc_->SetHeader(name, value); }
  // Sets (replaces) a request header, for the handlers that run later.
  void SetRequestHeader(std::string_view name, std::string_view value) {
    rc_->Req().headers.Set(name, value);
  }
  std::string_view Body() const { return rc_->Body(); }
  std::string_view Params(std::string_view name) const { return rc_->Params(name); }
  std::string Query(std::string_view name) const { return rc_->Query(name); }

  // Decodes the body into `*target` by its content type, then validates it (see bind.h).
  template <class T>
  core::Error Bind(T* target) {
    return mivo::Bind(*rc_, target);
  }

  // Sets the status and writes `value` as JSON ("application/json; charset=utf-8"). Fails,
  // leaving the answer unchanged, when the value has no JSON form (a non-finite float).
  template <class T>
  core::Error JSON(int status, const T& value) {
    std::string body;
    if (core::Error err = json::Append(body, value)) return err;
    return rc_->Send(status, kContentTypeJSON, std::move(body));
  }

  // Sets the status and writes the text ("text/plain; charset=utf-8").
  core::Error String(int status, std::string_view text) {
    return rc_->Send(status, kContentTypeText, std::string(text));
  }

  // Sets the status, the content type and the body bytes.
  core::Error Send(int status, std::string_view content_type, std::string body) {
    return rc_->Send(status, content_type, std::move(body));
  }
  void Status(int status) { rc_->Status(status); }

  // Run the rest of the handler chain and return its error (the two are the same).
  core::Error Next() { return rc_->Next(); }
  core::Error Continue() { return rc_->Next(); }

 private:
  RequestCtx* rc_;
  App* app_;
};

}  // namespace mivo
