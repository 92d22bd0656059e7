#pragma once
// Shared pieces of the mchain tests: a fake signing service with a client pointed at it, a fixed
// clock, and the check that a text holds no part of a secret.
//
// Thread safety: a fixture belongs to one test.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/time.h"
#include "internal/mchain/client.h"
#include "testing/fake_mpc.h"

namespace mchain::testing {

// 2026-01-01T00:00:00.123Z.
inline core::Time FixedNow() { return core::Time::FromUnix(1767225600, 123000000); }
inline constexpr std::string_view kFixedMillis = "1767225600123";

// A token with no long run of digits, so that no window of it matches a wallet id by chance.
inline constexpr std::string_view kSecretToken = "tokQX-secret-bearer-ZZ-not-for-logs-qwerty";

// True when `text` holds any 6-byte window of `secret`.
inline bool HoldsPartOf(std::string_view text, std::string_view secret) {
  constexpr size_t kWindow = 6;
  for (size_t i = 0; i + kWindow <= secret.size(); ++i) {
    if (text.find(secret.substr(i, kWindow)) != std::string_view::npos) return true;
  }
  return false;
}

class FakeServiceTest : public ::testing::Test {
 protected:
  // A client for the fake with org "bridge", the fixed clock and no token.
  Client MakeClient() const {
    Client c;
    c.APIURL = fake_.URL();
    c.OrgID = std::string(kDefaultOrgID);
    c.Clock = FixedNow;
    return c;
  }

  testkit::FakeMPC fake_;
};

}  // namespace mchain::testing
