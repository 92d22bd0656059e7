#pragma once
// One JSON-RPC call over HTTP as the chain clients make it (the broadcast client, the bridge-chain
// client): POST the request body, judge the transport outcome and the status, decode the answer,
// and hand every failure the node or the transport caused to the caller, who turns it into its
// own typed error (each component keeps its own error type and texts).
//
// The request: POST to Options::url with "Content-Type" and "Accept" "application/json", under a
// deadline of Options::timeout derived from the caller's context. No retries.
//
// How a call ends (Failure fields in braces; the caller's `fail` makes the error):
// - core::Canceled / core::DeadlineExceeded (the context or the timeout): returned unwrapped;
// - another transport failure: {Code kTransportErrorCode, Message its text}; with
//   Options::partial_answer_is_read_failure, an answer cut after its headers is instead
//   {HTTPStatus of the answer, "read response: <text>"};
// - a status outside 2xx: {HTTPStatus, "HTTP <status>: <excerpt of status_excerpt bytes>"}; with
//   Options::error_object_on_any_status, a body that decodes and holds an "error" object gives
//   {Code, HTTPStatus, Message, Data} of that object instead;
// - 2xx, a body that does not decode as Response<R>: {HTTPStatus, "decode response: <cause>
//   (body=<excerpt of decode_excerpt bytes>)"};
// - 2xx, an "error" object: {Code, Message, Data} of it (HTTPStatus 0);
// - else the "result" as R (R{} when it was missing or null: the caller judges emptiness).
// Excerpts are core::ExcerptBytes: the first N bytes of the body, then "…" when it is longer.
//
// Thread safety: pure functions over their arguments; the HTTP client is thread-safe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "internal/httpc/client.h"
#include "internal/json/decode.h"
#include "internal/jsonrpc/wire.h"

namespace jsonrpc {

// The code of a transport failure (the JSON-RPC "server error" code).
inline constexpr int64_t kTransportErrorCode = -32000;
// The code callers give an answer whose result is empty or does not fit ("internal error").
inline constexpr int64_t kInternalErrorCode = -32603;

inline constexpr size_t kDefaultExcerpt = 200;

// What the node or the transport answered instead of a result.
struct Failure {
  int64_t Code = 0;
  int HTTPStatus = 0;  // 0 when no HTTP status applies
  std::string Message;
  json::RawMessage Data;
};

// Turns a Failure into the caller's error.
using FailureMaker = std::function<core::Error(Failure)>;

struct Options {
  const httpc::Client* client = nullptr;  // null: httpc::DefaultClient()
  std::string url;
  std::chrono::nanoseconds timeout{0};  // per call; zero or negative: the context's deadline only
  size_t status_excerpt = kDefaultExcerpt;
  size_t decode_excerpt = kDefaultExcerpt;
  bool error_object_on_any_status = false;
  bool partial_answer_is_read_failure = false;
};

// A POST of `body` to `url` with "Content-Type" and "Accept" "application/json": the request
// every call sends.
httpc::Request NewPost(std::string url, std::string body);

// "<component>: <method> HTTP <status>: <message>" when `http_status` is non-zero, else
// "<component>: <method> rpc <code>: <message>": the texts of the callers' RPC error types.
std::string FailureText(std::string_view component, std::string_view method, int64_t code,
                        int http_status, std::string_view message);

// `e` as a core::Error carrying it (As<E>()) with e.Text() as its message: the body of the callers'
// NewRPCError.
template <class E>
core::Error TypedError(E e) {
  std::string text = e.Text();
  return core::Error::Typed(std::move(e), std::move(text));
}

// A FailureMaker for a caller's error struct E with the members Method, Code, HTTPStatus, Message
// and Data, made into a core::Error by `make` (the caller's NewRPCError).
template <class E>
FailureMaker FailAs(std::string method, core::Error (*make)(E)) {
  return [method = std::move(method), make](Failure f) {
    E e;
    e.Method = method;
    e.Code = f.Code;
    e.HTTPStatus = f.HTTPStatus;
    e.Message = std::move(f.Message);
    e.Data = std::move(f.Data);
    return make(std::move(e));
  };
}

namespace detail {

// Sends `body` and returns the answer whatever its status; transport failures end as described
// in the header comment.
core::Result<httpc::Response> Send(const core::Context& ctx, const Options& opts, std::string body,
                                   const FailureMaker& fail);

// The failure of a received answer (see the header comment), or the null error. `decode_err` is
// the outcome of decoding the body and `error` its "error" object (both empty when the body was
// not decoded).
core::Error Judge(const Options& opts, const httpc::Response& resp, const core::Error& decode_err,
                  std::optional<ErrorObject>& error, const FailureMaker& fail);

}  // namespace detail

// One call with the request `body` (written by the caller); the answer's "result" as R.
template <class R>
core::Result<R> Call(const core::Context& ctx, const Options& opts, std::string body,
                     const FailureMaker& fail) {
  core::Result<httpc::Response> resp = detail::Send(ctx, opts, std::move(body), fail);
  if (!resp) return core::Fail(resp.error());
  const bool ok = resp->status >= 200 && resp->status <= 299;
  Response<R> answer;
  core::Error decode_err;
  if (ok || opts.error_object_on_any_status) decode_err = json::Unmarshal(resp->body, &answer);
  if (core::Error err = detail::Judge(opts, *resp, decode_err, answer.Error, fail)) {
    return core::Fail(err);
  }
  return std::move(answer.Result);
}

}  // namespace jsonrpc
