/*
 * Turns an exception from further down the handler chain into an error log line and a 500 answer.
 * The catch block only captures the exception and the stack text; logging and answering follow it.
 * An error that Next returns passes through unchanged.
 */
#include "mivo/middleware/recover.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>

#include "mivo/ctx.h"
#include "mivo/errors.h"

namespace mivo::middleware {
namespace {

constexpr int kMaxFrames = 64;

std::string ExceptionText(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::string StackTrace() {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    out += '#';
    out += std::to_string(i - 1);
    out += ' ';
    out += symbols != nullptr ? symbols[i] : "?";
    out += '\n';
  }
  // The strings share one allocation with the array, so a single free releases all; free also
  // accepts null.
  std::free(symbols);
  return out;
}

Handler Recover() {
  return [](Ctx& c) -> core::Error {
    std::exception_ptr failure;
    std::string stack;
    try {
      return c.Next();
    } catch (...) {
      failure = std::current_exception();
      stack = StackTrace();
    }
    c.Log().Error("mivo panic recovered", "err", ExceptionText(failure), "path", c.Path(), "method",
                  c.Method(), "stack", stack);
    // Send refuses once streaming has begun, so a 500 could no longer replace the answer.
    if (c.Underlying().Streaming()) {
      c.Underlying().AbortStream();
      return {};
    }
    (void)c.JSON(500, HTTPError{500, {}, "internal server error"});
    return {};
  };
}

}  // namespace mivo::middleware
