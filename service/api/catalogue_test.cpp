/*
 * Checks the catalogue answers against configurations parsed from inline text. The fixture parses
 * the shared text into cfg_, the tests pass it to the answer functions, and most of them compare
 * the marshalled JSON, so key order, omitted keys and the difference between null and [] are
 * pinned as well as the values. Cases that need a missing key or other values use BuiltinConfig or
 * parse a small text of their own. The last test calls normalizeCurrency directly on a hand-made
 * Token.
 */
#include "service/api/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/json/json.h"

namespace bridge {
namespace {

// Two main networks (one without tokens, one with a status), two test networks, and tokens that
// exercise every default.
constexpr const char* kCatalogue = R"(
networks:
  - {internalName: ETHEREUM_MAINNET, displayName: Ethereum, nativeCurrency: ETH, chainId: "1",
     type: evm, avgCompletion: "00:05:00", txExplorerTpl: "t/{hash}", addrExplorerTpl: "a/{address}",
     logo: /eth.svg}
  - {internalName: ETHEREUM_SEPOLIA, isTestnet: true, chainId: "11155111"}
  - {internalName: SOLANA_DEVNET, isTestnet: true, status: maintenance}
  - {internalName: BITCOIN_MAINNET, isFeatured: true}
tokens:
  - {asset: ETH, name: Ether, decimals: 18, network: ETHEREUM_MAINNET}
  - {asset: USDC, name: USD Coin, decimals: 6, network: ETHEREUM_MAINNET, contract: "0xA0b8",
     status: paused, isDepositEnabled: false, isRefuelEnabled: true, logo: /usdc.svg}
  - {asset: ETH, name: Sepolia Ether, decimals: 18, network: ETHEREUM_SEPOLIA}
  - {asset: SOL, decimals: 9, network: solana_devnet}
)";

// googletest builds a new fixture object for each test, so a change to cfg_ in one test cannot
// reach another.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Result<Config> cfg = ParseConfig(kCatalogue);
    // A fatal failure in SetUp keeps the test body from running, so after a parse error no test
    // goes on with a default Config.
    ASSERT_TRUE(cfg) << cfg.error().Message();
    cfg_ = *cfg;
  }
  Config cfg_;
};

// Reduces networks to their internal names in answer order, so that comparing with a list checks
// both the selection and the file order.
std::vector<std::string> Names(const std::vector<apiNetwork>& networks) {
  std::vector<std::string> out;
  for (const apiNetwork& n : networks) out.push_back(n.InternalName);
  return out;
}

TEST_F(CatalogueTest, NetworksVersionFilter) {
  const std::vector<std::string> all = {"ETHEREUM_MAINNET", "ETHEREUM_SEPOLIA", "SOLANA_DEVNET",
                                        "BITCOIN_MAINNET"};
  const std::vector<std::string> test = {"ETHEREUM_SEPOLIA", "SOLANA_DEVNET"};
  const std::vector<std::string> main = {"ETHEREUM_MAINNET", "BITCOIN_MAINNET"};
  struct Case {
    std::string version;
    std::vector<std::string> want;
  };
  // Covers each branch of the filter: empty selects all four networks, both test words match in
  // any case, and the rest fall through to the main networks. "test" is there to show that only
  // the full words "testnet" and "devnet" count.
  const Case cases[] = {
      {"", all},        {"testnet", test}, {"TESTNET", test},  {"devnet", test},
      {"DevNet", test}, {"mainnet", main}, {"anything", main}, {"test", main},
  };
  for (const Case& c : cases) {
    // Adds the version to any failure message, since the cases share the same assertion lines.
    SCOPED_TRACE(c.version);
    auto answer = NetworksAnswer(cfg_, c.version);
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(Names(answer.Body.Data), c.want);
  }
}

// The whole text is compared, so adding, renaming or reordering a field of Network or apiCurrency
// breaks this test. ETH has neither logo nor contract and both keys are left out, while the empty
// display_name of BITCOIN_MAINNET is still written.
TEST_F(CatalogueTest, NetworksAnswerJSON) {
  auto answer = NetworksAnswer(cfg_, "mainnet");
  EXPECT_EQ(
      json::Marshal(answer.Body),
      R"({"data":[)"
      R"({"internal_name":"ETHEREUM_MAINNET","display_name":"Ethereum","native_currency":"ETH",)"
      R"("is_testnet":false,"is_featured":false,"logo":"/eth.svg","chain_id":"1","type":"evm",)"
      R"("average_completion_time":"00:05:00","transaction_explorer_template":"t/{hash}",)"
      R"("account_explorer_template":"a/{address}","status":"active","currencies":[)"
      R"({"asset":"ETH","name":"Ether","decimals":18,"status":"active","is_deposit_enabled":true,)"
      R"("is_withdrawal_enabled":true,"is_refuel_enabled":false},)"
      R"({"asset":"USDC","name":"USD Coin","logo":"/usdc.svg","decimals":6,)"
      R"("contract_address":"0xA0b8","status":"paused","is_deposit_enabled":false,)"
      R"("is_withdrawal_enabled":true,"is_refuel_enabled":true}]},)"
      R"({"internal_name":"BITCOIN_MAINNET","display_name":"","native_currency":"",)"
      R"("is_testnet":false,"is_featured":true,"chain_id":"","type":"",)"
      R"("average_completion_time":"","transaction_explorer_template":"",)"
      R"("account_explorer_template":"","status":"active","currencies":[]}]})");

  // A network keeps its own status; tokens attach by exact network name only.
  auto test = NetworksAnswer(cfg_, "testnet").Body.Data;
  // Stops the test here on a wrong count, because the lines below index test[0] and test[1].
  ASSERT_EQ(test.size(), 2u);
  EXPECT_EQ(test[0].Currencies.size(), 1u);
  EXPECT_EQ(test[1].Status, "maintenance");
  EXPECT_TRUE(test[1].Currencies.empty());  // its token says solana_devnet
  // The configuration itself is untouched by the defaults.
  EXPECT_EQ(cfg_.Networks[0].Status, "");
}

// With no networks, "data" must still be an array and not null.
TEST_F(CatalogueTest, NetworksOfEmptyConfigurations) {
  EXPECT_EQ(json::Marshal(NetworksAnswer(BuiltinConfig(), "").Body), R"({"data":[]})");
  // Only the start of the text is compared: find returns 0 when the answer opens with a non-empty
  // form of the same wrapper.
  EXPECT_EQ(json::Marshal(NetworksAnswer(cfg_, "devnet").Body).find(R"({"data":[)"), 0u);
  // Networks but no tokens key at all.
  core::Result<Config> no_tokens = ParseConfig("networks: [{internalName: A}]\n");
  ASSERT_TRUE(no_tokens);
  // at(0) throws if the network is missing, so the test fails instead of reading past the end of
  // an empty list.
  EXPECT_EQ(NetworksAnswer(*no_tokens, "").Body.Data.at(0).Currencies.size(), 0u);
}

// Unlike the currencies under a network, these tokens get no defaults: ETH shows no status or
// flags, and USDC lacks is_withdrawal_enabled because its entry never sets it.
TEST_F(CatalogueTest, TokensInTheirOwnForm) {
  auto all = TokensAnswer(cfg_, "");
  EXPECT_EQ(all.Status, 200);
  EXPECT_EQ(json::Marshal(all.Body),
            R"([{"asset":"ETH","name":"Ether","decimals":18},)"
            R"({"asset":"USDC","name":"USD Coin","logo":"/usdc.svg","decimals":6,)"
            R"("contract_address":"0xA0b8","status":"paused","is_deposit_enabled":false,)"
            R"("is_refuel_enabled":true},)"
            R"({"asset":"ETH","name":"Sepolia Ether","decimals":18},)"
            R"({"asset":"SOL","name":"","decimals":9}])");

  struct Case {
    std::string network;
    std::string want;
  };
  // The SOL entry is written with a lower-case network, so only "solana_devnet" finds it. The two
  // spellings together show that the comparison does not fold case, unlike the version filter.
  const Case cases[] = {
      {"ETHEREUM_SEPOLIA", R"([{"asset":"ETH","name":"Sepolia Ether","decimals":18}])"},
      {"ethereum_mainnet", "[]"},  // byte for byte
      {"SOLANA_DEVNET", "[]"},
      {"solana_devnet", R"([{"asset":"SOL","name":"","decimals":9}])"},
      {"NOWHERE", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    EXPECT_EQ(json::Marshal(TokensAnswer(cfg_, c.network).Body), c.want);
  }
}

// The same missing tokens key gives two answers: null when the list is passed through unfiltered,
// [] once a network is named.
TEST_F(CatalogueTest, TokensOfAFileWithoutTokens) {
  EXPECT_EQ(json::Marshal(TokensAnswer(BuiltinConfig(), "").Body), "null");
  EXPECT_EQ(json::Marshal(TokensAnswer(BuiltinConfig(), "ETHEREUM_MAINNET").Body), "[]");
}

TEST_F(CatalogueTest, ExchangesAndLimits) {
  auto none = ExchangesAnswer(cfg_);
  EXPECT_EQ(none.Status, 200);
  EXPECT_EQ(json::Marshal(none.Body), "null");
  auto limits = LimitsAnswer(cfg_);
  EXPECT_EQ(limits.Status, 200);
  EXPECT_EQ(*json::Marshal(limits.Body), R"({"MinUSD":0,"MaxUSD":0,"Per":null})");

  // "zeta" is written before "alpha" here but comes second in the expected JSON, so the output
  // follows key order, not file order. Each entry sets one bound, and the other is expected as 0.
  core::Result<Config> cfg = ParseConfig(R"(
limits: {minUSD: 10, maxUSD: 0.5, per: {zeta: {maxUSD: 3}, alpha: {minUSD: 1e-7}}}
exchanges: [{internalName: K, url: "https://k.example/?a=1&b=<2>"}]
)");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(*json::Marshal(LimitsAnswer(*cfg).Body),
            R"({"MinUSD":10,"MaxUSD":0.5,"Per":{"alpha":{"MinUSD":1e-7,"MaxUSD":0},)"
            R"("zeta":{"MinUSD":0,"MaxUSD":3}}})");
  EXPECT_EQ(json::Marshal(ExchangesAnswer(*cfg).Body),
            R"([{"InternalName":"K","DisplayName":"","Logo":"",)"
            R"("URL":"https://k.example/?a=1\u0026b=\u003c2\u003e"}])");
}

// The same Token is normalized twice: first with status and flags unset, to see the defaults, then
// with every one of them set to something other than its default.
TEST(NormalizeCurrency, Defaults) {
  Token t;
  t.Asset = "X";
  apiCurrency unset = normalizeCurrency(t);
  EXPECT_EQ(unset.Status, "active");
  EXPECT_TRUE(unset.IsDepositEnabled);
  EXPECT_TRUE(unset.IsWithdrawalEnabled);
  EXPECT_FALSE(unset.IsRefuelEnabled);

  t.Status = "paused";
  // An explicit false must survive; code that mixed up "unset" and "false" would turn it back into
  // true.
  t.IsDepositEnabled = false;
  t.IsWithdrawalEnabled = false;
  t.IsRefuelEnabled = true;
  apiCurrency set = normalizeCurrency(t);
  EXPECT_EQ(set.Status, "paused");
  EXPECT_FALSE(set.IsDepositEnabled);
  EXPECT_FALSE(set.IsWithdrawalEnabled);
  EXPECT_TRUE(set.IsRefuelEnabled);
}

}  // namespace
}  // namespace bridge
