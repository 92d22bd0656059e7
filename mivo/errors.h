#pragma once
// The web layer's error values and its default error handler.
//
// `HTTPError` is what handlers return to choose the answer: its error text is `Msg`, its JSON
// form {"status":N,"code":"...","error":"..."} ("code" left out when empty).
// `FrameworkError` is the server's own failure before or around the handlers (a status and a
// message): body over the limit (413), malformed request (400), no route (404), Bind's
// unsupported content type ("Unprocessable Entity").
// Both travel inside a core::Error (As<HTTPError>() / As<FrameworkError>() find them through
// wrapping).
//
// Thread safety: values and pure functions.
#include <string>

#include "core/error.h"
#include "internal/json/fields.h"

namespace mivo {

class RequestCtx;

struct HTTPError {
  int Status = 0;
  std::string Code;
  std::string Msg;

  // This error as a core::Error whose text is Msg.
  core::Error Err() const;
};

core::Error NewHTTPError(int status, std::string msg, std::string code = {});

struct FrameworkError {
  int Status = 0;
  std::string Message;
};

// A framework error; an empty `message` means the status's reason phrase.
core::Error NewFrameworkError(int status, std::string message = {});

// The layer's error handler:
// 1. an HTTPError (or an error wrapping one): its status (0 becomes 500) and its JSON form;
// 2. a FrameworkError: its status and {"status":N,"error":message};
// 3. anything else: 500 and {"status":500,"error":<the error's text>}.
// Always answers with content type "application/json; charset=utf-8" and returns the null error
// (unless the answer can no longer be changed because it is already streaming).
core::Error errorHandler(RequestCtx& c, const core::Error& err);

}  // namespace mivo

template <>
struct json::Fields<mivo::HTTPError> {
  static constexpr std::string_view kName = "HTTPError";
  static constexpr auto kList =
      std::make_tuple(json::Field("status", &mivo::HTTPError::Status),
                      json::Field("code", &mivo::HTTPError::Code, json::kOmitEmpty),
                      json::Field("error", &mivo::HTTPError::Msg));
};
