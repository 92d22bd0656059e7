/*
 * Checks the size of the default endpoint table and that a deployment URL replaces its entry.
 */
#include "internal/chains/endpoints.h"

#include <gtest/gtest.h>

namespace chains {
namespace {

TEST(DefaultTables, Endpoints) {
  // Only BrellMainnet is set; the other three fields keep their default member initializers.
  const auto endpoints = DefaultEndpoints({.BrellMainnet = "http://brell.example/ext/bc/Z/rpc"});
  ASSERT_EQ(endpoints.size(), 18u);
  EXPECT_EQ(endpoints.at("BRELL_MAINNET"), "http://brell.example/ext/bc/Z/rpc");
  EXPECT_TRUE(endpoints.at("ORVO_TESTNET").ends_with("/ext/bc/C/rpc"));
  EXPECT_TRUE(endpoints.at("BRELL_TESTNET").ends_with("/ext/bc/Z/rpc"));
  EXPECT_TRUE(endpoints.at("AVAX_MAINNET").ends_with("/ext/bc/C/rpc"));
}

}  // namespace
}  // namespace chains
