/*
 * Composes the text while the payload's fields are still intact, and only then moves payload and
 * text together into one typed error value.
 */
#include "internal/txassembler/errors.h"

#include <utility>

namespace txassembler {

core::Error NewRPCError(RPCError e) {
  std::string text = "txassembler: " + e.Method;
  if (e.HTTPStatus == 0) {
    text += ": rpc " + std::to_string(e.Code) + ": " + e.Message;
  } else {
    text += " HTTP " + std::to_string(e.HTTPStatus) + ": " + e.Message;
  }
  return core::Error::Typed(std::move(e), std::move(text));
}

}  // namespace txassembler
