#include "internal/txassembler/errors.h"

#include <utility>

#include "core/strings.h"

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

std::string CutText(std::string_view text, size_t limit) { return core::ExcerptBytes(text, limit); }

}  // namespace txassembler
