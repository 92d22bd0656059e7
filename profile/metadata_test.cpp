/*
 * Pins the published view of a profile at two levels: the struct that Metadata builds and the JSON
 * text made from it. Expected values are written out as literals, so a change to a built-in
 * profile, to the scheme table or to a JSON key shows up here. The struct comparisons use the
 * defaulted equality and therefore cover every field.
 */
#include "profile/metadata.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/json/json.h"

namespace profile {
namespace {

TEST(Metadata, PublishedFormOfBuiltInProfiles) {
  const BridgeProfile strict = OrvoStrictPQBridgeProfile();
  // The admin scheme stays "ml-dsa-87" although the table has an entry for that name, because only
  // the finality schemes go through the table.
  EXPECT_EQ(Metadata(&strict), (ProfileMetadata{
                                   .ProfileID = "0x01",
                                   .Name = "ORVO_STRICT_PQ_BRIDGE",
                                   .PostQuantumEndToEnd = true,
                                   .SourceFinalityScheme = "OSTREL_M_65",
                                   .DestFinalityScheme = "OSTREL_M_65",
                                   .ProofPolicyID = "stark-fri-sha3-pq",
                                   .BridgeAdminScheme = "ml-dsa-87",
                                   .BridgePauseScheme = "multisig-ml-dsa",
                                   .HashSuiteID = "sha3-nist",
                               }));
  const BridgeProfile compat = BridgeClassicalCompat();
  // Id 144 is 0x90. One finality scheme is classical and the other is not; the end-to-end flag is
  // copied from the profile, not worked out from the schemes.
  EXPECT_EQ(Metadata(&compat), (ProfileMetadata{
                                   .ProfileID = "0x90",
                                   .Name = "BRIDGE_CLASSICAL_COMPAT_UNSAFE",
                                   .PostQuantumEndToEnd = false,
                                   .SourceFinalityScheme = "BLS_12_381",
                                   .DestFinalityScheme = "OSTREL_M_65",
                                   .ProofPolicyID = "stark-fri-sha3-pq",
                                   .BridgeAdminScheme = "ecdsa-unsafe-classical-forbidden-in-pq",
                                   .BridgePauseScheme = "ecdsa-unsafe-classical-forbidden-in-pq",
                                   .HashSuiteID = "sha3-nist",
                               }));
}

// Covers each row of the table, then names outside it. "BLS12-381" differs from a known name only
// in case and must come back unchanged.
TEST(Metadata, TranslatesKnownSchemesAndCopiesOthers) {
  const struct {
    std::string scheme, published;
  } kCases[] = {
      {"bls12-381", "BLS_12_381"},    {"ml-dsa-65", "ML_DSA_65"},
      {"ml-dsa-87", "ML_DSA_87"},     {"ostrel-m-65", "OSTREL_M_65"},
      {"ostrel-m-87", "OSTREL_M_87"}, {"ed25519", "ed25519"},
      {"BLS12-381", "BLS12-381"},     {"", ""},
  };
  for (const auto& c : kCases) {
    // The accessor returns a copy, so these edits reach neither the shared profile nor the next
    // case.
    BridgeProfile p = OrvoStrictPQBridgeProfile();
    p.SourceFinalityScheme = c.scheme;
    p.DestFinalityScheme = c.scheme;
    p.BridgeAdminScheme = c.scheme;  // never translated
    ProfileMetadata m = Metadata(&p);
    // The same input goes into both finality fields, so a translation missing from one of them
    // fails here; the streamed scheme tells which case it was.
    EXPECT_EQ(m.SourceFinalityScheme, c.published) << c.scheme;
    EXPECT_EQ(m.DestFinalityScheme, c.published) << c.scheme;
    EXPECT_EQ(m.BridgeAdminScheme, c.scheme);
  }
}

// 15 has one digit and is padded to "0f"; 0xabc already has three and gets no padding; 0xffffffff
// is the largest id and needs all eight.
TEST(Metadata, ProfileIdHasAtLeastTwoLowercaseHexDigits) {
  const struct {
    uint32_t id;
    std::string text;
  } kCases[] = {{0, "0x00"},
                {1, "0x01"},
                {15, "0x0f"},
                {144, "0x90"},
                {255, "0xff"},
                {0xabc, "0xabc"},
                {0xffffffff, "0xffffffff"}};
  for (const auto& c : kCases) {
    // A default profile is enough, since the id text depends on no other field.
    BridgeProfile p;
    p.ProfileID = c.id;
    EXPECT_EQ(Metadata(&p).ProfileID, c.text);
  }
}

TEST(Metadata, MissingProfile) {
  // The fields not named here keep their defaults, so this also checks that nothing else was
  // filled in.
  EXPECT_EQ(Metadata(nullptr), (ProfileMetadata{.Name = "nil-profile"}));
}

// Comparing whole strings fixes the order of the keys as well as their names and values.
TEST(MetadataJSON, ExactTextOfBothProfilesAndOfAMissingOne) {
  const BridgeProfile strict = OrvoStrictPQBridgeProfile();
  EXPECT_EQ(json::Marshal(Metadata(&strict)),
            R"({"profile_id":"0x01","name":"ORVO_STRICT_PQ_BRIDGE",)"
            R"("post_quantum_end_to_end":true,"source_finality_scheme":"OSTREL_M_65",)"
            R"("dest_finality_scheme":"OSTREL_M_65","proof_policy_id":"stark-fri-sha3-pq",)"
            R"("bridge_admin_scheme":"ml-dsa-87","bridge_pause_scheme":"multisig-ml-dsa",)"
            R"("hash_suite_id":"sha3-nist"})");
  const BridgeProfile compat = BridgeClassicalCompat();
  EXPECT_EQ(json::Marshal(Metadata(&compat)),
            R"({"profile_id":"0x90","name":"BRIDGE_CLASSICAL_COMPAT_UNSAFE",)"
            R"("post_quantum_end_to_end":false,"source_finality_scheme":"BLS_12_381",)"
            R"("dest_finality_scheme":"OSTREL_M_65","proof_policy_id":"stark-fri-sha3-pq",)"
            R"("bridge_admin_scheme":"ecdsa-unsafe-classical-forbidden-in-pq",)"
            R"("bridge_pause_scheme":"ecdsa-unsafe-classical-forbidden-in-pq",)"
            R"("hash_suite_id":"sha3-nist"})");
  // A missing profile still writes all nine keys, with empty strings and false, so readers see the
  // same shape in both cases.
  EXPECT_EQ(json::Marshal(Metadata(nullptr)),
            R"({"profile_id":"","name":"nil-profile","post_quantum_end_to_end":false,)"
            R"("source_finality_scheme":"","dest_finality_scheme":"","proof_policy_id":"",)"
            R"("bridge_admin_scheme":"","bridge_pause_scheme":"","hash_suite_id":""})");
}

TEST(MetadataJSON, UnknownSchemeIsPublishedUnchanged) {
  BridgeProfile p = BridgeClassicalCompat();
  p.SourceFinalityScheme = "ed25519";
  const std::string text = json::Marshal(Metadata(&p));
  // The fragment spans two neighbouring keys, which ties the unknown name to the source field and
  // shows that the destination is still translated.
  EXPECT_NE(text.find(R"("source_finality_scheme":"ed25519","dest_finality_scheme":"OSTREL_M_65")"),
            std::string::npos)
      << text;
}

TEST(MetadataJSON, ReadsBack) {
  const BridgeProfile strict = OrvoStrictPQBridgeProfile();
  ProfileMetadata back;
  // Unmarshal gives an error that tests false on success. Stop here on failure, as comparing a
  // partly read value would say little.
  ASSERT_FALSE(json::Unmarshal(json::Marshal(Metadata(&strict)), &back));
  EXPECT_EQ(back, Metadata(&strict));
}

}  // namespace
}  // namespace profile
