/*
 * Maps a classical primitive to its metric label and hands out the single counter set that the
 * gates advance.
 */
#include "profile/counters.h"

namespace profile {

std::string_view PrimitiveLabel(ClassicalPrimitive p) {
  switch (p) {
    case ClassicalPrimitive::kAdmin:
      return "admin";
    case ClassicalPrimitive::kBLSAggregate:
      return "bls_aggregate";
    case ClassicalPrimitive::kKZG:
      return "kzg";
    case ClassicalPrimitive::kGroth16:
      return "groth16";
    case ClassicalPrimitive::kPairing:
      return "pairing";
  }
  return "unknown";
}

ClassicalCompatCounters& classicalCompatCounters() {
  // Built on the first call, once even if threads race to it.
  static ClassicalCompatCounters counters;
  return counters;
}

}  // namespace profile
