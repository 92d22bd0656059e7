#pragma once
// The errors of the signing-service client.
//
// Every failure of a call to the signing service is an `MPCError` (a typed core::Error: find it
// with `err.As<mchain::MPCError>()`, also through wrapping), except two kinds that callers must
// tell apart from service failures and that therefore arrive unwrapped: core::Canceled and
// core::DeadlineExceeded (the caller's context or the client's timeout ended), and
// `ErrSubstrateNotImplemented` (a network whose address family the service cannot serve).
//
// Thread safety: errors are immutable values.
#include <string>

#include "core/error.h"

namespace mchain {

// The fields the HTTP layer maps to an answer: the operation, the signing service's HTTP status
// (0 when no answer was involved) and the human-readable message.
struct MPCError {
  std::string Op;  // "keygen" or "sign"
  int HTTPStatus = 0;
  std::string Message;

  // "mchain: <op> HTTP <status>: <message>", or "mchain: <op>: <message>" when HTTPStatus is 0.
  std::string Text() const;
};

// A core::Error carrying `MPCError{op, http_status, message}` with its Text() as message; `cause`
// (e.g. the transport error) stays reachable through Is/As.
core::Error NewMPCError(std::string op, int http_status, std::string message,
                        core::Error cause = {});

inline const core::Error ErrSubstrateNotImplemented = core::Error::New(
    "mchain: substrate (dot) address derivation not implemented; needs SS58 encoder");

}  // namespace mchain
