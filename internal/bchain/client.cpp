/*
 * Calls the bridge node over JSON-RPC. GetBridgeInfo goes through rpc, which builds a request with
 * an id from nextID, sends it with jsonrpc::Call and returns a non-null result, which is then
 * decoded. Apart from a request that cannot be encoded, failures made here are RPCError values
 * naming the method.
 */
#include "internal/bchain/client.h"

#include <array>
#include <utility>

#include "core/hex.h"
#include "core/random.h"
#include "internal/jsonrpc/call.h"

namespace bchain {
namespace {

// A marker above the 24 random bits: it keeps an installed prefix non-zero even when all three
// bytes are zero, so 0 can mean that none has been drawn.
constexpr uint32_t kPrefixSet = 1u << 24;
constexpr size_t kStatusExcerpt = 256;

// This node's request form: "jsonrpc" before a text id, "params" left out when null.
struct Request {
  std::string JSONRPC{jsonrpc::kVersion};
  std::string ID;
  std::string Method;
  json::Value Params;  // null: left out
};

}  // namespace
}  // namespace bchain

// Must come before rpc, whose json::Append call uses this table.
template <>
struct json::Fields<bchain::Request> {
  static constexpr auto kList = std::make_tuple(
      json::Field("jsonrpc", &bchain::Request::JSONRPC), json::Field("id", &bchain::Request::ID),
      json::Field("method", &bchain::Request::Method),
      json::Field("params", &bchain::Request::Params, json::kOmitEmpty));
};

namespace bchain {

std::string RPCError::Text() const {
  return jsonrpc::FailureText("bchain", Method, Code, HTTPStatus, Message);
}

core::Error NewRPCError(RPCError e) { return jsonrpc::TypedError(std::move(e)); }

// Ids are six hex digits, a dash and a counter: bytes 0a 1b 2c give "0a1b2c-1" when ids_ is 0. The
// random part is drawn on first use and then shared by later calls on this client.
std::string Client::nextID() const {
  uint32_t prefix = prefix_.load(std::memory_order_acquire);
  if (prefix == 0) {
    std::array<uint8_t, 3> bytes{};
    if (core::RandomBytes(bytes)) bytes = {};  // the source failed: "000000"
    const uint32_t fresh =
        kPrefixSet | uint32_t{bytes[0]} << 16 | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]};
    // The first installed prefix wins; a loser adopts the winner's.
    if (prefix_.compare_exchange_strong(prefix, fresh, std::memory_order_acq_rel)) prefix = fresh;
  }
  // The narrowing casts drop the marker bit and keep the three random bytes.
  const std::array<uint8_t, 3> bytes = {static_cast<uint8_t>(prefix >> 16),
                                        static_cast<uint8_t>(prefix >> 8),
                                        static_cast<uint8_t>(prefix)};
  // Relaxed order is enough, because the counter only has to give each call a different number.
  return core::HexEncode(bytes) + "-" +
         std::to_string(ids_.fetch_add(1, std::memory_order_relaxed) + 1);
}

core::Result<json::Value> Client::rpc(const core::Context& ctx, const std::string& url,
                                      std::string_view method, const json::Value* params) const {
  const std::string m(method);
  // Answered before an id is taken or anything is sent.
  if (url.empty()) {
    return core::Fail(
        NewRPCError({.Method = m,
                     .Code = -32601,
                     .Message = "rpc url not configured (set BridgeRPCURL / ThresholdRPCURL)"}));
  }
  Request body{.ID = nextID(), .Method = m};
  if (params != nullptr) body.Params = *params;
  std::string text;
  if (core::Error err = json::Append(text, body)) {
    return core::Fail(core::Wrap(err, "bchain: marshal " + m + " params: "));
  }
  // A zero or negative Timeout selects the default. The options take a bare pointer from
  // HTTPClient, which must stay in place during the call.
  const jsonrpc::Options opts{.client = HTTPClient.get(),
                              .url = url,
                              .timeout = Timeout > std::chrono::nanoseconds::zero()
                                             ? Timeout
                                             : std::chrono::nanoseconds(kDefaultTimeout),
                              .status_excerpt = kStatusExcerpt,
                              .error_object_on_any_status = true,
                              .partial_answer_is_read_failure = true};
  core::Result<json::Value> result =
      jsonrpc::Call<json::Value>(ctx, opts, std::move(text), jsonrpc::FailAs(m, NewRPCError));
  if (!result) return core::Fail(result.error());
  // Treating null as a failure means that a successful result holds a value to decode.
  if (result->IsNull()) {
    return core::Fail(
        NewRPCError({.Method = m, .Code = jsonrpc::kInternalErrorCode, .Message = "empty result"}));
  }
  return result;
}

core::Result<BridgeInfo> Client::GetBridgeInfo(const core::Context& ctx) const {
  static constexpr std::string_view kMethod = "bridge_getInfo";
  // Null params leave the "params" key out of the request.
  core::Result<json::Value> result = rpc(ctx, BridgeRPCURL, kMethod, nullptr);
  if (!result) return core::Fail(result.error());
  BridgeInfo info;
  // On a decoding failure the partly filled info is dropped and the caller gets only the error.
  if (core::Error err = json::Decode(*result, &info)) {
    return core::Fail(NewRPCError({.Method = std::string(kMethod),
                                   .Code = jsonrpc::kInternalErrorCode,
                                   .Message = "decode result: " + err.Message()}));
  }
  return info;
}

// The paths are appended to base_url as it stands, with no slash added or removed. The timeout is
// stored unchecked, since rpc handles values that are not positive.
std::unique_ptr<Client> NewClient(std::string_view base_url, std::chrono::nanoseconds timeout) {
  auto c = std::make_unique<Client>();
  c->BridgeRPCURL = std::string(base_url) + std::string(kBridgePath);
  c->ThresholdRPCURL = std::string(base_url) + std::string(kThresholdPath);
  c->Timeout = timeout;
  return c;
}

}  // namespace bchain
