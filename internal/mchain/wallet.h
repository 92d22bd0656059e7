#pragma once
// The records the signing-service client hands out: wallets (deposit and release addresses minted
// by the signing service) and signatures.
//
// Thread safety: plain values.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/chains/address_type.h"
#include "internal/json/fields.h"

namespace mchain {

// One wallet of the signing service. Also the value form of the release wallet file.
struct Wallet {
  std::string Name;                 // the signing service's wallet id
  std::string Address;              // the address on the wallet's network, as the service wrote it
  chains::AddressType AddressType;  // the network's address family

  bool operator==(const Wallet&) const = default;
};

// Network internal name → wallet, in ascending byte order of the names.
using WalletMap = std::map<std::string, Wallet, std::less<>>;

struct SignResult {
  std::string Signature;  // exactly as the service returned it
  std::string SessionID;

  bool operator==(const SignResult&) const = default;
};

}  // namespace mchain

template <>
struct json::Fields<mchain::Wallet> {
  static constexpr std::string_view kName = "Wallet";
  static constexpr auto kList = std::make_tuple(
      json::Field("name", &mchain::Wallet::Name), json::Field("address", &mchain::Wallet::Address),
      json::Field("address_type", &mchain::Wallet::AddressType));
};

template <>
struct json::Fields<mchain::SignResult> {
  static constexpr std::string_view kName = "SignResult";
  static constexpr auto kList =
      std::make_tuple(json::Field("signature", &mchain::SignResult::Signature),
                      json::Field("session_id", &mchain::SignResult::SessionID));
};
