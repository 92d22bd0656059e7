#include "internal/chains/address_type.h"

#include <array>
#include <string_view>
#include <utility>

namespace chains {
namespace {

// Networks whose family is not "eth". Every other name, listed EVM networks included, is "eth".
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kNonEVM = {{
    {"BITCOIN_MAINNET", kAddressTypeBTC},
    {"BITCOIN_TESTNET", kAddressTypeBTC},
    {"SOLANA_MAINNET", kAddressTypeSOL},
    {"SOLANA_DEVNET", kAddressTypeSOL},
    {"SOLANA_TESTNET", kAddressTypeSOL},
    {"TON_MAINNET", kAddressTypeTON},
    {"TON_TESTNET", kAddressTypeTON},
    {"XRP_MAINNET", kAddressTypeXRP},
    {"XRP_TESTNET", kAddressTypeXRP},
    {"POLKADOT_MAINNET", kAddressTypeDOT},
    // The signing service mints Cardano wallets from its EdDSA key, as for Solana.
    {"CARDANO_MAINNET", kAddressTypeSOL},
}};

}  // namespace

AddressType AddressTypeFor(std::string_view network) {
  for (const auto& [name, type] : kNonEVM) {
    if (name == network) return AddressType(type);
  }
  return AddressType(kAddressTypeETH);
}

}  // namespace chains
