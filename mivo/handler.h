#pragma once
// The handler shapes of the web layer.
//
// Thread safety: handlers are called concurrently from the handler worker threads; each call gets
// its own `Ctx`.
#include <functional>

#include "core/error.h"

namespace mivo {

class Ctx;
class RequestCtx;

// A route or middleware: runs with the request's context, returns null on success. A non-null
// error reaches the App's error handler.
using Handler = std::function<core::Error(Ctx&)>;

// Turns an error that escaped the handler chain into an answer. Returning a non-null error makes
// the server answer 500 "Internal Server Error" as plain text.
using ErrorHandlerFunc = std::function<core::Error(RequestCtx&, const core::Error&)>;

}  // namespace mivo
