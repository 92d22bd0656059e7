#pragma once
// The deposit checker's two kinds of exchange: a JSON-RPC POST (EVM, Solana) and a GET of an
// HTTP API (Bitcoin, TON). Both run under the client's timeout derived from the caller's
// context, read the whole answer, and judge the status; the caller decodes the 2xx body.
// Private to depositcheck. The JSON-RPC answers are jsonrpc::Response records.
//
// Thread safety: pure functions over their arguments.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "internal/depositcheck/client.h"
#include "internal/json/json.h"
#include "internal/jsonrpc/wire.h"  // IWYU pragma: export

namespace depositcheck::internal {

// POSTs {"id":1,"jsonrpc":"2.0","method":<method>,"params":<params>} to `url` with
// "Content-Type" and "Accept" "application/json" and returns the body of a 2xx answer. Errors:
// transport failures unchanged; "depositcheck: <method> HTTP <status>: <body excerpt>".
core::Result<std::string> PostRPC(const Client& c, const core::Context& ctx, const std::string& url,
                                  std::string_view method, const json::Value& params);

// GETs `url` with "Accept: application/json" and returns the body of a 2xx answer. Errors:
// transport failures unchanged; "depositcheck: GET HTTP <status>: <body excerpt>".
core::Result<std::string> GetJSON(const Client& c, const core::Context& ctx, std::string url);

// "depositcheck: <what> decode: <cause> (body=<excerpt>)", keeping `cause`.
core::Error DecodeError(std::string_view what, const core::Error& cause, std::string_view body);

// Decodes a 2xx body into T; a failure is DecodeError(what, …).
template <class T>
core::Result<T> DecodeAnswer(std::string_view what, std::string_view body) {
  T out{};
  if (core::Error err = json::Unmarshal(body, &out))
    return core::Fail(DecodeError(what, err, body));
  return out;
}

}  // namespace depositcheck::internal
