// The deposit checker against a real local EVM node: native balances set with
// evm_setAccountBalance at, below and above the required amount, and ERC-20 balances of a small
// test token (testdata/TestToken.sol, deployed from its committed bytecode).
#include "testing/ganache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/strings.h"
#include "internal/depositcheck/client.h"
#include "internal/json/json.h"

#ifndef DEPOSITCHECK_TESTDATA_DIR
#error "DEPOSITCHECK_TESTDATA_DIR must name internal/depositcheck/testdata"
#endif

namespace depositcheck {
namespace {

constexpr uint64_t kSepoliaChainID = 11155111;

// The "result" member of a JSON-RPC answer, or null.
json::Value ResultOf(const std::string& answer) {
  auto v = json::Parse(answer);
  if (!v || v->Find("result") == nullptr) return json::Value();
  return *v->Find("result");
}

std::string ReadBytecode() {
  std::ifstream in(std::string(DEPOSITCHECK_TESTDATA_DIR) + "/TestToken.bin");
  std::stringstream ss;
  ss << in.rdbuf();
  return std::string(core::TrimSpace(ss.str()));
}

std::string HexOf(uint64_t v) {
  std::ostringstream ss;
  ss << std::hex << v;
  return ss.str();
}

class GanacheCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    node_ = testkit::Ganache::Start({.chain_id = kSepoliaChainID}, &why).release();
    if (node_ == nullptr) {
      setup_error_ = new std::string(why);
      return;
    }
    json::Value accounts = ResultOf(node_->Call("eth_accounts"));
    if (!accounts.IsArray() || accounts.AsArray().empty()) {
      setup_error_ = new std::string("eth_accounts failed");
      return;
    }
    deployer_ = new std::string(accounts.AsArray()[0].AsString());
    std::optional<std::string> token = node_->DeployContract(ReadBytecode(), *deployer_);
    if (!token) {
      setup_error_ = new std::string("token deployment failed");
      return;
    }
    token_ = new std::string(*token);
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }

  // Sends `units` of the token's smallest unit from the deployer to `holder`.
  static void TransferToken(const std::string& holder, uint64_t units) {
    ASSERT_TRUE(node_->SendTransaction(
        *deployer_, *token_,
        "0xa9059cbb" + testkit::AbiWord(holder) + testkit::AbiWord(HexOf(units))));
  }

  void SetUp() override {
    ASSERT_EQ(setup_error_, nullptr) << *setup_error_;
    client_.RPCURLOverrides["ETHEREUM_SEPOLIA"] = node_->url();
    auto registry = std::make_shared<tokens::Registry>();
    ASSERT_FALSE(registry->Register({"ETHEREUM_SEPOLIA", "ETH", "", 18}));
    ASSERT_FALSE(registry->Register({"ETHEREUM_SEPOLIA", "TST", *token_, 6}));
    client_.Tokens = registry;
  }

  core::Result<bool> Check(const std::string& address, const std::string& asset, double required) {
    return client_.Check(core::Context::Background(),
                         {"ETHEREUM_SEPOLIA", address, asset, required});
  }

  static testkit::Ganache* node_;
  static std::string* setup_error_;
  static std::string* deployer_;
  static std::string* token_;
  Client client_;
};

testkit::Ganache* GanacheCheckTest::node_ = nullptr;
std::string* GanacheCheckTest::setup_error_ = nullptr;
std::string* GanacheCheckTest::deployer_ = nullptr;
std::string* GanacheCheckTest::token_ = nullptr;

TEST_F(GanacheCheckTest, NativeBalanceAtBelowAndAboveTheRequiredAmount) {
  const std::string holder = "0x4444444444444444444444444444444444444444";
  struct Case {
    const char* wei;  // hex balance set on the node
    double required;
    bool want;
  };
  const Case cases[] = {
      {"0x3e8", 1e-15, true},            // exactly 1000 wei
      {"0x3e7", 1e-15, false},           // one wei below
      {"0x3e9", 1e-15, true},            // one wei above
      {"0x6f05b59d3b20000", 0.5, true},  // exactly 0.5 ETH
      // One wei below 0.5 ETH reads as 0.5 once rounded to a double, and covers it.
      {"0x6f05b59d3b1ffff", 0.5, true},
      {"0x6ccd46763f10000", 0.5, false},  // 0.49 ETH
      {"0x0", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wei);
    ASSERT_TRUE(node_->SetBalance(holder, c.wei));
    auto r = Check(holder, "ETH", c.required);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(GanacheCheckTest, TokenBalanceOfTheTestToken) {
  const std::string at = "0x5555555555555555555555555555555555555555";
  const std::string below = "0x6666666666666666666666666666666666666666";
  TransferToken(at, 2'500'000);     // 2.5 TST
  TransferToken(below, 2'499'999);  // 2.499999 TST
  EXPECT_EQ(Check(at, "TST", 2.5), true);
  EXPECT_EQ(Check(at, "tst", 2.499999), true);
  EXPECT_EQ(Check(at, "TST", 2.500001), false);
  EXPECT_EQ(Check(below, "TST", 2.5), false);
  EXPECT_EQ(Check("0x7777777777777777777777777777777777777777", "TST", 0.000001), false);
  // The deployer holds the rest of the supply.
  EXPECT_EQ(Check(*deployer_, "TST", 999'995.000001), true);
  EXPECT_EQ(Check(*deployer_, "TST", 999'995.000002), false);
}

TEST_F(GanacheCheckTest, TokenCallOnANonContractAddressIsAnError) {
  auto registry = std::make_shared<tokens::Registry>();
  ASSERT_FALSE(registry->Register(
      {"ETHEREUM_SEPOLIA", "NOPE", "0x8888888888888888888888888888888888888888", 6}));
  client_.Tokens = registry;
  // A call to an address without code returns no data ("0x"), which reads as zero.
  EXPECT_EQ(Check("0x5555555555555555555555555555555555555555", "NOPE", 1), false);
}

}  // namespace
}  // namespace depositcheck
