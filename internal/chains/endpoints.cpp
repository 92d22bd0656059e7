/*
 * Builds the table of default RPC URLs, keyed by network name, as a new map on each call. Four
 * entries are copied from the caller's DeploymentEndpoints and the rest are fixed, so changing
 * `urls` afterwards does not alter a map already returned.
 */
#include "internal/chains/endpoints.h"

namespace chains {

std::map<std::string, std::string> DefaultEndpoints(const DeploymentEndpoints& urls) {
  // Keys must stay unique: std::map silently drops a repeated key from its initializer list.
  return {
      {"ETHEREUM_MAINNET", "https://ethereum-rpc.publicnode.com"},
      {"ETHEREUM_SEPOLIA", "https://ethereum-sepolia-rpc.publicnode.com"},
      {"BASE_MAINNET", "https://mainnet.base.org"},
      {"BASE_SEPOLIA", "https://sepolia.base.org"},
      {"ORVO_MAINNET", urls.OrvoMainnet},
      {"ORVO_TESTNET", urls.OrvoTestnet},
      {"BRELL_MAINNET", urls.BrellMainnet},
      {"BRELL_TESTNET", urls.BrellTestnet},
      {"BSC_MAINNET", "https://bsc-dataseed.bnbchain.org"},
      {"BSC_TESTNET", "https://data-seed-prebsc-1-s1.bnbchain.org:8545"},
      {"POLYGON_MAINNET", "https://polygon-rpc.com"},
      {"ARBITRUM_MAINNET", "https://arb1.arbitrum.io/rpc"},
      {"OPTIMISM_MAINNET", "https://mainnet.optimism.io"},
      {"AVAX_MAINNET", "https://api.avax.network/ext/bc/C/rpc"},
      {"HOLESKY_TESTNET", "https://ethereum-holesky-rpc.publicnode.com"},
      {"ZORA_MAINNET", "https://rpc.zora.energy"},
      {"BLAST_MAINNET", "https://rpc.blast.io"},
      {"LINEA_MAINNET", "https://rpc.linea.build"},
  };
}

}  // namespace chains
