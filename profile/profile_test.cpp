/*
 * Pins down how bridge profiles are looked up by name, what the two built-in ones contain, and
 * what their gates do. Lookup goes through selectProfile, which yields either a profile or an
 * error whose exact text is compared. The gate tests walk one table, kGates, and call each Refuse
 * method through a member pointer, first on the strict profile and then on the compat one. Gates
 * are also observed through classicalCompatCounters(), whose counts carry over between tests in
 * one process, so expectations are relative to a reading taken just before the call.
 */
#include "profile/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profile/counters.h"

namespace profile {
namespace {

TEST(SelectProfile, AcceptedNames) {
  const struct {
    std::string name;
    BridgeProfile want;
  } kCases[] = {
      {"strict-pq", OrvoStrictPQBridgeProfile()},
      {"orvo-strict-pq", OrvoStrictPQBridgeProfile()},
      {"orvo-strict-pq-bridge", OrvoStrictPQBridgeProfile()},
      {"classical-compat", BridgeClassicalCompat()},
      {"bridge-classical-compat-unsafe", BridgeClassicalCompat()},
      {std::string(kDefaultProfileName), BridgeClassicalCompat()},
  };
  for (const auto& c : kCases) {
    auto got = selectProfile(c.name);
    // ASSERT leaves the test here on failure, because the next line dereferences the result. The
    // streamed text is evaluated only on failure, so error() is not read from a result that holds
    // a profile.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // The loop compares lookup with the builder functions, so a name changed inside a builder would
  // pass it; these literals catch that.
  EXPECT_EQ(selectProfile("strict-pq")->Name, "ORVO_STRICT_PQ_BRIDGE");
  EXPECT_EQ(selectProfile("classical-compat")->Name, "BRIDGE_CLASSICAL_COMPAT_UNSAFE");
}

TEST(SelectProfile, RefusesEveryOtherNameWithQuotedName) {
  std::vector<std::string> names = {"",          " strict-pq", "strict-pq ",
                                    "strict_pq", "pq",         "ORVO_STRICT_PQ_BRIDGE"};
  // strict-pq with any one letter in upper case.
  const std::string base = "strict-pq";
  // Adds eight variants, from "Strict-pq" to "strict-pQ"; index 6 is the hyphen and is skipped.
  for (size_t i = 0; i < base.size(); ++i) {
    if (base[i] < 'a' || base[i] > 'z') continue;
    std::string n = base;
    n[i] = static_cast<char>(n[i] - 'a' + 'A');
    names.push_back(n);
  }
  names.push_back("Classical-Compat");
  for (const auto& n : names) {
    auto got = selectProfile(n);
    ASSERT_FALSE(got.has_value()) << n;
    // Plain concatenation works because none of these names holds a character that quoting would
    // escape.
    EXPECT_EQ(got.error().Message(),
              "unknown bridge profile \"" + n + "\" (valid: strict-pq, classical-compat)");
  }
  // The input is five characters: a, a quote, b, a newline and byte 1. The last two must appear as
  // visible escapes, which keeps the message on one line.
  EXPECT_EQ(selectProfile("a\"b\n\x01").error().Message(),
            "unknown bridge profile \"a\\\"b\\n\\x01\" (valid: strict-pq, classical-compat)");
}

TEST(BuiltInProfiles, CallersGetCopies) {
  BridgeProfile p = OrvoStrictPQBridgeProfile();
  p.Name = "changed";
  p.PostQuantumEndToEnd = false;
  EXPECT_EQ(OrvoStrictPQBridgeProfile().Name, "ORVO_STRICT_PQ_BRIDGE");
  EXPECT_TRUE(selectProfile("strict-pq")->PostQuantumEndToEnd);
}

TEST(BuiltInProfiles, IdentityAndFlags) {
  BridgeProfile strict = OrvoStrictPQBridgeProfile();
  BridgeProfile compat = BridgeClassicalCompat();
  EXPECT_EQ(strict.ProfileID, 1u);
  EXPECT_EQ(compat.ProfileID, 144u);
  EXPECT_TRUE(strict.IsPostQuantumEndToEnd());
  EXPECT_FALSE(compat.IsPostQuantumEndToEnd());
  // Joined with OR, so a single flag set on the strict profile fails the check; the compat check
  // below uses AND, so a single flag missing fails it.
  EXPECT_FALSE(strict.AllowsClassicalAdmin || strict.AllowsBLSAggregate ||
               strict.AllowsKZGCommitment || strict.AllowsGroth16Wrap ||
               strict.AllowsPairingPrecompile);
  EXPECT_TRUE(compat.AllowsClassicalAdmin && compat.AllowsBLSAggregate &&
              compat.AllowsKZGCommitment && compat.AllowsGroth16Wrap &&
              compat.AllowsPairingPrecompile);
}

using Gate = core::Error (BridgeProfile::*)() const;
struct GateCase {
  Gate gate;
  ClassicalPrimitive primitive;
  std::string refusal;
};
const GateCase kGates[] = {
    {&BridgeProfile::RefuseClassicalAdmin, ClassicalPrimitive::kAdmin, "classical admin"},
    {&BridgeProfile::RefuseBLSAggregate, ClassicalPrimitive::kBLSAggregate, "BLS aggregate"},
    {&BridgeProfile::RefuseKZGCommitment, ClassicalPrimitive::kKZG, "KZG commitment"},
    {&BridgeProfile::RefuseGroth16Wrap, ClassicalPrimitive::kGroth16, "Groth16 wrap"},
    {&BridgeProfile::RefusePairingPrecompile, ClassicalPrimitive::kPairing, "pairing precompile"},
};

TEST(Gates, StrictRefusesEveryClassicalPrimitiveWithoutCounting) {
  const BridgeProfile strict = OrvoStrictPQBridgeProfile();
  for (const auto& g : kGates) {
    const uint64_t before = classicalCompatCounters().Load(g.primitive);
    // The parentheses around the member access are required, since a call binds tighter than the
    // .* operator.
    core::Error err = (strict.*g.gate)();
    ASSERT_TRUE(err) << g.refusal;
    EXPECT_TRUE(err.Is(ErrClassicalPrimitiveRefused));
    EXPECT_EQ(err.Message(), "profile: " + g.refusal +
                                 " refused by bridge profile \"ORVO_STRICT_PQ_BRIDGE\": "
                                 "profile: classical primitive refused");
    EXPECT_EQ(classicalCompatCounters().Load(g.primitive), before);
  }
}

TEST(Gates, ClassicalCompatLetsThroughAndCountsOnlyItsPrimitive) {
  const BridgeProfile compat = BridgeClassicalCompat();
  for (const auto& g : kGates) {
    // The snapshot is retaken for each gate because earlier iterations have already raised their
    // own counters. It is filled in kClassicalPrimitives order, which the index loop below relies
    // on.
    std::vector<uint64_t> before;
    for (auto p : kClassicalPrimitives) before.push_back(classicalCompatCounters().Load(p));
    EXPECT_FALSE((compat.*g.gate)()) << g.refusal;
    for (size_t i = 0; i < kClassicalPrimitives.size(); ++i) {
      // If the counters read 1, 1, 0, 0, 0 before the KZG gate, they must read 1, 1, 1, 0, 0 after
      // it.
      const uint64_t want = before[i] + (kClassicalPrimitives[i] == g.primitive ? 1 : 0);
      EXPECT_EQ(classicalCompatCounters().Load(kClassicalPrimitives[i]), want) << g.refusal;
    }
  }
}

TEST(Counters, LabelsInMetricsOrder) {
  std::vector<std::string> labels;
  for (auto p : kClassicalPrimitives) labels.emplace_back(PrimitiveLabel(p));
  // Comparing whole vectors fixes both order and length, so a primitive added to the array fails
  // here until its label is listed.
  EXPECT_EQ(labels,
            (std::vector<std::string>{"admin", "bls_aggregate", "kzg", "groth16", "pairing"}));
}

}  // namespace
}  // namespace profile
