#pragma once
// Bridge security profiles: fixed, named descriptions of the cryptographic schemes a bridge
// deployment runs with. The service runs with exactly one profile, chosen at start-up by name.
//
// Thread safety: the two built-in profiles are process-wide constants that are never changed;
// every accessor hands out a copy. A `BridgeProfile` value is immutable once the service has
// chosen it and may be read from any thread without locking. The gate operations only read the
// profile and advance atomic counters (see counters.h).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace profile {

// Returned (wrapped, with the primitive and the profile named) by every Refuse… gate that refuses.
inline const core::Error ErrClassicalPrimitiveRefused =
    core::New("profile: classical primitive refused");

struct BridgeProfile {
  uint32_t ProfileID = 0;
  std::string Name;
  std::string SourceFinalityScheme;
  std::string DestFinalityScheme;
  std::string ProofPolicyID;
  std::string BridgeAdminScheme;
  std::string BridgePauseScheme;
  std::string HashSuiteID;
  bool AllowsClassicalAdmin = false;
  bool AllowsBLSAggregate = false;
  bool AllowsKZGCommitment = false;
  bool AllowsGroth16Wrap = false;
  bool AllowsPairingPrecompile = false;
  bool PostQuantumEndToEnd = false;

  bool IsPostQuantumEndToEnd() const { return PostQuantumEndToEnd; }

  // Gates for classical (not post-quantum) primitives. Each returns the null error when the
  // profile allows the primitive, counting the traversal in classicalCompatCounters(); otherwise
  // an error that wraps ErrClassicalPrimitiveRefused and names the primitive and the profile.
  // Nothing in the service calls them today, so the counters stay at 0.
  core::Error RefuseClassicalAdmin() const;
  core::Error RefuseBLSAggregate() const;
  core::Error RefuseKZGCommitment() const;
  core::Error RefuseGroth16Wrap() const;
  core::Error RefusePairingPrecompile() const;

  bool operator==(const BridgeProfile&) const = default;
};

// Copies of the two built-in profiles.
BridgeProfile OrvoStrictPQBridgeProfile();
BridgeProfile BridgeClassicalCompat();

// The default value of the profile option.
inline constexpr std::string_view kDefaultProfileName = "classical-compat";

// The profile for an option value, matched exactly (case-sensitive):
//   "strict-pq", "orvo-strict-pq", "orvo-strict-pq-bridge"  -> OrvoStrictPQBridgeProfile
//   "classical-compat", "bridge-classical-compat-unsafe"    -> BridgeClassicalCompat
// Any other name: "unknown bridge profile %q (valid: strict-pq, classical-compat)".
core::Result<BridgeProfile> selectProfile(std::string_view name);

}  // namespace profile
