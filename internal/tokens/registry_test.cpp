/*
 * Exercises the built-in table first, then small registries built by each test: validation order,
 * replacement, null registries and concurrent use. Register returns an error that tests as true on
 * failure, so ASSERT_FALSE around it means that the registration succeeded.
 */
#include "internal/tokens/registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tokens {
namespace {

TEST(TokenDefaultRegistry, HoldsTheBuiltInTable) {
  auto r = DefaultRegistry();
  EXPECT_EQ(r->Size(), 38u);

  auto usdc = r->Lookup("base_mainnet", "usdc");
  ASSERT_TRUE(usdc.has_value());
  EXPECT_EQ(*usdc, (Info{"BASE_MAINNET", "USDC", "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", 6}));
  EXPECT_FALSE(usdc->IsNative());

  auto eth = r->Lookup("ETHEREUM_SEPOLIA", "Eth");
  ASSERT_TRUE(eth.has_value());
  EXPECT_TRUE(eth->IsNative());
  EXPECT_EQ(eth->Decimals, 18);

  // The BSC stablecoins differ from the same assets elsewhere.
  EXPECT_EQ(r->Lookup("BSC_MAINNET", "USDT")->Decimals, 18);
  EXPECT_EQ(r->Lookup("POLYGON_MAINNET", "USDT")->Decimals, 6);
  EXPECT_EQ(r->Lookup("BITCOIN_MAINNET", "BTC")->Decimals, 8);

  EXPECT_FALSE(r->Lookup("BASE_MAINNET", "DAI").has_value());
  // The key built here is "BASE_MAINNET|USDC|", whose trailing bar keeps it from matching the
  // stored "BASE_MAINNET|USDC".
  EXPECT_FALSE(r->Lookup("BASE_MAINNET|USDC", "").has_value());
}

TEST(TokenRegistry, RegisterValidatesInOrderAndLeavesTheRegistryUnchanged) {
  Registry r;
  ASSERT_FALSE(r.Register({"X_NET", "TOK", "", 7}));
  struct Case {
    Info info;
    const char* want;
  };
  // The first two cases also carry decimals out of range, 99 and -1, so their message proves that
  // names are checked first. The values 31 and -1 lie just outside the limits.
  const Case cases[] = {
      {{"", "TOK", "", 99}, "tokens: Network and Asset required"},
      {{"X_NET", "", "", -1}, "tokens: Network and Asset required"},
      {{"X_NET", "TOK", "", 31}, "tokens: Decimals must be 0..30, got 31"},
      {{"X_NET", "TOK", "", -1}, "tokens: Decimals must be 0..30, got -1"},
  };
  for (const Case& c : cases) {
    core::Error err = r.Register(c.info);
    EXPECT_EQ(err.Message(), c.want);
  }
  EXPECT_EQ(r.Size(), 1u);
  EXPECT_EQ(r.Lookup("x_net", "tok")->Decimals, 7);
}

TEST(TokenRegistry, LaterRegistrationReplacesAndKeepsItsSpelling) {
  Registry r;
  ASSERT_FALSE(r.Register({"Net_A", "tok", "", 0}));
  ASSERT_FALSE(r.Register({"NET_A", "TOK", "0xabc", 30}));
  EXPECT_EQ(r.Size(), 1u);
  // Both registrations share the key "NET_A|TOK", so the second replaces every member. Its 30 and
  // the earlier 0 are the limits of the accepted decimals.
  EXPECT_EQ(*r.Lookup("net_a", "Tok"), (Info{"NET_A", "TOK", "0xabc", 30}));
}

TEST(TokenRegistry, AbsentRegistry) {
  EXPECT_EQ(Register(nullptr, {"A", "B", "", 1}).Message(), "tokens: Register on nil Registry");
  EXPECT_FALSE(Lookup(nullptr, "ETHEREUM_MAINNET", "ETH").has_value());
  EXPECT_EQ(Size(nullptr), 0u);

  Registry r;
  EXPECT_FALSE(Register(&r, {"A", "B", "", 1}));
  EXPECT_EQ(Lookup(&r, "a", "b")->Network, "A");
  EXPECT_EQ(Size(&r), 1u);
}

TEST(TokenRegistry, ConcurrentRegisterAndLookup) {
  Registry r;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&r, t] {
      for (int i = 0; i < 200; ++i) {
        std::string net = "NET_" + std::to_string(t);
        // The remainder stays within 0..30, so each registration is valid. Every thread writes to
        // its own network, so what it reads back must be its own value.
        ASSERT_FALSE(r.Register({net, "T" + std::to_string(i), "", i % 31}));
        auto got = r.Lookup(net, "t" + std::to_string(i));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->Decimals, i % 31);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads with 200 distinct assets each give 800 keys; a lost insert would lower the count.
  EXPECT_EQ(r.Size(), 800u);
}

}  // namespace
}  // namespace tokens
