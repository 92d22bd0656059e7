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

std::string CutText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(text.substr(0, limit));
  out += "\xE2\x80\xA6";  // "…"
  return out;
}

}  // namespace txassembler
