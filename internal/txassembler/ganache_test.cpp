// Against a real EVM node (ganache, started per test suite): the provider's nonce and gas price,
// and payouts built by PreSign, signed with a known key, finished by Finalize and accepted by
// the node, which moves exactly the value.
#include "testing/ganache.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/random.h"
#include "internal/chains/hex_quantity.h"
#include "internal/txassembler/assembler.h"
#include "internal/txassembler/errors.h"
#include "internal/txassembler/networks.h"
#include "internal/txassembler/rpc_provider.h"
#include "internal/txassembler/signature.h"
#include "testing/secp256k1_signer.h"

namespace txassembler {
namespace {

using testkit::AddressOf;
using testkit::PrivateKey;
using testkit::SignHex;

constexpr char kNetwork[] = "ETHEREUM_SEPOLIA";

class NodeTest : public ::testing::Test {
 protected:
  // A node that cannot start fails every test (in SetUp: a failure here would only skip them).
  static void SetUpTestSuite() {
    node_ = testkit::Ganache::Start({.chain_id = 11155111}, why_).release();
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(node_, nullptr) << *why_;
    provider_.Endpoints = DefaultEndpoints();
    provider_.Overrides = {{kNetwork, node_->url()}};
    provider_.Timeout = std::chrono::seconds(8);
    assembler_.Provider = &provider_;
    assembler_.Networks = DefaultNetworks();
  }

  static BigInt BalanceOf(const std::string& address) {
    std::optional<std::string> hex = node_->Balance(address);
    EXPECT_TRUE(hex.has_value());
    core::Result<BigInt> v = chains::ParseHexBig(hex.value_or("0x"));
    EXPECT_TRUE(v);
    return v.value_or(-1);
  }

  // Builds, signs (with `key`) and finishes a payout of `amount` ether to `to`.
  std::string SignedPayout(const PrivateKey& key, const std::string& to, double amount,
                           bool high_s = false, Unsigned* unsigned_out = nullptr) {
    core::Result<Unsigned> u =
        assembler_.PreSign(ctx_, SwapIntent{kNetwork, "ETH", to, amount, AddressOf(key)});
    EXPECT_TRUE(u) << u.error().Message();
    if (!u) return "";
    std::string sig = SignHex(key, u->SigHash, 27);
    if (high_s) sig = HighS(sig);
    core::Result<RSV> rsv = ParseRSV("0x" + sig);
    EXPECT_TRUE(rsv) << rsv.error().Message();
    core::Result<std::string> raw = Finalize(&*u, rsv->R, rsv->S, rsv->RecoveryID);
    EXPECT_TRUE(raw) << raw.error().Message();
    if (unsigned_out != nullptr) *unsigned_out = *u;
    return raw.value_or("");
  }

  // The same signature in its other valid form: s' = n - s with the recovery id flipped.
  static std::string HighS(const std::string& sig) {
    const std::vector<uint8_t> s_bytes = *core::HexDecode(sig.substr(64, 64));
    const BigInt s = FromBigEndian(s_bytes.data(), s_bytes.size());
    std::vector<uint8_t> high = BigEndianBytes(BigInt(Secp256k1N() - s));
    std::string hex = core::HexEncode(high);
    hex.insert(0, 64 - hex.size(), '0');
    const int v = std::stoi(sig.substr(128), nullptr, 16);
    char v_hex[3];
    std::snprintf(v_hex, sizeof v_hex, "%02x", v == 27 ? 28 : 27);
    return sig.substr(0, 64) + hex + v_hex;
  }

  static testkit::Ganache* node_;
  static std::string* why_;  // why the node did not start
  core::Context ctx_;
  RPCProvider provider_;
  Assembler assembler_;
};

testkit::Ganache* NodeTest::node_ = nullptr;
std::string* NodeTest::why_ = new std::string;

TEST_F(NodeTest, NonceAndGasPriceFromTheNode) {
  PrivateKey key;
  key.fill(0x21);
  core::Result<uint64_t> nonce = provider_.PendingNonce(ctx_, kNetwork, AddressOf(key));
  ASSERT_TRUE(nonce) << nonce.error().Message();
  EXPECT_EQ(*nonce, 0u);

  core::Result<BigInt> price = provider_.SuggestGasPrice(ctx_, kNetwork);
  ASSERT_TRUE(price) << price.error().Message();
  EXPECT_EQ(*price, 2000000000);  // the node's default: 2 gwei

  ASSERT_TRUE(node_->SetGasPrice("0x3b9aca07"));
  price = provider_.SuggestGasPrice(ctx_, kNetwork);
  ASSERT_TRUE(price) << price.error().Message();
  EXPECT_EQ(*price, 1000000007);

  // The node refuses a malformed address with a JSON-RPC error (and a "stack"), reported as such.
  core::Result<uint64_t> bad = provider_.PendingNonce(ctx_, kNetwork, "hello");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("txassembler: eth_getTransactionCount: rpc "))
      << bad.error().Message();
  EXPECT_NE(bad.error().Message().find("strings must be prefixed"), std::string::npos);
  EXPECT_NE(bad.error().As<RPCError>(), nullptr);
}

TEST_F(NodeTest, PayoutsAreAcceptedAndMoveExactlyTheValue) {
  PrivateKey key;
  key.fill(0x11);
  const std::string sender = AddressOf(key);
  const std::string recipient = "0x00000000000000000000000000000000000b0b01";
  ASSERT_TRUE(node_->SetBalance(sender, "0x8ac7230489e80000"));  // 10 ether
  const BigInt sender_before = BalanceOf(sender);
  const BigInt recipient_before = BalanceOf(recipient);

  Unsigned first;
  const std::string raw1 = SignedPayout(key, recipient, 0.25, false, &first);
  ASSERT_FALSE(raw1.empty());
  EXPECT_EQ(first.Nonce, 0u);
  const std::string answer1 = node_->SendRawTransaction(raw1);
  ASSERT_TRUE(testkit::Ganache::ResultString(answer1).has_value()) << answer1;
  EXPECT_EQ(BalanceOf(recipient) - recipient_before, BigInt("250000000000000000"));
  EXPECT_EQ(sender_before - BalanceOf(sender),
            BigInt("250000000000000000") + first.GasPrice * first.GasLimit);

  // The next payout takes the pending nonce; a high-s signature is normalised and accepted.
  Unsigned second;
  const std::string raw2 = SignedPayout(key, recipient, 0.000000000001, true, &second);
  ASSERT_FALSE(raw2.empty());
  EXPECT_EQ(second.Nonce, 1u);
  const std::string answer2 = node_->SendRawTransaction(raw2);
  ASSERT_TRUE(testkit::Ganache::ResultString(answer2).has_value()) << answer2;
  EXPECT_EQ(BalanceOf(recipient) - recipient_before, BigInt("250000000001000000"));
  EXPECT_EQ(provider_.PendingNonce(ctx_, kNetwork, sender).value(), 2u);

  // A stale transaction (nonce 1 again) is refused by the node.
  const std::string stale = node_->SendRawTransaction(raw2);
  EXPECT_NE(stale.find("the tx doesn't have the correct nonce"), std::string::npos) << stale;
}

}  // namespace
}  // namespace txassembler
