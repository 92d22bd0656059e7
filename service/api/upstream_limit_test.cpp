// Each upstream service bounds the routes that wait on it: past the bound they answer 503 "busy"
// with Retry-After at once, a slot frees when a waiting request ends, and a full group leaves the
// other groups and the unbounded routes alone.
#include "service/api/upstream_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/depositcheck/client.h"
#include "service/api/api_testing.h"
#include "testing/fake_chain_server.h"

namespace bridge {
namespace {

using testing::APIServer;
using testing::ErrorOf;
using testing::ServerOptions;

constexpr const char* kCreate =
    R"({"amount":1,"source_network":"ETHEREUM_MAINNET","source_asset":"ETH",)"
    R"("destination_network":"ORVO_MAINNET","destination_asset":"ORVO",)"
    R"("destination_address":"0x00000000000000000000000000000000000000d1","use_deposit_address":true})";
constexpr const char* kCheck =
    R"({"network":"ETHEREUM_MAINNET","address":"0x1111111111111111111111111111111111111111",)"
    R"("asset":"ETH","amount":0.5})";
constexpr const char* kOneEther = R"({"jsonrpc":"2.0","id":1,"result":"0xde0b6b3a7640000"})";

void ExpectBusy(const testkit::HttpAnswer& a, const std::string& path,
                const std::string& upstream) {
  EXPECT_EQ(a.status, 503) << path << ": " << a.body;
  EXPECT_EQ(a.headers.count("retry-after") ? a.headers.at("retry-after") : "", "1") << path;
  EXPECT_EQ(ErrorOf(a).code, "busy") << path;
  EXPECT_NE(ErrorOf(a).detail.find(upstream), std::string::npos) << path << ": " << a.body;
}

TEST(UpstreamLimit, EachUpstreamBoundsItsOwnRoutes) {
  // A chain node that answers at once until told to hold its answers.
  std::atomic<bool> hold{false};
  testkit::Gate release_chain;
  chaintest::FakeChainServer chain([&](const chaintest::Request&) {
    if (hold.load()) release_chain.Wait();
    return chaintest::JSONReply(kOneEther);
  });
  ServerOptions o;
  o.upstream_limit = 2;
  auto checker = std::make_shared<depositcheck::Client>();
  checker->Timeout = std::chrono::seconds(30);
  checker->RPCURLOverrides["ETHEREUM_MAINNET"] = chain.URL();
  o.deposit_checker = checker;
  APIServer s(std::move(o));
  std::vector<std::thread> waiting;
  std::vector<int> statuses(4);

  // Two creations hold the signing service's slots, waiting in keygen.
  s.fake().SetKeygen({.hang = true});
  for (int i = 0; i < 2; ++i) {
    waiting.emplace_back([&, i] {
      statuses[i] = s.Post(i == 0 ? "/v1/bridge/swaps" : "/api/swaps", kCreate).status;
    });
  }
  ASSERT_TRUE(s.fake().WaitForRequests(2));
  for (std::string path : {"/v1/bridge/swaps", "/api/swaps"}) {
    ExpectBusy(s.Post(path, kCreate), path, "signing service");
  }
  EXPECT_EQ(s.fake().KeygenCount(), 2u);  // the refused requests never reached the service
  // The chain nodes' group and the routes that wait on nothing are not affected.
  EXPECT_EQ(s.Post("/v1/bridge/check-deposit", kCheck).status, 200);
  EXPECT_EQ(s.Get("/v1/bridge/swaps").status, 200);

  // Two deposit checks hold the chain nodes' slots: the third is refused.
  hold = true;
  const size_t before = chain.requests().size();
  for (int i = 2; i < 4; ++i) {
    waiting.emplace_back(
        [&, i] { statuses[i] = s.Post("/v1/bridge/check-deposit", kCheck).status; });
  }
  ASSERT_TRUE(chain.WaitForRequests(before + 2));
  ExpectBusy(s.Post("/v1/bridge/check-deposit", kCheck), "/v1/bridge/check-deposit", "chain nodes");
  EXPECT_EQ(chain.requests().size(), before + 2);

  // Slots free as the waiting requests end.
  s.fake().SetKeygen({});
  s.fake().ReleaseHangs();
  hold = false;
  release_chain.Open();
  for (std::thread& t : waiting) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200}));
  EXPECT_EQ(s.Post("/v1/bridge/swaps", kCreate).status, 200);
  EXPECT_EQ(s.Post("/v1/bridge/check-deposit", kCheck).status, 200);
}

TEST(UpstreamLimit, ZeroLiftsTheBound) {
  EXPECT_EQ(upstreamGroup(0, "the signing service"), nullptr);
  auto group = upstreamGroup(kDefaultUpstreamLimit, "the signing service");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->Max(), 64u);
}

}  // namespace
}  // namespace bridge
