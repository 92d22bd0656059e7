/*
 * Sends four Ethereum JSON-RPC methods to the node of a named network and turns the answers into
 * plain results. Each public method first resolves the network to a URL with endpoint(), then goes
 * through call(), which numbers the request, encodes it and hands it to jsonrpc::Call, and finally
 * judges the decoded result itself. Failures of the node or the transport come back from call() as
 * RPCError, while a result that decodes but makes no sense becomes ErrBadAnswer. The request
 * counter is the only state that changes between calls.
 */
#include "internal/broadcast/client.h"

#include <utility>

#include "core/strings.h"
#include "internal/chains/address_type.h"
#include "internal/chains/endpoints.h"
#include "internal/chains/hex_quantity.h"
#include "internal/jsonrpc/call.h"

namespace broadcast {
namespace {

constexpr std::string_view kSendRawTransaction = "eth_sendRawTransaction";
constexpr std::string_view kGetTransactionReceipt = "eth_getTransactionReceipt";
constexpr std::string_view kBlockNumber = "eth_blockNumber";
constexpr std::string_view kGetTransactionByHash = "eth_getTransactionByHash";

// The members of a receipt the payout is judged by (the rest of the object is not read).
struct ReceiptAnswer {
  // Both stay text so that a missing or null member shows up as an empty string, which
  // TransactionReceipt tells apart from a malformed number.
  std::string Status;
  std::string BlockNumber;
};
// A transaction object; only its hash is read (null: the node does not know the transaction).
struct TransactionAnswer {
  std::string Hash;
};

}  // namespace
}  // namespace broadcast

// A specialisation of json::Fields cannot be declared inside namespace broadcast, so that
// namespace is closed above and reopened below. It has to come before call() is instantiated with
// the type.
template <>
struct json::Fields<broadcast::ReceiptAnswer> {
  static constexpr std::string_view kName = "receipt";
  static constexpr auto kList =
      std::make_tuple(json::Field("status", &broadcast::ReceiptAnswer::Status),
                      json::Field("blockNumber", &broadcast::ReceiptAnswer::BlockNumber));
};
template <>
struct json::Fields<broadcast::TransactionAnswer> {
  static constexpr std::string_view kName = "transaction";
  static constexpr auto kList =
      std::make_tuple(json::Field("hash", &broadcast::TransactionAnswer::Hash));
};

namespace broadcast {
namespace {

// "broadcast: unreadable answer: <method> <member>: <cause>".
core::Error BadAnswer(std::string_view method, std::string_view member, const core::Error& cause) {
  // The text carries the details and the wrapped sentinel keeps Is(ErrBadAnswer) true; the cause
  // survives only as text. A status of 0x2 reads: broadcast: unreadable answer:
  // eth_getTransactionReceipt status: "0x2".
  return core::Error::Wrapping(ErrBadAnswer.Message() + ": " + std::string(method) + " " +
                                   std::string(member) + ": " + cause.Message(),
                               ErrBadAnswer);
}

const std::map<std::string, std::string>& BuiltInEndpoints() {
  // Built once, on first use, and deliberately never freed, so the reference stays valid even
  // while other static objects are being destroyed at exit.
  static const auto* table = new std::map<std::string, std::string>(chains::DefaultEndpoints());
  return *table;
}

core::Error WrapSentinel(const core::Error& sentinel, std::string_view detail) {
  return core::Error::Wrapping(sentinel.Message() + ": " + std::string(detail), sentinel);
}

}  // namespace

// Looks up the URL first and checks the address family second, and the order decides which error a
// caller sees. A Bitcoin network with an override passes the lookup and fails as "family not
// implemented"; one that is in neither table fails as "unsupported network". Names are matched
// exactly, including case.
core::Result<std::string> Client::endpoint(std::string_view network) const {
  const std::string name(network);
  std::string url;
  // An override with an empty URL falls through to the built-in table instead of disabling the
  // network.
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
  return url;
}

core::Result<BroadcastResult> Client::Broadcast(const core::Context& ctx, std::string_view network,
                                                std::string_view raw_tx_hex) const {
  // Checked before the network, so an empty transaction gives ErrEmptyRawTx even for an unknown
  // network.
  if (raw_tx_hex.empty()) return core::Fail(ErrEmptyRawTx);
  core::Result<std::string> url = endpoint(network);
  if (!url) return core::Fail(url.error());
  std::string raw;
  // An existing "0X" is passed on unchanged; adding a second prefix would corrupt the transaction
  // text.
  if (!raw_tx_hex.starts_with("0x") && !raw_tx_hex.starts_with("0X")) raw = "0x";
  raw += raw_tx_hex;

  core::Result<std::string> hash = call<std::string>(
      ctx, *url, kSendRawTransaction, json::Value(json::Value::Array{std::move(raw)}));
  if (!hash) return core::Fail(hash.error());
  // A null or missing "result" decodes to an empty string, so it ends here as well as a literal
  // "". Without this check the caller would get a success without a hash to follow.
  if (hash->empty()) {
    return core::Fail(NewRPCError({.Method = std::string(kSendRawTransaction),
                                   .Code = jsonrpc::kInternalErrorCode,
                                   .Message = "empty tx hash"}));
  }
  return BroadcastResult{std::move(*hash)};
}

core::Result<std::optional<Receipt>> Client::TransactionReceipt(const core::Context& ctx,
                                                                std::string_view network,
                                                                std::string_view tx_hash) const {
  core::Result<std::string> url = endpoint(network);
  if (!url) return core::Fail(url.error());
  // The optional keeps a null result, meaning that the node has no receipt, apart from an object
  // with missing members.
  core::Result<std::optional<ReceiptAnswer>> got = call<std::optional<ReceiptAnswer>>(
      ctx, *url, kGetTransactionReceipt, json::Value(json::Value::Array{std::string(tx_hash)}));
  if (!got) return core::Fail(got.error());
  // The explicit empty optional makes this a success with no receipt, not an error, so callers can
  // ask again later.
  if (!got->has_value() || (*got)->BlockNumber.empty()) return std::optional<Receipt>();
  // Parsed before the status, so when both members are bad the error names blockNumber. "0x1a"
  // gives 26.
  core::Result<uint64_t> block = chains::ParseHexUint64((*got)->BlockNumber);
  if (!block) return core::Fail(BadAnswer(kGetTransactionReceipt, "blockNumber", block.error()));
  const std::string& text = (*got)->Status;
  // Both branches are spelled as Result so that the conditional has one type. An absent status is
  // reported as "missing" instead of as a parse error on empty text.
  core::Result<uint64_t> status = text.empty()
                                      ? core::Result<uint64_t>(core::Fail(core::New("missing")))
                                      : chains::ParseHexUint64(text);
  // Only 0 and 1 are accepted. Anything larger is turned into a failure that quotes the node's
  // text, so an unknown status is never taken for a reverted transaction.
  if (status && *status > 1) status = core::Fail(core::New(core::Quote(text)));
  if (!status) return core::Fail(BadAnswer(kGetTransactionReceipt, "status", status.error()));
  return std::optional<Receipt>(Receipt{.Success = *status == 1, .BlockNumber = *block});
}

core::Result<uint64_t> Client::BlockNumber(const core::Context& ctx,
                                           std::string_view network) const {
  core::Result<std::string> url = endpoint(network);
  if (!url) return core::Fail(url.error());
  core::Result<std::string> got =
      call<std::string>(ctx, *url, kBlockNumber, json::Value(json::Value::Array{}));
  if (!got) return core::Fail(got.error());
  // Catches a null or missing result, which call() delivers as an empty string, and names it
  // "empty".
  if (got->empty()) return core::Fail(BadAnswer(kBlockNumber, "result", core::New("empty")));
  core::Result<uint64_t> n = chains::ParseHexUint64(*got);
  if (!n) return core::Fail(BadAnswer(kBlockNumber, "result", n.error()));
  return *n;
}

core::Result<bool> Client::KnowsTransaction(const core::Context& ctx, std::string_view network,
                                            std::string_view tx_hash) const {
  core::Result<std::string> url = endpoint(network);
  if (!url) return core::Fail(url.error());
  core::Result<std::optional<TransactionAnswer>> got = call<std::optional<TransactionAnswer>>(
      ctx, *url, kGetTransactionByHash, json::Value(json::Value::Array{std::string(tx_hash)}));
  if (!got) return core::Fail(got.error());
  // A pending transaction counts as known, since its block number is not looked at. An object
  // without a hash counts as unknown, like null.
  return got->has_value() && !(*got)->Hash.empty();
}

// The definition can stay in this file because every instantiation is in the methods above.
template <class R>
core::Result<R> Client::call(const core::Context& ctx, const std::string& url,
                             std::string_view method, const json::Value& params) const {
  const std::string m(method);
  // fetch_add returns the old value, so the first request gets id 1. Relaxed order is enough: ids
  // must be distinct, but no other data is published through the counter.
  const jsonrpc::Request<uint64_t, json::Value> body{
      .ID = calls_.fetch_add(1, std::memory_order_relaxed) + 1, .Method = m, .Params = params};
  std::string text;
  if (core::Error err = json::Append(text, body)) {
    return core::Fail(core::Wrap(err, "broadcast: marshal " + m + ": "));
  }
  // The raw pointer is borrowed for the duration of the call; the shared_ptr member keeps the HTTP
  // client alive meanwhile.
  const jsonrpc::Options opts{.client = HTTPClient.get(),
                              .url = url,
                              .timeout = Timeout > std::chrono::nanoseconds::zero()
                                             ? Timeout
                                             : std::chrono::nanoseconds(kDefaultTimeout)};
  // FailAs binds the method name and this package's NewRPCError, so the shared call code produces
  // broadcast::RPCError and callers can test for that type.
  return jsonrpc::Call<R>(ctx, opts, std::move(text), jsonrpc::FailAs(m, NewRPCError));
}

}  // namespace broadcast
