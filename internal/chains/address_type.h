#pragma once
// The address family of a network: which kind of address the signing service mints for it and
// which chain API answers for it. The signing-service client, the deposit checker and the
// broadcast client all decide by this one table.
//
// Thread safety: constants and a pure function.
#include <string>
#include <string_view>

namespace chains {

// The address family of a network ("eth", "btc", "sol", "ton", "xrp", "dot").
using AddressType = std::string;

inline constexpr std::string_view kAddressTypeETH = "eth";
inline constexpr std::string_view kAddressTypeBTC = "btc";
inline constexpr std::string_view kAddressTypeSOL = "sol";
inline constexpr std::string_view kAddressTypeTON = "ton";
inline constexpr std::string_view kAddressTypeXRP = "xrp";
inline constexpr std::string_view kAddressTypeDOT = "dot";

// The address type of a network internal name (exact, case-sensitive match); "eth" for every
// network the table does not list.
AddressType AddressTypeFor(std::string_view network);

}  // namespace chains
