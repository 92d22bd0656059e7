#pragma once
// The nonce and gas price source of the assembler, reading a chain's public JSON-RPC endpoint.
//
//   PendingNonce:    "eth_getTransactionCount" [address, "pending"] -> hex uint64
//   SuggestGasPrice: "eth_gasPrice" []                              -> positive hex big integer
//
// Endpoint of a network: its entry in Overrides when present and non-empty, else its entry in
// Endpoints; neither: "txassembler: no RPC endpoint configured for %s" (wraps
// ErrUnsupportedNetwork).
//
// Each call gets a request id from the provider's counter (1, 2, 3, … over its life) and is tried
// up to 3 times with the same body: before attempt 2 the provider waits 200 ms, before attempt 3
// 400 ms. It tries again only after a transient failure (an error text containing "HTTP 502",
// "HTTP 503", "HTTP 504" or "transport:"); a context error (the caller's, or the per-attempt
// Timeout) and any other failure end the call at once. A JSON-RPC "error" object is the node's
// answer, not a failed attempt: it is reported as an RPCError and never retried.
//
// Errors: "txassembler: %s transport: %w"; "txassembler: %s decode: %w (body=%s)";
// "txassembler: %s HTTP %d: %s" and "txassembler: %s: rpc %d: %s" (typed RPCError);
// "txassembler: parse nonce hex %q: %w"; "txassembler: eth_getTransactionCount: missing result";
// "txassembler: parse gas price hex %q: %w"; "txassembler: eth_gasPrice returned non-positive
// value %q". Outside text in messages (bodies, node messages, results) is cut to 200 bytes
// followed by "…". core::Canceled and core::DeadlineExceeded are returned unwrapped.
//
// Thread safety: safe for concurrent use once configured; the only shared mutable state is the
// atomic request counter. Configure the public fields before the first call.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "internal/httpc/client.h"
#include "internal/txassembler/assembler.h"
#include "internal/txassembler/big_int.h"

namespace jsonrpc {
template <class R>
struct Response;
}  // namespace jsonrpc

namespace txassembler {
namespace rpc {
// The answer of one call: its "result" and "error" (defined in internal/jsonrpc/wire.h).
using Response = jsonrpc::Response<std::optional<std::string>>;
}  // namespace rpc

inline constexpr std::chrono::seconds kDefaultRPCTimeout{8};

class RPCProvider final : public Provider {
 public:
  // Network internal name to JSON-RPC URL (DefaultEndpoints() in service).
  std::map<std::string, std::string> Endpoints;
  // The process's RPC overrides; an entry with an empty URL is ignored.
  std::map<std::string, std::string> Overrides;
  // Bound of one attempt; zero or negative means kDefaultRPCTimeout.
  std::chrono::nanoseconds Timeout{0};
  // The outbound client; null means httpc::DefaultClient().
  const httpc::Client* HTTPClient = nullptr;
  // The wait before a retry; returns the context's error when it ends first. Empty means
  // ctx.WaitFor(d). Tests inject one that records the waits and returns at once.
  std::function<core::Error(const core::Context& ctx, std::chrono::nanoseconds d)> Sleep;

  core::Result<uint64_t> PendingNonce(const core::Context& ctx, std::string_view network,
                                      std::string_view address) const override;
  core::Result<BigInt> SuggestGasPrice(const core::Context& ctx,
                                       std::string_view network) const override;

  // The URL used for `network` (rules above).
  core::Result<std::string> Endpoint(std::string_view network) const;

 private:
  // One JSON-RPC call with the retry rules above; the answer's "result" and "error".
  core::Result<rpc::Response> jsonRPC(const core::Context& ctx, std::string_view network,
                                      std::string_view method,
                                      std::vector<std::string> params) const;

  mutable std::atomic<uint64_t> calls_{0};
};

}  // namespace txassembler
