#pragma once
// The deposit checker: does this address on this source network hold at least this amount of
// this asset right now?
//
// Families (from the network's address type, "eth" for networks the table does not list):
// - "eth": JSON-RPC "eth_getBalance" for the native coin, or "eth_call" of the ERC-20
//   balanceOf(address) when the token registry gives the asset a contract; amounts scaled by the
//   registry's decimals; with a registry, an asset it does not know is an error (never read as
//   the native coin); without one every asset is the native coin with 18 decimals;
// - "btc": GET <base>/address/<address> of an address-statistics API (confirmed sums only);
// - "sol": Solana JSON-RPC "getBalance";
// - "ton": GET <base>/getAddressBalance?address=<address> of a TON Center style API (v2);
// - "xrp" and "dot": not implemented (errors below). On btc, sol and ton the native coin's
//   balance is checked whatever the asset.
//
// Endpoint: RPCURLOverrides[network] when present and non-empty, else the built-in table
// (DefaultEndpoints).
//
// Answers: true when the balance covers the required amount, false when it does not (the deposit
// is not there yet), an error when the question could not be answered. An answer that is not the
// expected shape, a negative balance or a balance wider than the chain allows is an error, never
// a false "true". Nothing is retried or logged here.
//
// Errors: every text starts with "depositcheck: ", except that transport failures (httpc's, and
// core::Canceled / core::DeadlineExceeded when the caller's context or the client's timeout
// ends) are returned unchanged. Unsupported networks wrap ErrUnsupportedNetwork.
//
// Thread safety: after its fields are set a Client is read-only and stateless; any number of
// threads may call Check at once (the deposit watcher and the HTTP handlers share one).
// REQUIRES: the fields are not changed while calls are in flight; Tokens, when set, outlives
// the calls.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "internal/chains/endpoints.h"
#include "internal/httpc/client.h"
#include "internal/tokens/registry.h"

namespace depositcheck {

inline constexpr std::chrono::seconds kDefaultTimeout{10};

inline const core::Error ErrUnsupportedNetwork =
    core::Error::New("depositcheck: unsupported network");
inline const core::Error ErrSubstrateNotImplemented = core::Error::New(
    "depositcheck: substrate (dot) deposit check not implemented; needs SS58 decode + "
    "AccountInfo storage read");

struct CheckParams {
  std::string NetworkInternalName;  // e.g. ETHEREUM_SEPOLIA
  std::string Address;              // the deposit address in the network's own text form
  std::string Asset;                // asset symbol
  double RequiredAmount = 0;        // whole units of the asset, e.g. 0.5 (ETH)
};

struct Client {
  // Per request; zero or negative means kDefaultTimeout.
  std::chrono::nanoseconds Timeout{0};
  // The HTTP client to send with; null: httpc::DefaultClient().
  std::shared_ptr<const httpc::Client> HTTPClient;
  // Network internal name to endpoint URL; entries with an empty URL are ignored.
  std::map<std::string, std::string> RPCURLOverrides;
  // Contracts and decimals of EVM assets; null: every asset is native with 18 decimals.
  std::shared_ptr<const tokens::Registry> Tokens;

  core::Result<bool> Check(const core::Context& ctx, const CheckParams& p) const;
};

// The built-in endpoint table (22 networks): the EVM networks' JSON-RPC URLs (the shared EVM
// table of chains::DefaultEndpoints, ORVO and BRELL included), the Bitcoin address API bases,
// Solana JSON-RPC URLs, TON HTTP API (v2) bases and the Polkadot RPC URL.
std::map<std::string, std::string> DefaultEndpoints(const chains::DeploymentEndpoints& urls = {});

}  // namespace depositcheck
