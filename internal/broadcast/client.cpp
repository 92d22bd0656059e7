#include "internal/broadcast/client.h"

#include <utility>

#include "internal/chains/address_type.h"
#include "internal/chains/endpoints.h"
#include "internal/jsonrpc/call.h"

namespace broadcast {
namespace {

constexpr std::string_view kSendRawTransaction = "eth_sendRawTransaction";

const std::map<std::string, std::string>& BuiltInEndpoints() {
  static const auto* table = new std::map<std::string, std::string>(chains::DefaultEndpoints());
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
  if (chains::AddressTypeFor(network) != chains::kAddressTypeETH) {
    return core::Fail(WrapSentinel(ErrFamilyNotImplemented, network));
  }
  std::string raw;
  if (!raw_tx_hex.starts_with("0x") && !raw_tx_hex.starts_with("0X")) raw = "0x";
  raw += raw_tx_hex;

  core::Result<std::string> hash =
      call(ctx, url, kSendRawTransaction, json::Value(json::Value::Array{std::move(raw)}));
  if (!hash) return core::Fail(hash.error());
  if (hash->empty()) {
    return core::Fail(NewRPCError({.Method = std::string(kSendRawTransaction),
                                   .Code = jsonrpc::kInternalErrorCode,
                                   .Message = "empty tx hash"}));
  }
  return BroadcastResult{std::move(*hash)};
}

core::Result<std::string> Client::call(const core::Context& ctx, const std::string& url,
                                       std::string_view method, const json::Value& params) const {
  const std::string m(method);
  const jsonrpc::Request<uint64_t, json::Value> body{
      .ID = calls_.fetch_add(1, std::memory_order_relaxed) + 1, .Method = m, .Params = params};
  std::string text;
  if (core::Error err = json::Append(text, body)) {
    return core::Fail(core::Wrap(err, "broadcast: marshal " + m + ": "));
  }
  const jsonrpc::Options opts{.client = HTTPClient.get(),
                              .url = url,
                              .timeout = Timeout > std::chrono::nanoseconds::zero()
                                             ? Timeout
                                             : std::chrono::nanoseconds(kDefaultTimeout)};
  return jsonrpc::Call<std::string>(ctx, opts, std::move(text), jsonrpc::FailAs(m, NewRPCError));
}

}  // namespace broadcast
