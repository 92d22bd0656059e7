#pragma once
// Error values of the transaction assembler and its JSON-RPC provider.
//
// Every error text of this component starts with "txassembler: " (wrapping prefixes added by
// PreSign, such as "PendingNonce: ", come in front of it). Callers test errors with core::Error::Is
// and core::Error::As:
// - `ErrUnsupportedNetwork` is wrapped by "txassembler: no config for network %s" and by
//   "txassembler: no RPC endpoint configured for %s" (the texts stay as written; the sentinel is
//   kept as the cause);
// - `RPCError` is the typed payload of a JSON-RPC error object ("txassembler: %s: rpc %d: %s")
//   and of an answer with a non-2xx HTTP status ("txassembler: %s HTTP %d: %s").
// Context errors (core::Canceled, core::DeadlineExceeded) are returned by the provider unwrapped.
//
// Thread safety: constants and pure functions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace txassembler {

inline const core::Error ErrUnsupportedNetwork =
    core::Error::New("txassembler: unsupported network");

// A refusal by the chain's endpoint: a JSON-RPC "error" object (HTTPStatus 0) or an answer whose
// HTTP status is not 2xx (Code 0, Message = the answer body, cut as chains::CutText does).
struct RPCError {
  std::string Method;
  int64_t Code = 0;
  int HTTPStatus = 0;
  std::string Message;
};

// The error for `e`: "txassembler: <method>: rpc <code>: <message>" when HTTPStatus is 0, else
// "txassembler: <method> HTTP <status>: <message>".
core::Error NewRPCError(RPCError e);

}  // namespace txassembler
