/*
 * Turns a bridge profile into the plain struct that is published, rewriting only the id and the
 * two finality schemes and copying the rest.
 */
#include "profile/metadata.h"

#include <array>
#include <string_view>
#include <utility>

namespace profile {
namespace {

std::string PublishedScheme(std::string_view scheme) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTable = {{
      {"bls12-381", "BLS_12_381"},
      {"ml-dsa-65", "ML_DSA_65"},
      {"ml-dsa-87", "ML_DSA_87"},
      {"ostrel-m-65", "OSTREL_M_65"},
      {"ostrel-m-87", "OSTREL_M_87"},
  }};
  for (const auto& [from, to] : kTable) {
    if (from == scheme) return std::string(to);
  }
  // The comparison above is exact, so a different spelling such as "BLS12-381" also ends here and
  // passes through as it is.
  return std::string(scheme);
}

// "0x" and at least two lowercase hexadecimal digits.
std::string FormatProfileID(uint32_t id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  // Takes the lowest four bits first and inserts in front: 144 gives "0", then "90". Testing after
  // the body lets id 0 still yield one digit.
  do {
    digits.insert(digits.begin(), kHex[id & 0xF]);
    id >>= 4;
  } while (id != 0);
  if (digits.size() < 2) digits.insert(digits.begin(), '0');
  return "0x" + digits;
}

}  // namespace

ProfileMetadata Metadata(const BridgeProfile* p) {
  ProfileMetadata m;
  // Returning here leaves ProfileID empty rather than "0x00", which a real profile with id 0 would
  // give.
  if (p == nullptr) {
    m.Name = "nil-profile";
    return m;
  }
  m.ProfileID = FormatProfileID(p->ProfileID);
  m.Name = p->Name;
  m.PostQuantumEndToEnd = p->PostQuantumEndToEnd;
  m.SourceFinalityScheme = PublishedScheme(p->SourceFinalityScheme);
  m.DestFinalityScheme = PublishedScheme(p->DestFinalityScheme);
  m.ProofPolicyID = p->ProofPolicyID;
  m.BridgeAdminScheme = p->BridgeAdminScheme;
  m.BridgePauseScheme = p->BridgePauseScheme;
  m.HashSuiteID = p->HashSuiteID;
  return m;
}

}  // namespace profile
