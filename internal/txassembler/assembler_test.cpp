// PreSign and PreSignNativeTransfer over a scripted Provider: the three transaction shapes, the
// choice of decimals, gas limit and gas price, and every refusal.
#include "internal/txassembler/assembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/random.h"
#include "internal/chains/endpoints.h"
#include "internal/txassembler/errors.h"
#include "internal/txassembler/networks.h"

namespace txassembler {
namespace {

// Answers with fixed values or a set error and logs what was asked, so a test can check both the
// result and which questions reached the node.
class ScriptedProvider : public Provider {
 public:
  uint64_t nonce = 7;
  BigInt gas_price = 1000000000;
  core::Error nonce_err, price_err;
  // Mutable because the interface's methods are const. Entries are added before the error check,
  // so failed calls are logged too.
  mutable std::vector<std::string> calls;

  core::Result<uint64_t> PendingNonce(const core::Context&, std::string_view network,
                                      std::string_view address) const override {
    calls.push_back("nonce " + std::string(network) + " " + std::string(address));
    if (nonce_err) return core::Fail(nonce_err);
    return nonce;
  }
  core::Result<BigInt> SuggestGasPrice(const core::Context&,
                                       std::string_view network) const override {
    calls.push_back("price " + std::string(network));
    if (price_err) return core::Fail(price_err);
    return gas_price;
  }
};

constexpr char kSender[] = "0x1111111111111111111111111111111111111111";
constexpr char kRecipient[] = "0x2222222222222222222222222222222222222222";
// Mixed case on purpose in use: the token test expects the lowercase form, since parsing ignores
// case.
constexpr char kSepoliaUSDC[] = "0x1c7D4B196Cb0C7B01d743Fbc6116a902379C7238";

// Each test gets a fresh fixture, so edits to Networks, Tokens or the provider don't leak into the
// next one. The provider is declared before the assembler that points to it and so outlives it.
class AssemblerTest : public ::testing::Test {
 protected:
  AssemblerTest() {
    assembler.Provider = &provider;
    assembler.Networks = DefaultNetworks();
    // Four entries cover the registry outcomes: a token with a contract, native coins with 18 and
    // with 6 decimals, and a contract address too short to parse. Other pairs are unknown.
    assembler.Tokens = [](std::string_view network,
                          std::string_view asset) -> std::optional<TokenInfo> {
      if (network == "ETHEREUM_SEPOLIA" && asset == "USDC") return TokenInfo{kSepoliaUSDC, 6};
      if (network == "ETHEREUM_SEPOLIA" && asset == "ETH") return TokenInfo{"", 18};
      if (network == "BASE_SEPOLIA" && asset == "SIX") return TokenInfo{"", 6};
      if (network == "BASE_SEPOLIA" && asset == "BAD") return TokenInfo{"0x12", 6};
      return std::nullopt;
    };
  }

  // Nonce stays unset, so PreSign has to ask the provider for one.
  SwapIntent Intent(std::string network, std::string asset, double amount) {
    return SwapIntent{network, asset, kRecipient, amount, kSender};
  }

  core::Context ctx;
  ScriptedProvider provider;
  Assembler assembler;
};

// Builds expected amounts in integers, so they don't share the float conversion under test.
BigInt Pow10(int n) {
  BigInt v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

// No asset is named and the default table has no bridge contract, so PreSign takes its last branch
// and sends the coin straight to the recipient.
TEST_F(AssemblerTest, NativeTransfer) {
  core::Result<Unsigned> u = assembler.PreSign(ctx, Intent("BASE_SEPOLIA", "", 0.25));
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Network, "BASE_SEPOLIA");
  EXPECT_EQ(u->ChainID, 84532);
  EXPECT_EQ(u->Nonce, 7u);
  EXPECT_EQ(u->GasPrice, 1000000000);
  EXPECT_EQ(u->GasLimit, 21000u);
  // HexEncode writes no prefix, hence the two characters cut from the expected text.
  EXPECT_EQ(core::HexEncode(u->To), std::string(kRecipient).substr(2));
  // 0.25 at 18 decimals is 25 * 10^16.
  EXPECT_EQ(u->Value, 25 * Pow10(16));
  EXPECT_TRUE(u->Data.empty());
  EXPECT_EQ(u->SigHash, SigningHash(*u));
  // Pins the order as well as the set of calls: nonce, then price, once each.
  EXPECT_EQ(provider.calls, (std::vector<std::string>{"nonce BASE_SEPOLIA " + std::string(kSender),
                                                      "price BASE_SEPOLIA"}));
}

// The payee moves into the call data while To becomes the token contract and Value becomes zero.
TEST_F(AssemblerTest, TokenTransfer) {
  core::Result<Unsigned> u = assembler.PreSign(ctx, Intent("ETHEREUM_SEPOLIA", "USDC", 12.5));
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->ChainID, 11155111);
  EXPECT_EQ(core::HexEncode(u->To), "1c7d4b196cb0c7b01d743fbc6116a902379c7238");
  EXPECT_EQ(u->Value, 0);
  EXPECT_EQ(u->GasLimit, 100000u);
  // 4 selector bytes and two 32-byte words. The size is asserted before the contents are compared.
  ASSERT_EQ(u->Data.size(), 68u);
  // In hex digits, 24 zeros and 40 address digits fill the first word; 58 zeros and 6 amount
  // digits fill the second.
  EXPECT_EQ(core::HexEncode(u->Data), "a9059cbb" + std::string(24, '0') +
                                          std::string(kRecipient).substr(2) + std::string(58, '0') +
                                          "bebc20");  // 12.5 * 10^6 = 0xbebc20
  EXPECT_EQ(u->SigHash, SigningHash(*u));
}

// Walks down the fallback chain for decimals: registry entry, network setting, then 18.
TEST_F(AssemblerTest, DecimalsComeFromTheTokenThenTheNetwork) {
  // A registry entry without a contract is native, with the entry's decimals.
  core::Result<Unsigned> six = assembler.PreSign(ctx, Intent("BASE_SEPOLIA", "SIX", 1.5));
  ASSERT_TRUE(six);
  // 1.5 at 6 decimals is 1500000; the network's own 18 would have given 15 * 10^17.
  EXPECT_EQ(six->Value, 1500000);
  EXPECT_TRUE(six->Data.empty());
  // Unknown asset: the network's NativeDecimals; 0 there means 18.
  assembler.Networks["BASE_SEPOLIA"].NativeDecimals = 9;
  // DAI is not in the lookup, so the payout becomes native at the network's decimals instead of
  // failing.
  EXPECT_EQ(assembler.PreSign(ctx, Intent("BASE_SEPOLIA", "DAI", 1))->Value, Pow10(9));
  assembler.Networks["BASE_SEPOLIA"].NativeDecimals = 0;
  EXPECT_EQ(assembler.PreSign(ctx, Intent("BASE_SEPOLIA", "DAI", 1))->Value, Pow10(18));
  // No registry at all.
  assembler.Tokens = nullptr;
  // The same request gave a contract call in TokenTransfer. With no lookup set, the asset name has
  // no effect and one whole native unit is sent.
  core::Result<Unsigned> plain = assembler.PreSign(ctx, Intent("ETHEREUM_SEPOLIA", "USDC", 1));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Value, Pow10(18));
  EXPECT_TRUE(plain->Data.empty());
}

// Sets each optional network field that has a fallback for gas or destination, and checks that the
// setting wins over it.
TEST_F(AssemblerTest, BridgeReleaseAndNetworkDefaults) {
  PerNetwork& n = assembler.Networks["BSC_TESTNET"];
  n.BridgeContract = "0x3333333333333333333333333333333333333333";
  n.ReleaseSelector = {0xde, 0xad, 0xbe, 0xef};
  n.DefaultGasLimit = 250000;
  n.DefaultGasPriceWei = 5;
  core::Result<Unsigned> u = assembler.PreSign(ctx, Intent("BSC_TESTNET", "BNB", 2));
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(core::HexEncode(u->To), std::string(40, '3'));
  EXPECT_EQ(u->Value, 0);
  // The first 8 hex digits are the selector, which must be the network's and not the ERC-20 one.
  EXPECT_EQ(core::HexEncode(u->Data).substr(0, 8), "deadbeef");
  EXPECT_EQ(u->GasLimit, 250000u);
  EXPECT_EQ(u->GasPrice, 5);
  // The configured gas price means the node is not asked.
  EXPECT_EQ(provider.calls,
            (std::vector<std::string>{"nonce BSC_TESTNET " + std::string(kSender)}));
}

// Each case breaks one input. The message shows which check stopped it and, for addresses, the
// prefix naming the field at fault.
TEST_F(AssemblerTest, PreSignRefusals) {
  assembler.Networks["NO_CHAIN_ID"] = PerNetwork{};
  // The bridge address is parsed before the recipient, so this network fails although the
  // recipient is valid.
  assembler.Networks["BAD_BRIDGE"] = PerNetwork{.ChainID = 5, .BridgeContract = "0xnope"};
  struct Case {
    SwapIntent intent;
    std::string want;
  } cases[] = {
      {Intent("MOON_MAINNET", "", 1), "txassembler: no config for network MOON_MAINNET"},
      {Intent("base_sepolia", "", 1), "txassembler: no config for network base_sepolia"},
      {Intent("NO_CHAIN_ID", "", 1), "txassembler: ChainID required for NO_CHAIN_ID"},
      {Intent("BASE_SEPOLIA", "", -0.5), "txassembler: amount must be non-negative"},
      {{"BASE_SEPOLIA", "", "0x1234", 1, kSender},
       "DestinationAddress: txassembler: invalid address \"1234\": want 40 hex chars, got 4"},
      {{"ETHEREUM_SEPOLIA", "USDC", "nope", 1, kSender},
       "DestinationAddress: txassembler: invalid address \"nope\": want 40 hex chars, got 4"},
      {Intent("BASE_SEPOLIA", "BAD", 1),
       "ERC-20 contract address BASE_SEPOLIA/BAD: txassembler: invalid address \"12\": want 40 "
       "hex chars, got 2"},
      {Intent("BAD_BRIDGE", "", 1),
       "BridgeContract: txassembler: invalid address \"nope\": want 40 hex chars, got 4"},
      // 10^70 ether does not fit a uint256 value, native or token.
      {Intent("BASE_SEPOLIA", "", 1e70),
       "txassembler: amount " + (*floatToWei(1e70, 18)).str() + " exceeds uint256"},
      {Intent("ETHEREUM_SEPOLIA", "USDC", 1e80),
       "txassembler: amount " + (*floatToWei(1e80, 6)).str() + " exceeds uint256"},
  };
  // Amounts beyond 2^256, about 1.16 * 10^77, are refused on both paths: 10^70 at 18 decimals is
  // about 10^88, and 10^80 at 6 decimals about 10^86.
  for (const auto& c : cases) {
    core::Result<Unsigned> u = assembler.PreSign(ctx, c.intent);
    ASSERT_FALSE(u) << c.want;
    EXPECT_EQ(u.error().Message(), c.want);
  }
  EXPECT_TRUE(provider.calls.empty());  // every refusal above comes before the node is asked
  // Callers can tell an unsupported network by its error value, without comparing text.
  EXPECT_TRUE(
      assembler.PreSign(ctx, Intent("MOON_MAINNET", "", 1)).error().Is(ErrUnsupportedNetwork));
}

// Fails the two provider calls in turn, then makes the price answer itself unusable. The cause
// must stay reachable through Is after the prefix is added.
TEST_F(AssemblerTest, ProviderFailuresAreWrapped) {
  const core::Error boom = core::New("txassembler: eth_getTransactionCount: rpc -32000: boom");
  provider.nonce_err = boom;
  core::Result<Unsigned> u = assembler.PreSign(ctx, Intent("BASE_SEPOLIA", "", 1));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "PendingNonce: " + boom.Message());
  EXPECT_TRUE(u.error().Is(boom));

  // The nonce is fetched first, so its error has to be cleared before the price call can be
  // reached.
  provider.nonce_err = {};
  provider.price_err = core::Canceled;
  u = assembler.PreSign(ctx, Intent("BASE_SEPOLIA", "", 1));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "SuggestGasPrice: context canceled");
  EXPECT_TRUE(u.error().Is(core::Canceled));

  provider.price_err = {};
  provider.gas_price = 0;  // a provider breaking its contract is refused, not encoded
  u = assembler.PreSign(ctx, Intent("BASE_SEPOLIA", "", 1));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "SuggestGasPrice: txassembler: non-positive gas price 0");

  // A missing provider must come back as an error rather than a null dereference.
  assembler.Provider = nullptr;
  EXPECT_FALSE(assembler.PreSign(ctx, Intent("BASE_SEPOLIA", "", 1)));
}

// The refund path has its own entry point, so its gas limit, checks and hash are covered
// separately from PreSign.
TEST_F(AssemblerTest, NativeTransferForRefunds) {
  // Larger than 2^64 and with more digits than a double holds, so a detour through either type
  // would change it.
  const BigInt value("123456789012345678901");
  core::Result<Unsigned> u =
      assembler.PreSignNativeTransfer(ctx, "ETHEREUM_MAINNET", kSender, kRecipient, value);
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->ChainID, 1);
  EXPECT_EQ(u->Value, value);
  EXPECT_EQ(u->GasLimit, 21000u);
  EXPECT_TRUE(u->Data.empty());
  EXPECT_EQ(u->SigHash, SigningHash(*u));
  EXPECT_EQ(provider.calls.front(), "nonce ETHEREUM_MAINNET " + std::string(kSender));

  // A configured limit replaces 21000 here too. The zero value in the next call also shows that
  // only negative amounts are refused.
  assembler.Networks["ETHEREUM_MAINNET"].DefaultGasLimit = 30000;
  EXPECT_EQ(
      assembler.PreSignNativeTransfer(ctx, "ETHEREUM_MAINNET", kSender, kRecipient, 0)->GasLimit,
      30000u);

  EXPECT_EQ(assembler.PreSignNativeTransfer(ctx, "ETHEREUM_MAINNET", kSender, kRecipient, -1)
                .error()
                .Message(),
            "txassembler: valueWei must be non-negative; got -1");
  // The prefix is removed before measuring, and length is checked before digits, so the message
  // counts 2 characters and doesn't mention the bad hex.
  EXPECT_EQ(assembler.PreSignNativeTransfer(ctx, "ETHEREUM_MAINNET", kSender, "0xzz", 1)
                .error()
                .Message(),
            "toAddress: txassembler: invalid address \"zz\": want 40 hex chars, got 2");
  // A network absent from the table is refused just as in PreSign.
  core::Result<Unsigned> unknown =
      assembler.PreSignNativeTransfer(ctx, "XRP_MAINNET", kSender, kRecipient, 1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "txassembler: no config for network XRP_MAINNET");
}

// Checks the built-in table: one chain id is overridden, and the one not passed must keep its
// default.
TEST(DefaultTables, NetworksAndEndpoints) {
  const auto networks = DefaultNetworks({.OrvoTestnet = 9001});
  ASSERT_EQ(networks.size(), 12u);
  EXPECT_EQ(networks.at("ETHEREUM_SEPOLIA").ChainID, 11155111);
  EXPECT_EQ(networks.at("HOLESKY_TESTNET").ChainID, 17000);
  EXPECT_EQ(networks.at("ORVO_TESTNET").ChainID, 9001);
  EXPECT_EQ(networks.at("ORVO_MAINNET").ChainID, kDefaultOrvoMainnetChainID);
  // A gas limit of 0 and an empty bridge address leave the assembler on its fallbacks: 21000 for
  // plain transfers, 100000 for token calls, and no bridge branch.
  for (const auto& [name, n] : networks) {
    EXPECT_EQ(n.NativeDecimals, 18) << name;
    EXPECT_EQ(n.DefaultGasLimit, 0u) << name;
    EXPECT_TRUE(n.BridgeContract.empty()) << name;
  }

  // Every payout network has a built-in endpoint.
  const auto endpoints = chains::DefaultEndpoints();
  // Checked in one direction only: endpoints may exist for networks missing from the payout table.
  for (const auto& [name, n] : networks) EXPECT_TRUE(endpoints.count(name)) << name;
}

}  // namespace
}  // namespace txassembler
