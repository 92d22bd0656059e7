/*
 * Builds the settings table by pairing each network name with a chain id; four ids come from the
 * caller's `ids`, the others are fixed here.
 */
#include "internal/txassembler/networks.h"

#include <utility>

namespace txassembler {

std::map<std::string, PerNetwork> DefaultNetworks(const DeploymentChainIDs& ids) {
  const std::pair<const char*, uint64_t> kChainIDs[] = {
      {"ETHEREUM_SEPOLIA", 11155111},
      {"ETHEREUM_MAINNET", 1},
      {"BASE_SEPOLIA", 84532},
      {"BASE_MAINNET", 8453},
      {"ORVO_TESTNET", ids.OrvoTestnet},
      {"ORVO_MAINNET", ids.OrvoMainnet},
      {"BRELL_TESTNET", ids.BrellTestnet},
      {"BRELL_MAINNET", ids.BrellMainnet},
      {"BSC_TESTNET", 97},
      {"BSC_MAINNET", 56},
      {"POLYGON_MAINNET", 137},
      {"HOLESKY_TESTNET", 17000},
  };
  std::map<std::string, PerNetwork> out;
  for (const auto& [name, id] : kChainIDs) {
    PerNetwork n;
    n.ChainID = id;
    // One whole coin is 10^18 of its smallest unit, so a payout of 0.25 is 250000000000000000.
    n.NativeDecimals = 18;
    out.emplace(name, std::move(n));
  }
  return out;
}

}  // namespace txassembler
