/*
 * Runs a table of network names through AddressTypeFor, covering listed networks as well as the
 * "eth" fallback for unlisted, wrongly cased and empty names.
 */
#include "internal/chains/address_type.h"

#include <gtest/gtest.h>

#include <string>

namespace chains {
namespace {

TEST(AddressTypeFor, ListedFamiliesAndEthForTheRest) {
  const struct {
    std::string network;
    std::string_view want;
  } cases[] = {
      {"BITCOIN_MAINNET", kAddressTypeBTC},
      {"BITCOIN_TESTNET", kAddressTypeBTC},
      {"SOLANA_DEVNET", kAddressTypeSOL},
      {"CARDANO_MAINNET", kAddressTypeSOL},
      {"TON_TESTNET", kAddressTypeTON},
      {"XRP_MAINNET", kAddressTypeXRP},
      {"POLKADOT_MAINNET", kAddressTypeDOT},
      {"ETHEREUM_SEPOLIA", kAddressTypeETH},
      {"SOME_NEW_CHAIN", kAddressTypeETH},
      {"bitcoin_mainnet", kAddressTypeETH},  // exact case
      {"", kAddressTypeETH},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the streamed name tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(AddressTypeFor(c.network), c.want) << c.network;
}

}  // namespace
}  // namespace chains
