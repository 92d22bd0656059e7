#include "internal/broadcast/client.h"

#include <optional>
#include <utility>

#include "internal/mchain/wallet.h"
#include "internal/txassembler/errors.h"
#include "internal/txassembler/networks.h"

namespace broadcast {
namespace {

constexpr std::string_view kSendRawTransaction = "eth_sendRawTransaction";

struct ErrorObject {
  int64_t Code = 0;
  std::string Message;
  json::RawMessage Data;
};

// {"result": tx hash, "error": {...}}.
struct Answer {
  std::string Result;
  std::optional<ErrorObject> Error;
};

struct Request {
  uint64_t ID = 0;
  std::string JSONRPC = "2.0";
  std::string Method;
  json::Value Params;
};

}  // namespace
}  // namespace broadcast

template <>
struct json::Fields<broadcast::ErrorObject> {
  static constexpr std::string_view kName = "rpcError";
  static constexpr auto kList =
      std::make_tuple(json::Field("code", &broadcast::ErrorObject::Code),
                      json::Field("message", &broadcast::ErrorObject::Message),
                      json::Field("data", &broadcast::ErrorObject::Data));
};

template <>
struct json::Fields<broadcast::Answer> {
  static constexpr std::string_view kName = "rpcResponse";
  static constexpr auto kList = std::make_tuple(json::Field("result", &broadcast::Answer::Result),
                                                json::Field("error", &broadcast::Answer::Error));
};

template <>
struct json::Fields<broadcast::Request> {
  static constexpr auto kList =
      std::make_tuple(json::Field("id", &broadcast::Request::ID),
                      json::Field("jsonrpc", &broadcast::Request::JSONRPC),
                      json::Field("method", &broadcast::Request::Method),
                      json::Field("params", &broadcast::Request::Params));
};

namespace broadcast {
namespace {

const std::map<std::string, std::string>& BuiltInEndpoints() {
  static const auto* table =
      new std::map<std::string, std::string>(txassembler::DefaultEndpoints());
  return *table;
}

core::Error WrapSentinel(const core::Error& sentinel, std::string_view detail) {
  return core::Error::Wrapping(sentinel.Message() + ": " + std::string(detail), sentinel);
}

}  // namespace

core::Result<BroadcastResult> Client::Broadcast(const core::Context& ctx, std::string_view network,
                                                std::string_view raw_tx_hex) const {
  if (raw_tx_hex.empty()) return core::Fail(ErrEmptyRawTx);
  const std::string name(network);
  std::string url;
  if (auto it = RPCURLOverrides.find(name); it != RPCURLOverrides.end() && !it->second.empty()) {
    url = it->second;
  } else if (auto b = BuiltInEndpoints().find(name); b != BuiltInEndpoints().end()) {
    url = b->second;
  } else {
    return core::Fail(WrapSentinel(ErrUnsupportedNetwork, network));
  }
  if (mchain::AddressTypeFor(network) != mchain::kAddressTypeETH) {
    return core::Fail(WrapSentinel(ErrFamilyNotImplemented, network));
  }
  std::string raw;
  if (!raw_tx_hex.starts_with("0x") && !raw_tx_hex.starts_with("0X")) raw = "0x";
  raw += raw_tx_hex;

  core::Result<std::string> hash =
      call(ctx, url, kSendRawTransaction, json::Value(json::Value::Array{std::move(raw)}));
  if (!hash) return core::Fail(hash.error());
  if (hash->empty()) {
    return core::Fail(NewRPCError(
        {.Method = std::string(kSendRawTransaction), .Code = -32603, .Message = "empty tx hash"}));
  }
  return BroadcastResult{std::move(*hash)};
}

core::Result<std::string> Client::call(const core::Context& ctx, const std::string& url,
                                       std::string_view method, const json::Value& params) const {
  const std::string m(method);
  httpc::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  const Request body{
      .ID = calls_.fetch_add(1, std::memory_order_relaxed) + 1, .Method = m, .Params = params};
  if (core::Error err = json::Append(req.body, body)) {
    return core::Fail(core::Wrap(err, "broadcast: marshal " + m + ": "));
  }

  const auto timeout = Timeout > std::chrono::nanoseconds::zero()
                           ? Timeout
                           : std::chrono::nanoseconds(kDefaultTimeout);
  auto [call_ctx, cancel] = core::WithTimeout(ctx, timeout);
  const httpc::Client& http = HTTPClient ? *HTTPClient : httpc::DefaultClient();
  core::Result<httpc::Response> resp = http.Do(call_ctx, req);
  cancel();
  if (!resp) {
    const core::Error& err = resp.error();
    if (err.Is(core::Canceled) || err.Is(core::DeadlineExceeded)) return core::Fail(err);
    return core::Fail(NewRPCError({.Method = m, .Code = -32000, .Message = err.Message()}));
  }
  if (resp->status < 200 || resp->status > 299) {
    return core::Fail(NewRPCError({.Method = m,
                                   .HTTPStatus = resp->status,
                                   .Message = "HTTP " + std::to_string(resp->status) + ": " +
                                              txassembler::CutText(resp->body)}));
  }
  Answer answer;
  if (core::Error err = json::Unmarshal(resp->body, &answer)) {
    return core::Fail(NewRPCError({.Method = m,
                                   .HTTPStatus = resp->status,
                                   .Message = "decode response: " + err.Message() +
                                              " (body=" + txassembler::CutText(resp->body) + ")"}));
  }
  if (answer.Error) {
    return core::Fail(NewRPCError({.Method = m,
                                   .Code = answer.Error->Code,
                                   .Message = std::move(answer.Error->Message),
                                   .Data = std::move(answer.Error->Data)}));
  }
  return std::move(answer.Result);
}

}  // namespace broadcast
