#include <utility>

#include "internal/broadcast/client.h"

namespace broadcast {

std::string RPCError::Text() const {
  if (HTTPStatus != 0) {
    return "broadcast: " + Method + " HTTP " + std::to_string(HTTPStatus) + ": " + Message;
  }
  return "broadcast: " + Method + " rpc " + std::to_string(Code) + ": " + Message;
}

core::Error NewRPCError(RPCError e) {
  std::string text = e.Text();
  return core::Error::Typed(std::move(e), std::move(text));
}

}  // namespace broadcast
