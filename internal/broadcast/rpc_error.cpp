/*
 * Renders an RPCError's fields as message text and wraps the struct as a core::Error, both through
 * jsonrpc helpers.
 */
#include <utility>

#include "internal/broadcast/client.h"
#include "internal/jsonrpc/call.h"

namespace broadcast {

std::string RPCError::Text() const {
  return jsonrpc::FailureText("broadcast", Method, Code, HTTPStatus, Message);
}

core::Error NewRPCError(RPCError e) { return jsonrpc::TypedError(std::move(e)); }

}  // namespace broadcast
