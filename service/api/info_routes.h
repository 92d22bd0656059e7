#pragma once
// The records and pure helpers of the routes that publish what the service knows about the
// bridge itself: the bridge chain's status (GET /v1/bridge/info, through the bridge-chain
// client), the active security profile (GET /v1/bridge/profile, and the JSON-RPC method
// "bridge_getProfile" on POST /v1/bridge/rpc, answered locally) and the metrics text
// (GET /metrics). The handlers are members of `API` (api.h) and live in info_routes.cpp.
//
// JSON-RPC answers always have HTTP status 200; failures are JSON-RPC error objects.
//
// Thread safety: plain values and pure functions; the counters are read atomically.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.h"
#include "internal/json/fields.h"
#include "internal/json/value.h"
#include "profile/counters.h"
#include "profile/metadata.h"
#include "profile/profile.h"
#include "service/store/engine_figures.h"

namespace bridge {

// JSON-RPC error codes answered by the route.
inline constexpr int64_t kJSONRPCParseError = -32700;
inline constexpr int64_t kJSONRPCMethodNotFound = -32601;

// The one method served, and the content type of the metrics text.
inline constexpr std::string_view kMethodGetProfile = "bridge_getProfile";
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";

// A JSON-RPC request. "jsonrpc" is not checked; "params" is ignored. An absent "id" leaves ID
// empty; any JSON value (null included) is kept in its compact text and echoed.
struct jsonrpcReq {
  std::string JSONRPC;
  json::RawMessage ID;
  std::string Method;
  json::RawMessage Params;
};

struct jsonrpcError {
  int64_t Code = 0;
  std::string Message;
};

// A JSON-RPC answer: "id" left out when the request had none (or could not be read), "result"
// and "error" left out when absent.
struct jsonrpcResp {
  std::string JSONRPC = "2.0";
  json::RawMessage ID;
  std::optional<profile::ProfileMetadata> Result;
  std::optional<jsonrpcError> Error;
};

// The answer to a request body that was decoded into `req` (nullptr: it could not be decoded).
jsonrpcResp answerJSONRPC(const jsonrpcReq* req, const profile::BridgeProfile& active);

// The error answers of the bridge-information route.
struct rpcErrorBody {  // the bridge chain's own JSON-RPC error
  int64_t Code = 0;
  std::string Detail;
  std::string Error;
};
struct upstreamErrorBody {  // any other failure
  std::string Detail;
  std::string Error;
};

// A failed bridge-chain call of `operation`, as status and JSON body text. The error code is
// operation + "_failed". When `err` is itself a bchain::RPCError (at the top of the chain, not
// merely wrapped): its HTTPStatus, or 502 when that is 0 or not an error status, and
// {"code", "detail": its Message, "error"}; otherwise 502 {"detail": the error text, "error"}.
struct rpcErrAnswer {
  int Status = 0;
  std::string Body;
};
rpcErrAnswer rpcErrToHTTP(std::string_view operation, const core::Error& err);

// The metrics text (exposition format 0.0.4) labelled with the active profile's name: the
// classical-compat counters, one sample per primitive in kClassicalPrimitives order, then the
// end-to-end post-quantum gauge (1 when the profile is end-to-end post-quantum); every line ends
// in a line feed.
std::string metricsText(const profile::BridgeProfile& active,
                        const profile::ClassicalCompatCounters& counters);

// The persistent store's engine figures in the same format, appended to the metrics text when
// the service runs on that store: per level its table count and bytes, the level-0 table count
// and its stall limit, the write stalls and their total time, the value log's bytes and the
// compactions done.
std::string storeMetricsText(const EngineFigures& f);

}  // namespace bridge

template <>
struct json::Fields<bridge::jsonrpcReq> {
  using R = bridge::jsonrpcReq;
  static constexpr std::string_view kName = "jsonrpcReq";
  static constexpr auto kList =
      std::make_tuple(json::Field("jsonrpc", &R::JSONRPC), json::Field("id", &R::ID),
                      json::Field("method", &R::Method), json::Field("params", &R::Params));
};

template <>
struct json::Fields<bridge::jsonrpcError> {
  using E = bridge::jsonrpcError;
  static constexpr std::string_view kName = "jsonrpcError";
  static constexpr auto kList =
      std::make_tuple(json::Field("code", &E::Code), json::Field("message", &E::Message));
};

template <>
struct json::Fields<bridge::jsonrpcResp> {
  using R = bridge::jsonrpcResp;
  static constexpr std::string_view kName = "jsonrpcResp";
  static constexpr auto kList = std::make_tuple(json::Field("jsonrpc", &R::JSONRPC),
                                                json::Field("id", &R::ID, json::kOmitEmpty),
                                                json::Field("result", &R::Result, json::kOmitEmpty),
                                                json::Field("error", &R::Error, json::kOmitEmpty));
};

template <>
struct json::Fields<bridge::rpcErrorBody> {
  using B = bridge::rpcErrorBody;
  static constexpr std::string_view kName = "rpcErrorBody";
  static constexpr auto kList =
      std::make_tuple(json::Field("code", &B::Code), json::Field("detail", &B::Detail),
                      json::Field("error", &B::Error));
};

template <>
struct json::Fields<bridge::upstreamErrorBody> {
  using B = bridge::upstreamErrorBody;
  static constexpr std::string_view kName = "upstreamErrorBody";
  static constexpr auto kList =
      std::make_tuple(json::Field("detail", &B::Detail), json::Field("error", &B::Error));
};
