#pragma once
// The built-in tables the start-up wiring installs: the assembler's per-network settings (chain
// ids) and the public JSON-RPC endpoints of the EVM networks (internal/chains/endpoints.h).
//
// The ORVO and BRELL networks are deployment settings: their chain ids are fields of the struct
// below, whose defaults are the constants named here (their endpoint URLs likewise, in
// chains::DeploymentEndpoints).
//
// Thread safety: pure functions and constants.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/chains/endpoints.h"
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

// The EVM endpoint table is shared with the other chain clients; the start-up wiring reads it
// from here as txassembler::DefaultEndpoints.
using chains::DefaultEndpoints;
using chains::DeploymentEndpoints;

}  // namespace txassembler
