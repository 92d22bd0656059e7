#pragma once
// The built-in tables the start-up wiring installs: the assembler's per-network settings (chain
// ids) and the public JSON-RPC endpoints of the EVM networks.
//
// The ORVO and BRELL networks are deployment settings: their chain ids and endpoint URLs are
// fields of the structs below, whose defaults are the constants named here. The default URLs
// use the reserved ".invalid" domain, so they never resolve: a deployment sets the real URL (or
// an RPC override) before those networks can be used.
//
// Thread safety: pure functions and constants.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/txassembler/assembler.h"

namespace txassembler {

inline constexpr uint64_t kDefaultOrvoTestnetChainID = 710011;
inline constexpr uint64_t kDefaultOrvoMainnetChainID = 710010;
inline constexpr uint64_t kDefaultBrellTestnetChainID = 720021;
inline constexpr uint64_t kDefaultBrellMainnetChainID = 720020;

struct DeploymentChainIDs {
  uint64_t OrvoTestnet = kDefaultOrvoTestnetChainID;
  uint64_t OrvoMainnet = kDefaultOrvoMainnetChainID;
  uint64_t BrellTestnet = kDefaultBrellTestnetChainID;
  uint64_t BrellMainnet = kDefaultBrellMainnetChainID;
};

// The twelve payout networks, each with only its chain id and NativeDecimals 18 set (no gas
// limit, no default gas price, no bridge contract: every payout is a plain transfer).
std::map<std::string, PerNetwork> DefaultNetworks(const DeploymentChainIDs& ids = {});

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

}  // namespace txassembler
