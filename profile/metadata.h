#pragma once
// The published view of a bridge profile (health document, profile route, JSON-RPC method,
// metrics page).
//
// Thread safety: plain values and a pure function.
#include <string>
#include <tuple>

#include "internal/json/fields.h"
#include "profile/profile.h"

namespace profile {

// Every key is always written, in this order.
struct ProfileMetadata {
  std::string ProfileID;  // "0x%02x" of the profile id; empty for a missing profile
  std::string Name;
  bool PostQuantumEndToEnd = false;
  std::string SourceFinalityScheme;  // published scheme names (see Metadata)
  std::string DestFinalityScheme;
  std::string ProofPolicyID;
  std::string BridgeAdminScheme;
  std::string BridgePauseScheme;
  std::string HashSuiteID;

  bool operator==(const ProfileMetadata&) const = default;
};

// The metadata of `p`. A null `p` yields Name "nil-profile" and every other field empty/false.
// The finality schemes are published under their registry names ("bls12-381" -> "BLS_12_381",
// "ml-dsa-65" -> "ML_DSA_65", "ml-dsa-87" -> "ML_DSA_87", "ostrel-m-65" -> "OSTREL_M_65",
// "ostrel-m-87" -> "OSTREL_M_87"); a scheme not in that table is published unchanged. The other
// texts are copied unchanged.
ProfileMetadata Metadata(const BridgeProfile* p);

}  // namespace profile

template <>
struct json::Fields<profile::ProfileMetadata> {
  using M = profile::ProfileMetadata;
  static constexpr std::string_view kName = "ProfileMetadata";
  static constexpr auto kList =
      std::make_tuple(json::Field("profile_id", &M::ProfileID), json::Field("name", &M::Name),
                      json::Field("post_quantum_end_to_end", &M::PostQuantumEndToEnd),
                      json::Field("source_finality_scheme", &M::SourceFinalityScheme),
                      json::Field("dest_finality_scheme", &M::DestFinalityScheme),
                      json::Field("proof_policy_id", &M::ProofPolicyID),
                      json::Field("bridge_admin_scheme", &M::BridgeAdminScheme),
                      json::Field("bridge_pause_scheme", &M::BridgePauseScheme),
                      json::Field("hash_suite_id", &M::HashSuiteID));
};
