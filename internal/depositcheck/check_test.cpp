// Endpoint choice, dispatch by family, the built-in table, deadlines and cancellation.
#include <thread>

#include "internal/depositcheck/check_fixture_test.h"

namespace depositcheck::testing {
namespace {

using DepositDispatchTest = CheckTest;

// Walks the two places a network can be refused. With no endpoint the error names the network;
// with an endpoint, the address family answers for itself. Both kinds are checked by exact text
// and by sentinel, since callers match the sentinel while the text carries the detail.
TEST_F(DepositDispatchTest, NetworksWithoutAnImplementation) {
  client_.RPCURLOverrides.erase("XRP_MAINNET");
  client_.RPCURLOverrides["ETHEREUM_MAINNET"] = "";
  struct Case {
    const char* network;
    std::string want;
    core::Error sentinel;
  };
  const Case cases[] = {
      {"XRP_TESTNET", "depositcheck: unsupported network: XRP_TESTNET", ErrUnsupportedNetwork},
      {"ZORA_MAINNET", "depositcheck: unsupported network: ZORA_MAINNET", ErrUnsupportedNetwork},
      {"", "depositcheck: unsupported network: ", ErrUnsupportedNetwork},
      {"POLKADOT_MAINNET", ErrSubstrateNotImplemented.Message(), ErrSubstrateNotImplemented},
  };
  for (const Case& c : cases) {
    auto r = Check(c.network, "addr", "X", 1);
    ASSERT_FALSE(r.has_value()) << c.network;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(r.error().Is(c.sentinel)) << c.network;
  }

  // An override gives XRP an endpoint, but its family has no check.
  client_.RPCURLOverrides["XRP_TESTNET"] = server_.URL();
  // The text now ends in the family's reason instead of the network name, which proves that the
  // endpoint lookup succeeded and the refusal came from the later dispatch step.
  auto r = Check("XRP_TESTNET", "rAddr", "XRP", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "depositcheck: unsupported network: xrp deposit check not implemented");
  EXPECT_TRUE(r.error().Is(ErrUnsupportedNetwork));
  // The override points at this server, so an empty list shows that the XRP family refuses before
  // it sends anything.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DepositDispatchTest, EmptyOverrideKeepsTheBuiltInEndpoint) {
  // Polkadot has a built-in endpoint: reaching the family check (which refuses before any request)
  // shows that the empty override did not hide it; XRP has none, so an empty override leaves it
  // unsupported.
  client_.RPCURLOverrides["POLKADOT_MAINNET"] = "";
  EXPECT_TRUE(Check("POLKADOT_MAINNET", "1abc", "DOT", 1).error().Is(ErrSubstrateNotImplemented));
  client_.RPCURLOverrides["XRP_MAINNET"] = "";
  // The network name at the end marks this as the endpoint lookup's refusal; an endpoint that had
  // been found would give "xrp deposit check not implemented" instead.
  EXPECT_EQ(Check("XRP_MAINNET", "r", "XRP", 1).error().Message(),
            "depositcheck: unsupported network: XRP_MAINNET");
}

TEST_F(DepositDispatchTest, UnknownNetworkWithAnOverrideIsEVM) {
  client_.RPCURLOverrides["MYCHAIN_TESTNET"] = server_.URL("/rpc");
  // Its native coin is read once the registry knows it (an unknown asset is never native).
  EXPECT_EQ(ErrorOf(Check("MYCHAIN_TESTNET", kEVMAddress, "ETH", 1)),
            "depositcheck: unknown asset \"ETH\" on network MYCHAIN_TESTNET");
  std::shared_ptr<tokens::Registry> registry = tokens::DefaultRegistry();
  // No contract is given, so CheckEVM takes the eth_getBalance branch for this asset.
  ASSERT_FALSE(registry->Register({.Network = "MYCHAIN_TESTNET", .Asset = "ETH", .Decimals = 18}));
  client_.Tokens = registry;
  ReplyJSON(R"({"result":"0x1"})");
  // 0x1 is 1 wei, and 1 / 10^18 equals the required 1e-18: a balance equal to the requirement
  // covers it.
  EXPECT_EQ(Check("MYCHAIN_TESTNET", kEVMAddress, "ETH", 1e-18), true);
  // One request in total: the earlier check with the unknown asset stopped at the registry lookup
  // and sent nothing.
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/rpc");
  // Names are exact bytes: a lower-case network finds neither the override nor the table.
  EXPECT_TRUE(Check("mychain_testnet", kEVMAddress, "ETH", 1).error().Is(ErrUnsupportedNetwork));
}

TEST_F(DepositDispatchTest, HungEndpointIsAbandonedAtTheClientTimeout) {
  Reply(chaintest::HangReply());
  client_.Timeout = std::chrono::milliseconds(50);
  auto r = Check("ETHEREUM_SEPOLIA", kEVMAddress, "ETH", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), core::DeadlineExceeded);

  // The caller's deadline bounds the call too.
  client_.Timeout = std::chrono::seconds(30);
  // With the client timeout raised to 30 seconds, only this 50 ms context can end the call early,
  // so the two limits are tested apart.
  auto [ctx, cancel] =
      core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(50));
  r = client_.Check(ctx, {"BITCOIN_MAINNET", "bc1q", "BTC", 1});
  // Runs after the check has returned, so it only releases the context and cannot turn the
  // expected DeadlineExceeded into Canceled.
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), core::DeadlineExceeded);
}

TEST_F(DepositDispatchTest, CancellationAbandonsAHungEndpoint) {
  Reply(chaintest::HangReply());
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancels only after the server has recorded the request, so the check is already under way and
  // waiting for a reply that never comes. If no request arrives, WaitForRequests gives up and
  // cancel is not called, so the Canceled expectation fails. The jthread joins itself at the end
  // of the test.
  std::jthread canceller([&, cancel = cancel] {
    if (server_.WaitForRequests(1)) cancel();
  });
  auto r = client_.Check(ctx, {"TON_MAINNET", "EQabc", "TON", 1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), core::Canceled);
}

TEST_F(DepositDispatchTest, RefusedConnectionIsReturnedUnchanged) {
  const std::string url = "http://127.0.0.1:" + std::to_string(chaintest::ClosedPort());
  client_.RPCURLOverrides["SOLANA_DEVNET"] = url;
  auto r = Check("SOLANA_DEVNET", "addr", "SOL", 1);
  ASSERT_FALSE(r.has_value());
  // The text starts with "Post", not "depositcheck: ", because transport failures pass through
  // unwrapped. The rest depends on the connection error and is only printed.
  EXPECT_TRUE(r.error().Message().starts_with("Post \"" + url + "\": ")) << r.error().Message();
}

TEST(DepositCheckEndpoints, CoversTheSourceNetworks) {
  const auto table = DefaultEndpoints();
  // The lookups below name 3 + 2 + 4 + 13 = 22 different networks, and at() throws for a missing
  // one. Together with this size they fix the exact set of keys, so adding a network means
  // updating both.
  EXPECT_EQ(table.size(), 22u);
  for (const char* n : {"ORVO_MAINNET", "ORVO_TESTNET", "AVAX_MAINNET"}) {
    EXPECT_TRUE(table.at(n).ends_with("/ext/bc/C/rpc")) << n;
  }
  for (const char* n : {"BRELL_MAINNET", "BRELL_TESTNET"}) {
    EXPECT_TRUE(table.at(n).ends_with("/ext/bc/Z/rpc")) << n;
  }
  EXPECT_TRUE(table.at("BITCOIN_MAINNET").ends_with("/api"));
  EXPECT_TRUE(table.at("BITCOIN_TESTNET").ends_with("/testnet/api"));
  EXPECT_TRUE(table.at("TON_MAINNET").ends_with("/api/v2"));
  EXPECT_TRUE(table.at("TON_TESTNET").ends_with("/api/v2"));
  for (const char* n :
       {"SOLANA_MAINNET", "SOLANA_DEVNET", "POLKADOT_MAINNET", "HOLESKY_TESTNET",
        "ETHEREUM_MAINNET", "ETHEREUM_SEPOLIA", "BASE_MAINNET", "BASE_SEPOLIA", "BSC_MAINNET",
        "BSC_TESTNET", "POLYGON_MAINNET", "ARBITRUM_MAINNET", "OPTIMISM_MAINNET"}) {
    EXPECT_TRUE(table.at(n).starts_with("https://")) << n;
  }
  // Without a built-in entry these two networks can be checked only through an override.
  EXPECT_EQ(table.count("XRP_MAINNET"), 0u);
  EXPECT_EQ(table.count("ZORA_MAINNET"), 0u);
  // Deployment settings reach the table.
  chains::DeploymentEndpoints urls;
  urls.OrvoTestnet = "https://orvo.example/ext/bc/C/rpc";
  EXPECT_EQ(depositcheck::DefaultEndpoints(urls).at("ORVO_TESTNET"), urls.OrvoTestnet);
}

}  // namespace
}  // namespace depositcheck::testing
