#pragma once
// Recovery middleware: an exception escaping any handler below it becomes a logged 500 answer
// ({"status":500,"error":"internal server error"}) and the server keeps serving.
//
// The error line is "mivo panic recovered" with "err" (the exception's what(), or "unknown
// exception"), "path", "method" and "stack": the stack as text, one frame per line, taken where
// the exception was caught (C++ unwinds the throwing frames before any handler runs).
//
// Thread safety: the returned handler may run on any number of threads at once.
#include <string>

#include "mivo/handler.h"

namespace mivo::middleware {

Handler Recover();

// The calling thread's stack as text, one frame per line (used by Recover).
std::string StackTrace();

}  // namespace mivo::middleware
