// The built-in token table, in registration order. An empty contract marks the native coin.
#include <array>

#include "core/error.h"
#include "internal/tokens/registry.h"

namespace tokens {
namespace {

// Holds pointers to literals instead of strings, so that the whole table can be constexpr. The
// members stand in the same order as those of Info, which DefaultRegistry fills by position.
struct Row {
  const char* network;
  const char* asset;
  const char* contract;
  int decimals;
};

// Keep the array size equal to the number of rows. One row too many does not compile, but one too
// few leaves a last row of null pointers, from which Info's strings cannot be built. Decimals fix
// the smallest unit: one USDC is 10^6 units on BASE_MAINNET but 10^18 on BSC_MAINNET.
constexpr std::array<Row, 38> kDefaultTable = {{
    {"ETHEREUM_MAINNET", "ETH", "", 18},
    {"ETHEREUM_MAINNET", "USDC", "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48", 6},
    {"ETHEREUM_MAINNET", "USDT", "0xdAC17F958D2ee523a2206206994597C13D831ec7", 6},
    {"ETHEREUM_MAINNET", "DAI", "0x6B175474E89094C44Da98b954EedeAC495271d0F", 18},
    {"ETHEREUM_MAINNET", "WETH", "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2", 18},
    {"ETHEREUM_SEPOLIA", "ETH", "", 18},
    {"ETHEREUM_SEPOLIA", "USDC", "0x1c7D4B196Cb0C7B01d743Fbc6116a902379C7238", 6},
    {"ETHEREUM_SEPOLIA", "WETH", "0x7b79995e5f793A07Bc00c21412e50Ecae098E7f9", 18},
    {"HOLESKY_TESTNET", "ETH", "", 18},
    {"ORVO_MAINNET", "ORVO", "", 18},
    {"ORVO_TESTNET", "ORVO", "", 18},
    {"BRELL_MAINNET", "BRELL", "", 18},
    {"BRELL_TESTNET", "BRELL", "", 18},
    {"BASE_MAINNET", "ETH", "", 18},
    {"BASE_MAINNET", "USDC", "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", 6},
    {"BASE_SEPOLIA", "ETH", "", 18},
    {"BASE_SEPOLIA", "USDC", "0x036CbD53842c5426634e7929541eC2318f3dCF7e", 6},
    {"BSC_MAINNET", "BNB", "", 18},
    // The BSC stablecoins carry 18 decimals, unlike the same assets elsewhere.
    {"BSC_MAINNET", "USDC", "0x8AC76a51cc950d9822D68b83fE1Ad97B32Cd580d", 18},
    {"BSC_MAINNET", "USDT", "0x55d398326f99059fF775485246999027B3197955", 18},
    {"BSC_TESTNET", "BNB", "", 18},
    {"POLYGON_MAINNET", "MATIC", "", 18},
    {"POLYGON_MAINNET", "USDC", "0x3c499c542cEF5E3811e1192ce70d8cC03d5c3359", 6},
    {"POLYGON_MAINNET", "USDT", "0xc2132D05D31c914a87C6611C10748AEb04B58e8F", 6},
    {"ARBITRUM_MAINNET", "ETH", "", 18},
    {"ARBITRUM_MAINNET", "USDC", "0xaf88d065e77c8cC2239327C5EDb3A432268e5831", 6},
    {"OPTIMISM_MAINNET", "ETH", "", 18},
    {"OPTIMISM_MAINNET", "USDC", "0x0b2C639c533813f4Aa9D7837CAf62653d097Ff85", 6},
    {"AVAX_MAINNET", "AVAX", "", 18},
    {"AVAX_MAINNET", "USDC", "0xB97EF9Ef8734C71904D8002F8b6Bc66Dd9c48a6E", 6},
    {"BITCOIN_MAINNET", "BTC", "", 8},
    {"BITCOIN_TESTNET", "BTC", "", 8},
    {"SOLANA_MAINNET", "SOL", "", 9},
    {"SOLANA_DEVNET", "SOL", "", 9},
    {"TON_MAINNET", "TON", "", 9},
    {"TON_TESTNET", "TON", "", 9},
    {"XRP_MAINNET", "XRP", "", 6},
    {"XRP_TESTNET", "XRP", "", 6},
}};

}  // namespace

// Builds a separate registry on each call, so registering into one result does not change another.
std::shared_ptr<Registry> DefaultRegistry() {
  auto r = std::make_shared<Registry>();
  for (const Row& row : kDefaultTable) {
    // A row that repeats an earlier network and asset would not be rejected: it would replace the
    // earlier entry and leave the registry one short of the table.
    core::Error err = r->Register(Info{row.network, row.asset, row.contract, row.decimals});
    // Register refuses only an empty name or decimals outside 0..30, so an error here means a
    // mistake in the table itself and not in any input.
    if (err) core::Fatal("tokens: built-in table rejected: " + err.Message());
  }
  return r;
}

}  // namespace tokens
