// Network names sent by clients: the internal-name form always, the catalogue when it lists
// networks, before any quote, wallet id or chain call is made.
#include "service/api/network_name.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/depositcheck/client.h"
#include "service/api/api_testing.h"

namespace bridge {
namespace {

using testing::APIServer;
using testing::ErrorOf;
using testing::ServerOptions;

// Names that must never reach the signing service or a chain client, as JSON text and as raw
// bytes.
struct BadName {
  std::string json;  // the JSON string's contents
  std::string raw;   // the decoded bytes
};
std::vector<BadName> BadNames() {
  return {
      {"bridge-../../etc/passwd", "bridge-../../etc/passwd"},
      {"ETHEREUM/MAINNET", "ETHEREUM/MAINNET"},
      {R"(ETHEREUM\\MAINNET)", "ETHEREUM\\MAINNET"},
      {R"(ETHEREUM\u0000MAINNET)", std::string("ETHEREUM\0MAINNET", 16)},
      {R"(ETHEREUM\u202eTENNIAM)", "ETHEREUM\u202eTENNIAM"},
      {"ethereum_mainnet", "ethereum_mainnet"},
      {"ETHEREUM MAINNET", "ETHEREUM MAINNET"},
      {"ETHEREUM-MAINNET", "ETHEREUM-MAINNET"},
      {std::string(65, 'A'), std::string(65, 'A')},
      {std::string(100 << 10, 'A'), std::string(100 << 10, 'A')},
  };
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

TEST(NetworkName, InternalNameForm) {
  for (std::string ok :
       std::vector<std::string>{"ETHEREUM_MAINNET", "A", "B2", "_", std::string(64, 'Z')}) {
    EXPECT_TRUE(isNetworkInternalName(ok)) << ok;
  }
  EXPECT_FALSE(isNetworkInternalName(""));
  for (const BadName& b : BadNames()) EXPECT_FALSE(isNetworkInternalName(b.raw)) << b.json;
}

TEST(NetworkName, CatalogueDecidesWhenItListsNetworks) {
  const Config catalogue = testing::TestCatalogue();
  EXPECT_EQ(checkNetworkName(catalogue, "source_network", "ORVO_MAINNET"), std::nullopt);
  auto unknown = checkNetworkName(catalogue, "source_network", "MOON_MAINNET");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Status, 400);
  EXPECT_EQ(unknown->Body.Error, "unknown_network");
  // Without networks in the catalogue only the form is checked.
  EXPECT_EQ(checkNetworkName(BuiltinConfig(), "source_network", "MOON_MAINNET"), std::nullopt);
  auto bad = checkNetworkName(BuiltinConfig(), "source_network", "moon");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Body.Error, "invalid_network");
  EXPECT_EQ(bad->Body.Detail,
            "source_network must be a network internal name: 1 to 64 upper-case letters, digits "
            "or \"_\" (e.g. ETHEREUM_MAINNET)");
}

std::string SwapBody(const std::string& src, const std::string& dst) {
  return R"({"amount":1,"source_network":")" + src +
         R"(","source_asset":"ETH",)"
         R"("destination_network":")" +
         dst +
         R"(","destination_asset":"ORVO",)"
         R"("destination_address":"0x00000000000000000000000000000000000000d1","use_deposit_address":true})";
}

// Swap creation, quotes and deposit checks refuse every bad name with 400 before anything is
// minted, stored or asked of a chain.
TEST(NetworkNameRoutes, BadNamesAreRefusedBeforeAnyUpstreamCall) {
  for (bool builtin : {false, true}) {
    ServerOptions o;
    if (builtin) o.config = BuiltinConfig();
    o.deposit_checker = std::make_shared<depositcheck::Client>();
    APIServer s(std::move(o));
    std::vector<BadName> names = BadNames();
    if (!builtin) names.push_back({"MOON_MAINNET", "MOON_MAINNET"});
    for (const BadName& b : names) {
      const std::string code = b.raw == "MOON_MAINNET" ? "unknown_network" : "invalid_network";
      const std::string what = b.json.substr(0, 40);
      for (bool as_source : {true, false}) {
        testkit::HttpAnswer a =
            s.Post("/v1/bridge/swaps", as_source ? SwapBody(b.json, "ORVO_MAINNET")
                                                 : SwapBody("ETHEREUM_MAINNET", b.json));
        EXPECT_EQ(a.status, 400) << what << " " << a.body.substr(0, 200);
        EXPECT_EQ(ErrorOf(a).code, code) << what;
        EXPECT_LT(a.body.size(), 300u) << what;  // the name is not echoed

        // The web layer refuses a request head that large by itself (431).
        if (b.raw.size() > 4096) continue;
        const std::string enc = PercentEncode(b.raw);
        testkit::HttpAnswer q = s.Get(
            "/v1/bridge/quote?source_token=ETH&destination_token=ORVO&amount=1&source_network=" +
            (as_source ? enc : "ETHEREUM_MAINNET") +
            "&destination_network=" + (as_source ? "ORVO_MAINNET" : enc));
        EXPECT_EQ(q.status, 400) << what << " " << q.body.substr(0, 200);
        EXPECT_EQ(ErrorOf(q).code, code) << what;
      }
      testkit::HttpAnswer d =
          s.Post("/v1/bridge/check-deposit",
                 R"({"network":")" + b.json + R"(","address":"0x1","amount":1})");
      EXPECT_EQ(d.status, 400) << what << " " << d.body.substr(0, 200);
      EXPECT_EQ(ErrorOf(d).code, code) << what;
    }
    EXPECT_EQ(s.fake().KeygenCount(), 0u);
    EXPECT_TRUE(s.Stored().empty());
  }
}

TEST(NetworkNameRoutes, GoodNamesStillWork) {
  APIServer s;
  testkit::HttpAnswer a = s.Post("/v1/bridge/swaps", SwapBody("ETHEREUM_MAINNET", "ORVO_MAINNET"));
  EXPECT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(s.fake().KeygenCount(), 2u);  // deposit and release wallets
  EXPECT_EQ(s.Get("/v1/bridge/quote?source_network=ETHEREUM_MAINNET&source_token=ETH&"
                  "destination_network=ORVO_MAINNET&destination_token=ORVO&amount=1")
                .status,
            200);
}

}  // namespace
}  // namespace bridge
