// The API object and its route table: the catalogue routes on both prefixes, the rows that are
// not served yet reaching the catch-all, and the object's start-up state.
#include "service/api/api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/json/json.h"
#include "profile/profile.h"
#include "service/api/api_testing.h"
#include "service/api/catalogue.h"

namespace bridge {
namespace {

using testing::APIServer;
using testing::Body;
using testing::ServerOptions;

std::string Encoded(const auto& value) {
  auto text = json::Marshal(value);
  if constexpr (requires { text.has_value(); }) {
    EXPECT_TRUE(text.has_value());
    return text ? *text : "";
  } else {
    return text;
  }
}

// Names of the networks a networks answer lists, in order.
std::vector<std::string> NetworkNames(const json::Value& body) {
  std::vector<std::string> out;
  const json::Value* data = body.Find("data");
  if (data == nullptr || !data->IsArray()) return out;
  for (const json::Value& n : data->AsArray()) out.push_back(testing::Text(&n, "internal_name"));
  return out;
}

TEST(CatalogueRoutes, BothPrefixesAnswerTheCatalogue) {
  APIServer s;
  const Config cfg = testing::TestCatalogue();
  struct Case {
    std::string query;  // path after the prefix
    std::string want;   // the exact body
  };
  const std::vector<Case> cases = {
      {"/networks", Encoded(NetworksAnswer(cfg, "").Body)},
      {"/networks?version=testnet", Encoded(NetworksAnswer(cfg, "testnet").Body)},
      {"/tokens", Encoded(TokensAnswer(cfg, "").Body)},
      {"/tokens?network=ETHEREUM_MAINNET", Encoded(TokensAnswer(cfg, "ETHEREUM_MAINNET").Body)},
      {"/tokens?network=ethereum_mainnet", "[]"},
      {"/exchanges", Encoded(ExchangesAnswer(cfg).Body)},
      {"/limits", R"({"MinUSD":10,"MaxUSD":50000,"Per":{"ETH":{"MinUSD":20,"MaxUSD":1000}}})"},
  };
  for (const std::string prefix : {"/v1/bridge", "/api"}) {
    for (const Case& c : cases) {
      testkit::HttpAnswer a = s.Get(prefix + c.query);
      EXPECT_EQ(a.status, 200) << prefix << c.query;
      EXPECT_EQ(a.headers["content-type"], "application/json; charset=utf-8") << prefix << c.query;
      EXPECT_EQ(a.body, c.want) << prefix << c.query;
    }
  }
}

TEST(CatalogueRoutes, NetworksVersionFilter) {
  APIServer s;
  const std::vector<std::string> all = {"ETHEREUM_MAINNET", "ORVO_MAINNET",     "BRELL_MAINNET",
                                        "POLKADOT_MAINNET", "ETHEREUM_SEPOLIA", "ORVO_DEVNET"};
  const std::vector<std::string> test = {"ETHEREUM_SEPOLIA", "ORVO_DEVNET"};
  const std::vector<std::string> main = {"ETHEREUM_MAINNET", "ORVO_MAINNET", "BRELL_MAINNET",
                                         "POLKADOT_MAINNET"};
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", all},
      {"?version=testnet", test},
      {"?version=TESTNET", test},
      {"?version=devnet", test},
      {"?version=mainnet", main},
      {"?version=anything", main},
  };
  for (const std::string prefix : {"/v1/bridge/networks", "/api/networks"}) {
    for (const Case& c : cases) {
      testkit::HttpAnswer a = s.Get(prefix + c.query);
      EXPECT_EQ(a.status, 200) << prefix << c.query;
      EXPECT_EQ(NetworkNames(Body(a)), c.want) << prefix << c.query;
    }
  }
  // The defaults of the listing: an empty status is "active", a network without tokens has [].
  json::Value body = Body(s.Get("/api/networks?version=mainnet"));
  const json::Value::Array& nets = body.Find("data")->AsArray();
  EXPECT_EQ(testing::Text(&nets[0], "status"), "active");
  EXPECT_EQ(testing::Text(&nets[1], "status"), "beta");
  EXPECT_EQ(Encoded(*nets[2].Find("currencies")), "[]");
}

TEST(CatalogueRoutes, BuiltinConfigurationAnswersNullLists) {
  ServerOptions o;
  o.config = BuiltinConfig();
  APIServer s(std::move(o));
  EXPECT_EQ(s.Get("/v1/bridge/networks").body, R"({"data":[]})");
  EXPECT_EQ(s.Get("/v1/bridge/tokens").body, "null");
  EXPECT_EQ(s.Get("/api/exchanges").body, "null");
  EXPECT_EQ(s.Get("/api/limits").body, R"({"MinUSD":0,"MaxUSD":0,"Per":null})");
}

// Rows of the route table whose condition is false (no bridge-chain client, no deposit checker),
// and methods a served path is not registered for, reach the catch-all route. (The legacy rows
// answer 503 without a backend; the proxy's tests cover them.)
TEST(RouteTable, UnservedRowsReachTheCatchAll) {
  APIServer s;
  struct Case {
    std::string method, path;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/bridge/info"},     {"POST", "/v1/bridge/check-deposit"},
      {"DELETE", "/v1/bridge/swaps"}, {"POST", "/v1/bridge/networks"},
      {"PUT", "/api/swaps/swap_1"},   {"GET", "/v1/bridge/swaps/a/b"},
  };
  for (const Case& c : cases) {
    testkit::HttpAnswer a = s.Do(c.method, c.path);
    EXPECT_EQ(a.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(a.body, "catch-all") << c.method << " " << c.path;
  }
  // Matching ignores letter case and a trailing slash.
  EXPECT_EQ(s.Get("/V1/Bridge/Limits/").body, s.Get("/v1/bridge/limits").body);
  EXPECT_EQ(s.Get("/API/SWAPS/").body, R"({"data":[]})");
}

TEST(NewAPI, StartsWithTheCompatProfileAndNoReleaseStore) {
  auto store = std::make_shared<InMemoryStore>();
  auto api = NewAPI("http://legacy.example", nullptr, nullptr, nullptr, store,
                    QuoteEngine{.Feed = NewStaticPriceFeed(DefaultStaticPrices())},
                    testing::TestCatalogue());
  EXPECT_EQ(api->activeProfile(), profile::BridgeClassicalCompat());
  EXPECT_EQ(api->backendURL(), "http://legacy.example");
  EXPECT_EQ(api->releaseStore(), nullptr);
  EXPECT_EQ(api->mpcClient(), nullptr);
  EXPECT_EQ(&api->store(), store.get());
  EXPECT_EQ(api->config().Networks.size(), 6u);

  api->SetProfile(profile::OrvoStrictPQBridgeProfile());
  EXPECT_EQ(api->activeProfile(), profile::OrvoStrictPQBridgeProfile());
}

}  // namespace
}  // namespace bridge
