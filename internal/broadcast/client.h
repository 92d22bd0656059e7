#pragma once
// The broadcast client: submits a signed raw transaction to a chain and returns its hash, and
// follows a sent transaction until it is mined: its receipt, the chain's head block, whether the
// node still knows it. Only EVM chains are supported ("eth_sendRawTransaction",
// "eth_getTransactionReceipt", "eth_blockNumber", "eth_getTransactionByHash").
//
// Endpoint: RPCURLOverrides[network] when present and non-empty, else the built-in table (the
// 18 EVM networks of chains::DefaultEndpoints).
//
// Errors (callers test them with core::Error::Is / As<RPCError>):
// - ErrEmptyRawTx; "broadcast: unsupported network: <network>" (wraps ErrUnsupportedNetwork);
//   "broadcast: family not implemented (only EVM today): <network>" (wraps
//   ErrFamilyNotImplemented) for networks whose address family is not "eth";
// - RPCError (typed, at the top of the returned error) for everything the node or the transport
//   said: a JSON-RPC error object (Code/Message/Data from it, HTTPStatus 0); an empty tx hash
//   (-32603 "empty tx hash"); a transport failure (-32000, the failure's text); a 2xx answer that
//   does not decode (HTTPStatus set, "decode response: <cause> (body=<excerpt>)"); any other
//   status (HTTPStatus set, "HTTP <status>: <excerpt>"). Excerpts are the first 200 bytes of the
//   body followed by "…" when longer;
// - core::Canceled / core::DeadlineExceeded, unwrapped, when the caller's context or the
//   client's Timeout ends first.
// The follow-up calls fail the same way (RPCError with their own method), and with
// ErrBadAnswer (wrapped, with the method and the cause) when the result does not read as
// expected.
// The broadcast driver reads these texts ("insufficient funds", "nonce too low", "http 503", …),
// so they are part of the interface. Nothing is retried here.
//
// Thread safety: safe for concurrent use once configured (the broadcast and refund drivers share
// one client); the only mutable state is the atomic request-id counter. REQUIRES: the public
// fields are not changed while calls are in flight.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/context.h"
#include "core/error.h"
#include "internal/httpc/client.h"
#include "internal/json/json.h"

namespace broadcast {

inline constexpr std::chrono::seconds kDefaultTimeout{15};

inline const core::Error ErrEmptyRawTx = core::Error::New(
    "broadcast: empty rawTxHex (the tx assembler hasn't populated swap.DestRawTx yet)");
inline const core::Error ErrUnsupportedNetwork = core::Error::New("broadcast: unsupported network");
inline const core::Error ErrFamilyNotImplemented =
    core::Error::New("broadcast: family not implemented (only EVM today)");
inline const core::Error ErrBadAnswer = core::Error::New("broadcast: unreadable answer");

struct BroadcastResult {
  std::string TxHash;  // JSON "tx_hash"
  bool operator==(const BroadcastResult&) const = default;
};

// A mined transaction's receipt, as far as the payout is judged by it.
struct Receipt {
  bool Success = false;      // "status" 0x1; false for 0x0 (the transaction reverted)
  uint64_t BlockNumber = 0;  // the block that holds it
  bool operator==(const Receipt&) const = default;
};

// What the node or the transport answered instead of a transaction hash.
struct RPCError {
  std::string Method;
  int64_t Code = 0;    // the JSON-RPC error code, or -32000 / -32603 chosen here
  int HTTPStatus = 0;  // 0 when no HTTP status applies
  std::string Message;
  json::RawMessage Data;  // the error object's "data", when it had one

  // "broadcast: <method> HTTP <status>: <message>" when HTTPStatus is non-zero, else
  // "broadcast: <method> rpc <code>: <message>".
  std::string Text() const;
};

// A core::Error carrying `e` (As<RPCError>()) with e.Text() as its message.
core::Error NewRPCError(RPCError e);

class Client {
 public:
  // Per request; zero or negative means kDefaultTimeout.
  std::chrono::nanoseconds Timeout{0};
  // The HTTP client to send with; null: httpc::DefaultClient().
  std::shared_ptr<const httpc::Client> HTTPClient;
  // Network internal name to endpoint URL; entries with an empty URL are ignored.
  std::map<std::string, std::string> RPCURLOverrides;

  // Sends `raw_tx_hex` ("0x" is prepended unless it starts with "0x" or "0X") with
  // "eth_sendRawTransaction" and returns the node's transaction hash. Errors: see above.
  core::Result<BroadcastResult> Broadcast(const core::Context& ctx, std::string_view network,
                                          std::string_view raw_tx_hex) const;

  // "eth_getTransactionReceipt": the receipt of `tx_hash` once it is mined; nullopt while the
  // node has none (unknown, or still in its pool). A receipt without a block number counts as
  // none; one whose "status" is missing or neither 0x0 nor 0x1 is ErrBadAnswer.
  core::Result<std::optional<Receipt>> TransactionReceipt(const core::Context& ctx,
                                                          std::string_view network,
                                                          std::string_view tx_hash) const;

  // "eth_blockNumber": the number of the chain's newest block.
  core::Result<uint64_t> BlockNumber(const core::Context& ctx, std::string_view network) const;

  // "eth_getTransactionByHash": whether the node knows `tx_hash` (in its pool or mined).
  core::Result<bool> KnowsTransaction(const core::Context& ctx, std::string_view network,
                                      std::string_view tx_hash) const;

 private:
  // The endpoint of an EVM network (override, else built-in); the refusals of Broadcast.
  core::Result<std::string> endpoint(std::string_view network) const;

  // One JSON-RPC call; the answer's "result" as R (R{} when the node sent none or null).
  // Defined (and instantiated) in client.cpp only.
  template <class R>
  core::Result<R> call(const core::Context& ctx, const std::string& url, std::string_view method,
                       const json::Value& params) const;

  mutable std::atomic<uint64_t> calls_{0};
};

}  // namespace broadcast

template <>
struct json::Fields<broadcast::BroadcastResult> {
  static constexpr std::string_view kName = "BroadcastResult";
  static constexpr auto kList =
      std::make_tuple(json::Field("tx_hash", &broadcast::BroadcastResult::TxHash));
};
