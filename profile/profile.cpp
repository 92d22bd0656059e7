/*
 * Holds the two built-in bridge profiles as constants, looks them up by option name and decides
 * whether a profile admits a classical primitive. Callers get copies, so changing one never alters
 * the constants. The five Refuse methods all go through Gate, which either advances that
 * primitive's process-wide counter or builds the refusal error.
 */
#include "profile/profile.h"

#include <array>
#include <utility>

#include "core/strings.h"
#include "profile/counters.h"

namespace profile {
namespace {

const BridgeProfile& StrictProfile() {
  // Initialised once, on first use. C++ wants the designators in the order BridgeProfile declares
  // its fields, so a new field must be placed here accordingly.
  static const BridgeProfile kProfile{
      .ProfileID = 1,
      .Name = "ORVO_STRICT_PQ_BRIDGE",
      .SourceFinalityScheme = "ostrel-m-65",
      .DestFinalityScheme = "ostrel-m-65",
      .ProofPolicyID = "stark-fri-sha3-pq",
      .BridgeAdminScheme = "ml-dsa-87",
      .BridgePauseScheme = "multisig-ml-dsa",
      .HashSuiteID = "sha3-nist",
      .AllowsClassicalAdmin = false,
      .AllowsBLSAggregate = false,
      .AllowsKZGCommitment = false,
      .AllowsGroth16Wrap = false,
      .AllowsPairingPrecompile = false,
      .PostQuantumEndToEnd = true,
  };
  return kProfile;
}

// All five Allows flags are on and PostQuantumEndToEnd is off. Nothing computes one from the
// other, so they have to be kept in step by hand.
const BridgeProfile& ClassicalProfile() {
  static const BridgeProfile kProfile{
      .ProfileID = 144,
      .Name = "BRIDGE_CLASSICAL_COMPAT_UNSAFE",
      .SourceFinalityScheme = "bls12-381",
      .DestFinalityScheme = "ostrel-m-65",
      .ProofPolicyID = "stark-fri-sha3-pq",
      .BridgeAdminScheme = "ecdsa-unsafe-classical-forbidden-in-pq",
      .BridgePauseScheme = "ecdsa-unsafe-classical-forbidden-in-pq",
      .HashSuiteID = "sha3-nist",
      .AllowsClassicalAdmin = true,
      .AllowsBLSAggregate = true,
      .AllowsKZGCommitment = true,
      .AllowsGroth16Wrap = true,
      .AllowsPairingPrecompile = true,
      .PostQuantumEndToEnd = false,
  };
  return kProfile;
}

// One gate: counts the traversal when allowed, else a refusal naming what and whom.
core::Error Gate(const BridgeProfile& p, bool allowed, ClassicalPrimitive primitive,
                 std::string_view what) {
  if (allowed) {
    // Only allowed traversals are counted. The strict profile allows none, so its gates leave the
    // counters alone.
    classicalCompatCounters().Add(primitive);
    return {};
  }
  // For the strict profile and "classical admin" the text reads: profile: classical admin refused
  // by bridge profile "ORVO_STRICT_PQ_BRIDGE": profile: classical primitive refused.
  std::string message = "profile: ";
  message += what;
  message += " refused by bridge profile ";
  message += core::Quote(p.Name);
  message += ": ";
  message += ErrClassicalPrimitiveRefused.Message();
  return core::Error::Wrapping(std::move(message), ErrClassicalPrimitiveRefused);
}

}  // namespace

BridgeProfile OrvoStrictPQBridgeProfile() { return StrictProfile(); }
BridgeProfile BridgeClassicalCompat() { return ClassicalProfile(); }

// Each gate must pair its flag with the matching primitive and text; the compiler would accept a
// mix-up, which would then count or report the wrong one.
core::Error BridgeProfile::RefuseClassicalAdmin() const {
  return Gate(*this, AllowsClassicalAdmin, ClassicalPrimitive::kAdmin, "classical admin");
}
core::Error BridgeProfile::RefuseBLSAggregate() const {
  return Gate(*this, AllowsBLSAggregate, ClassicalPrimitive::kBLSAggregate, "BLS aggregate");
}
core::Error BridgeProfile::RefuseKZGCommitment() const {
  return Gate(*this, AllowsKZGCommitment, ClassicalPrimitive::kKZG, "KZG commitment");
}
core::Error BridgeProfile::RefuseGroth16Wrap() const {
  return Gate(*this, AllowsGroth16Wrap, ClassicalPrimitive::kGroth16, "Groth16 wrap");
}
core::Error BridgeProfile::RefusePairingPrecompile() const {
  return Gate(*this, AllowsPairingPrecompile, ClassicalPrimitive::kPairing, "pairing precompile");
}

core::Result<BridgeProfile> selectProfile(std::string_view name) {
  struct Entry {
    std::string_view name;
    // A function, not the profile itself: its address is a constant, which lets the table be
    // constexpr, and a profile is built only once its name matches.
    const BridgeProfile& (*profile)();
  };
  static constexpr std::array<Entry, 5> kNames = {{
      {"strict-pq", StrictProfile},
      {"orvo-strict-pq", StrictProfile},
      {"orvo-strict-pq-bridge", StrictProfile},
      {"classical-compat", ClassicalProfile},
      {"bridge-classical-compat-unsafe", ClassicalProfile},
  }};
  for (const Entry& e : kNames) {
    if (e.name == name) return e.profile();
  }
  // The message offers just the two short names, though the table also accepts three longer ones.
  return core::Fail(core::New("unknown bridge profile " + core::Quote(name) +
                              " (valid: strict-pq, classical-compat)"));
}

}  // namespace profile
