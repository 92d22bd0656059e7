#pragma once
// Request id middleware: takes the request's "X-Request-Id" as it is, or, when it is empty, makes
// one from 16 bytes of the system's cryptographic random source (32 lowercase hex digits; the
// bytes are fetched per thread in blocks of 4 KiB, so one system call serves 256 ids) and
// stores it in the request's "X-Request-Id" so later handlers and proxies see it. Either way the
// answer carries "X-Request-Id" with the id. Then the rest of the chain runs.
//
// Thread safety: the returned handler may run on any number of threads at once.
#include "mivo/handler.h"

namespace mivo::middleware {

inline constexpr char kRequestIDHeader[] = "X-Request-Id";

Handler RequestID();

}  // namespace mivo::middleware
