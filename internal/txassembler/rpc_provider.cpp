/*
 * Asks a chain's endpoint for an account's next nonce and for the gas price. Both public calls go
 * through jsonRPC, which picks the URL, fills in defaults and leaves the sending and retrying to
 * rpc::CallWithRetry. Failures are then sorted in a fixed order: first a call that brought no
 * usable answer, next an error object sent by the node, last a result that does not parse or is
 * out of range. The node's text is cut before it enters a message.
 */
#include "internal/txassembler/rpc_provider.h"

#include <utility>

#include "core/strings.h"
#include "internal/chains/hex_quantity.h"
#include "internal/chains/text.h"
#include "internal/txassembler/errors.h"
#include "internal/txassembler/rpc_call_internal.h"

namespace txassembler {
namespace {

// The node's "error" object as the operation's failure.
core::Error FromErrorObject(std::string_view method, const jsonrpc::ErrorObject& e) {
  // HTTPStatus 0 is what makes NewRPCError choose the "rpc <code>" form of the text.
  return NewRPCError(RPCError{.Method = std::string(method),
                              .Code = e.Code,
                              .HTTPStatus = 0,
                              .Message = chains::CutText(e.Message)});
}

}  // namespace

core::Result<std::string> RPCProvider::Endpoint(std::string_view network) const {
  const std::string key(network);
  // An override with an empty URL falls through to the built-in table, so a blank setting does not
  // disable the network.
  if (auto it = Overrides.find(key); it != Overrides.end() && !it->second.empty()) {
    return it->second;
  }
  if (auto it = Endpoints.find(key); it != Endpoints.end() && !it->second.empty()) {
    return it->second;
  }
  return core::Fail(core::Error::Wrapping("txassembler: no RPC endpoint configured for " + key,
                                          ErrUnsupportedNetwork));
}

core::Result<rpc::Response> RPCProvider::jsonRPC(const core::Context& ctx, std::string_view network,
                                                 std::string_view method,
                                                 std::vector<std::string> params) const {
  // Resolved before a request id is drawn, so a network without an endpoint uses up no id and
  // sends nothing.
  core::Result<std::string> url = Endpoint(network);
  if (!url) return core::Fail(url.error());
  rpc::Call call;
  call.client = HTTPClient != nullptr ? HTTPClient : &httpc::DefaultClient();
  call.url = std::move(*url);
  call.method = std::string(method);
  call.params = std::move(params);
  // fetch_add returns the value before the addition, so the + 1 makes the first id 1. Relaxed
  // order is enough: the counter only has to give distinct ids and guards no other data.
  call.id = calls_.fetch_add(1, std::memory_order_relaxed) + 1;
  // CallOnce needs a positive bound, so an unset or negative Timeout is replaced here.
  call.timeout = Timeout > std::chrono::nanoseconds::zero() ? Timeout : kDefaultRPCTimeout;
  call.sleep = Sleep;
  return rpc::CallWithRetry(ctx, call);
}

core::Result<uint64_t> RPCProvider::PendingNonce(const core::Context& ctx, std::string_view network,
                                                 std::string_view address) const {
  static constexpr std::string_view kMethod = "eth_getTransactionCount";
  // "pending" also counts transactions that wait in the node's pool, so a second payout sent
  // before the first is mined gets the following nonce.
  core::Result<rpc::Response> r = jsonRPC(ctx, network, kMethod, {std::string(address), "pending"});
  if (!r) return core::Fail(r.error());
  // The exchange itself succeeded here; the refusal is the node's own. It has to be tested before
  // the result, or it would be reported as a missing one.
  if (r->Error) return core::Fail(FromErrorObject(kMethod, *r->Error));
  // An answer without a result is malformed; reading it as nonce 0 would build a transaction
  // with a wrong nonce.
  if (!r->Result)
    return core::Fail(core::New("txassembler: eth_getTransactionCount: missing result"));
  core::Result<uint64_t> nonce = chains::ParseHexUint64(*r->Result);
  if (!nonce) {
    return core::Fail(core::Error::Wrapping("txassembler: parse nonce hex " +
                                                core::Quote(chains::CutText(*r->Result)) + ": " +
                                                nonce.error().Message(),
                                            nonce.error()));
  }
  return *nonce;
}

core::Result<BigInt> RPCProvider::SuggestGasPrice(const core::Context& ctx,
                                                  std::string_view network) const {
  static constexpr std::string_view kMethod = "eth_gasPrice";
  core::Result<rpc::Response> r = jsonRPC(ctx, network, kMethod, {});
  if (!r) return core::Fail(r.error());
  if (r->Error) return core::Fail(FromErrorObject(kMethod, *r->Error));
  // An absent result is not singled out as in PendingNonce; it goes through the parser and the
  // sign check below as empty text.
  const std::string result = r->Result.value_or("");
  core::Result<BigInt> price = chains::ParseHexBig(result);
  if (!price) {
    return core::Fail(core::Error::Wrapping("txassembler: parse gas price hex " +
                                                core::Quote(chains::CutText(result)) + ": " +
                                                price.error().Message(),
                                            price.error()));
  }
  // A price of zero parses well but is refused too, so callers that get a value can rely on it
  // being at least 1.
  if (price->sign() <= 0) {
    return core::Fail(core::New("txassembler: eth_gasPrice returned non-positive value " +
                                core::Quote(chains::CutText(result))));
  }
  return std::move(*price);
}

}  // namespace txassembler
