#pragma once
// The public JSON-RPC endpoints of the EVM networks: the built-in table the transaction
// assembler's provider, the broadcast client and the deposit checker start from.
//
// The ORVO and BRELL networks are deployment settings: their endpoint URLs are fields of
// DeploymentEndpoints, whose defaults are the constants named here. The default URLs use the
// reserved ".invalid" domain, so they never resolve: a deployment sets the real URL (or an RPC
// override) before those networks can be used.
//
// Thread safety: pure functions and constants.
#include <map>
#include <string>
#include <string_view>

namespace chains {

inline constexpr std::string_view kDefaultOrvoTestnetRPC =
    "https://orvo-testnet.invalid/ext/bc/C/rpc";
inline constexpr std::string_view kDefaultOrvoMainnetRPC =
    "https://orvo-mainnet.invalid/ext/bc/C/rpc";
inline constexpr std::string_view kDefaultBrellTestnetRPC =
    "https://brell-testnet.invalid/ext/bc/Z/rpc";
inline constexpr std::string_view kDefaultBrellMainnetRPC =
    "https://brell-mainnet.invalid/ext/bc/Z/rpc";

struct DeploymentEndpoints {
  std::string OrvoTestnet{kDefaultOrvoTestnetRPC};
  std::string OrvoMainnet{kDefaultOrvoMainnetRPC};
  std::string BrellTestnet{kDefaultBrellTestnetRPC};
  std::string BrellMainnet{kDefaultBrellMainnetRPC};
};

// The 18 EVM networks' JSON-RPC endpoints (network internal name to URL).
std::map<std::string, std::string> DefaultEndpoints(const DeploymentEndpoints& urls = {});

}  // namespace chains
