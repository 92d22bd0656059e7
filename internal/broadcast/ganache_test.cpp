// The broadcast client against a real local EVM node: a signed payout is accepted and mined (its
// receipt, the head block and the node's knowledge of it read back), and a payout from an
// unfunded sender comes back as the node's insufficient-funds RPCError.
#include "testing/ganache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/random.h"
#include "internal/broadcast/client.h"
#include "internal/txassembler/encoding.h"
#include "internal/txassembler/keccak.h"
#include "internal/txassembler/signature.h"
#include "internal/txassembler/transaction.h"
#include "testing/secp256k1_signer.h"

namespace broadcast {
namespace {

constexpr uint64_t kSepoliaChainID = 11155111;
const std::string kRecipient = "0x3333333333333333333333333333333333333333";

testkit::PrivateKey Key(uint8_t fill) {
  testkit::PrivateKey k;
  k.fill(fill);
  return k;
}

// A signed native transfer of `value` wei from `key` with nonce 0.
std::string SignedTransfer(const testkit::PrivateKey& key, uint64_t value) {
  txassembler::Unsigned u;
  u.Network = "ETHEREUM_SEPOLIA";
  u.ChainID = kSepoliaChainID;
  u.Nonce = 0;
  u.GasPrice = txassembler::BigInt(20'000'000'000ULL);  // 20 gwei, above the node's base fee
  u.GasLimit = 21000;
  u.To = *txassembler::parseAddress(kRecipient);
  u.Value = value;
  u.SigHash = txassembler::SigningHash(u);
  auto sig = txassembler::ParseRSV(testkit::SignHex(key, u.SigHash));
  EXPECT_TRUE(sig.has_value());
  auto raw = txassembler::Finalize(&u, sig->R, sig->S, sig->RecoveryID);
  EXPECT_TRUE(raw.has_value());
  return *raw;
}

class GanacheBroadcastTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    node_ = testkit::Ganache::Start({.chain_id = kSepoliaChainID}, &why).release();
    if (node_ == nullptr) why_ = new std::string(why);
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(node_, nullptr) << *why_;
    client_.RPCURLOverrides["ETHEREUM_SEPOLIA"] = node_->url();
  }

  static testkit::Ganache* node_;
  static std::string* why_;
  Client client_;
};

testkit::Ganache* GanacheBroadcastTest::node_ = nullptr;
std::string* GanacheBroadcastTest::why_ = nullptr;

TEST_F(GanacheBroadcastTest, SignedPayoutIsAcceptedAndMined) {
  const auto key = Key(0x11);
  ASSERT_TRUE(node_->SetBalance(testkit::AddressOf(key), "0xde0b6b3a7640000"));
  const std::string raw = SignedTransfer(key, 12345);

  // Sent without its prefix: the client adds "0x".
  auto r = client_.Broadcast(core::Context::Background(), "ETHEREUM_SEPOLIA", raw.substr(2));
  ASSERT_TRUE(r.has_value()) << r.error().Message();

  auto bytes = core::HexDecode(std::string_view(raw).substr(2));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(r->TxHash, "0x" + core::HexEncode(txassembler::Keccak256(*bytes)));
  EXPECT_EQ(node_->Balance(kRecipient), "0x3039");  // mined at once: 12345 wei arrived

  // Its receipt: success, in the newest block; the node knows it. An unknown hash has neither.
  const core::Context bg = core::Context::Background();
  auto receipt = client_.TransactionReceipt(bg, "ETHEREUM_SEPOLIA", r->TxHash);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().Message();
  ASSERT_TRUE(receipt->has_value());
  EXPECT_TRUE((*receipt)->Success);
  auto head = client_.BlockNumber(bg, "ETHEREUM_SEPOLIA");
  ASSERT_TRUE(head.has_value()) << head.error().Message();
  EXPECT_EQ(*head, (*receipt)->BlockNumber);
  EXPECT_EQ(client_.KnowsTransaction(bg, "ETHEREUM_SEPOLIA", r->TxHash), true);
  const std::string unknown = "0x" + std::string(64, '7');
  auto none = client_.TransactionReceipt(bg, "ETHEREUM_SEPOLIA", unknown);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(client_.KnowsTransaction(bg, "ETHEREUM_SEPOLIA", unknown), false);
}

TEST_F(GanacheBroadcastTest, UnfundedSenderGetsTheInsufficientFundsError) {
  const auto key = Key(0x22);
  ASSERT_TRUE(node_->SetBalance(testkit::AddressOf(key), "0x0"));
  auto r =
      client_.Broadcast(core::Context::Background(), "ETHEREUM_SEPOLIA", SignedTransfer(key, 1));
  ASSERT_FALSE(r.has_value());
  const RPCError* e = r.error().As<RPCError>();
  ASSERT_NE(e, nullptr) << r.error().Message();
  EXPECT_EQ(e->Method, "eth_sendRawTransaction");
  EXPECT_EQ(e->Code, -32003);
  EXPECT_EQ(e->HTTPStatus, 0);
  EXPECT_EQ(e->Message, "insufficient funds for gas * price + value");
  EXPECT_EQ(r.error().Message(),
            "broadcast: eth_sendRawTransaction rpc -32003: insufficient funds for gas * price + "
            "value");
}

TEST_F(GanacheBroadcastTest, MalformedRawTransactionIsTheNodesRefusal) {
  auto r = client_.Broadcast(core::Context::Background(), "ETHEREUM_SEPOLIA", "0xdeadbeef");
  ASSERT_FALSE(r.has_value());
  const RPCError* e = r.error().As<RPCError>();
  ASSERT_NE(e, nullptr) << r.error().Message();
  EXPECT_EQ(e->HTTPStatus, 0);
  EXPECT_NE(e->Code, 0);
  EXPECT_FALSE(e->Message.empty());
}

}  // namespace
}  // namespace broadcast
