// The deposit checker's built-in endpoint table.
#include "internal/chains/endpoints.h"

#include <array>
#include <string_view>

#include "internal/depositcheck/client.h"

namespace depositcheck {
namespace {

// The EVM networks whose deposits are checked; their URLs come from the shared EVM table.
constexpr std::array<std::string_view, 15> kEVMNetworks = {
    "ETHEREUM_MAINNET", "ETHEREUM_SEPOLIA", "BASE_MAINNET",     "BASE_SEPOLIA", "ORVO_MAINNET",
    "ORVO_TESTNET",     "BRELL_MAINNET",    "BRELL_TESTNET",    "BSC_MAINNET",  "BSC_TESTNET",
    "POLYGON_MAINNET",  "ARBITRUM_MAINNET", "OPTIMISM_MAINNET", "AVAX_MAINNET", "HOLESKY_TESTNET",
};

}  // namespace

// Picks the listed networks out of the shared EVM table instead of copying it whole, so a network
// added there does not become checkable here by itself. The 15 EVM entries and the 7 below make
// 22.
std::map<std::string, std::string> DefaultEndpoints(const chains::DeploymentEndpoints& urls) {
  const std::map<std::string, std::string> evm = chains::DefaultEndpoints(urls);
  std::map<std::string, std::string> out;
  for (std::string_view name : kEVMNetworks) {
    auto it = evm.find(std::string(name));
    // Must not return, because the next line dereferences `it`. A listed name without a URL stops
    // here instead of showing up later as an unsupported network.
    if (it == evm.end()) core::Fatal("depositcheck: EVM network missing from the endpoint table");
    out.emplace(it->first, it->second);
  }
  // insert keeps an existing entry when a key repeats, so these names must stay out of
  // kEVMNetworks to take effect.
  out.insert({
      {"BITCOIN_MAINNET", "https://blockstream.info/api"},
      {"BITCOIN_TESTNET", "https://blockstream.info/testnet/api"},
      {"SOLANA_MAINNET", "https://api.mainnet-beta.solana.com"},
      {"SOLANA_DEVNET", "https://api.devnet.solana.com"},
      {"TON_MAINNET", "https://toncenter.com/api/v2"},
      {"TON_TESTNET", "https://testnet.toncenter.com/api/v2"},
      {"POLKADOT_MAINNET", "https://rpc.polkadot.io"},
  });
  return out;
}

}  // namespace depositcheck
