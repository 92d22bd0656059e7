/*
 * Pairs a plain record with the table that maps its members to JSON keys. The JSON code reads the
 * table through json::Fields, so the record itself holds no conversion code.
 */
#pragma once
// The bridge chain's self-description, the result of "bridge_getInfo", answered as is by the
// bridge information route.
//
// Thread safety: a plain value.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/json/fields.h"

namespace bchain {

// The flag and the counts have initial values, so a default-made record is fully defined and can
// be compared at once.
struct BridgeInfo {
  std::string Version;
  std::string NodeID;
  std::string ChainID;
  bool MPCReady = false;
  std::string MPCPublicKey;
  int64_t Threshold = 0;
  int64_t TotalParties = 0;
  std::vector<std::string> SupportedChains;
  std::string TotalBridged;
  std::string TotalFees;

  bool operator==(const BridgeInfo&) const = default;
};

}  // namespace bchain

// Stands outside bchain because a specialization must be declared in a namespace that encloses its
// template, and after the struct because member pointers need the complete type.
template <>
struct json::Fields<bchain::BridgeInfo> {
  static constexpr std::string_view kName = "BridgeInfo";
  // The strings are the keys on the wire; a member added to the struct needs an entry here too.
  static constexpr auto kList =
      std::make_tuple(json::Field("version", &bchain::BridgeInfo::Version),
                      json::Field("nodeId", &bchain::BridgeInfo::NodeID),
                      json::Field("chainId", &bchain::BridgeInfo::ChainID),
                      json::Field("mpcReady", &bchain::BridgeInfo::MPCReady),
                      json::Field("mpcPublicKey", &bchain::BridgeInfo::MPCPublicKey),
                      json::Field("threshold", &bchain::BridgeInfo::Threshold),
                      json::Field("totalParties", &bchain::BridgeInfo::TotalParties),
                      json::Field("supportedChains", &bchain::BridgeInfo::SupportedChains),
                      json::Field("totalBridged", &bchain::BridgeInfo::TotalBridged),
                      json::Field("totalFees", &bchain::BridgeInfo::TotalFees));
};
