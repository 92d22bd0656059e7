#pragma once
// The JSON-RPC 2.0 envelope as the chain clients write and read it: the request, the answer and
// its "error" object. Header-only (field declarations and templates).
//
// Writing: Request<Id, Params> is {"id":…,"jsonrpc":"2.0","method":…,"params":…} in that order,
// "params" always present. Reading: only "result" and "error" of an answer are looked at (the id
// is not compared, "jsonrpc" not checked); absent or null members leave the defaults. Decoding
// errors name the records "rpcResponse" and "rpcError".
//
// Thread safety: plain values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/json/fields.h"
#include "internal/json/value.h"

namespace jsonrpc {

inline constexpr std::string_view kVersion = "2.0";

struct ErrorObject {
  int64_t Code = 0;
  std::string Message;
  json::RawMessage Data;  // empty when the object had no "data"
};

// An answer whose "result" reads as R (a null or missing result leaves R{}).
template <class R>
struct Response {
  R Result{};
  std::optional<ErrorObject> Error;
};

template <class Id, class P>
struct Request {
  Id ID{};
  std::string JSONRPC{kVersion};
  std::string Method;
  P Params{};
};

}  // namespace jsonrpc

template <>
struct json::Fields<jsonrpc::ErrorObject> {
  static constexpr std::string_view kName = "rpcError";
  static constexpr auto kList =
      std::make_tuple(json::Field("code", &jsonrpc::ErrorObject::Code),
                      json::Field("message", &jsonrpc::ErrorObject::Message),
                      json::Field("data", &jsonrpc::ErrorObject::Data));
};

template <class R>
struct json::Fields<jsonrpc::Response<R>> {
  static constexpr std::string_view kName = "rpcResponse";
  static constexpr auto kList =
      std::make_tuple(json::Field("result", &jsonrpc::Response<R>::Result),
                      json::Field("error", &jsonrpc::Response<R>::Error));
};

template <class Id, class P>
struct json::Fields<jsonrpc::Request<Id, P>> {
  using T = jsonrpc::Request<Id, P>;
  static constexpr std::string_view kName = "rpcRequest";
  static constexpr auto kList =
      std::make_tuple(json::Field("id", &T::ID), json::Field("jsonrpc", &T::JSONRPC),
                      json::Field("method", &T::Method), json::Field("params", &T::Params));
};
