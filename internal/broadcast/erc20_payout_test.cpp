// An ERC-20 payout end to end against a real local EVM node: the test token is deployed from a
// key the test holds, the transaction assembler builds a token payout from that key's address,
// the key signs it, Finalize finishes it and the broadcast client sends it; the recipient then
// holds exactly the value in the token's base units and the node mined the transfer.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "core/random.h"
#include "core/strings.h"
#include "internal/broadcast/client.h"
#include "internal/chains/big_int.h"
#include "internal/chains/endpoints.h"
#include "internal/chains/hex_quantity.h"
#include "internal/txassembler/assembler.h"
#include "internal/txassembler/networks.h"
#include "internal/txassembler/rpc_provider.h"
#include "internal/txassembler/signature.h"
#include "internal/txassembler/transaction.h"
#include "testing/ganache.h"
#include "testing/secp256k1_signer.h"

#ifndef BROADCAST_TEST_TOKEN_BIN
#error "BROADCAST_TEST_TOKEN_BIN must name the test token's creation bytecode"
#endif

namespace broadcast {
namespace {

using chains::BigInt;

constexpr char kNetwork[] = "ETHEREUM_SEPOLIA";
constexpr uint64_t kSepoliaChainID = 11155111;
constexpr char kTransferSelector[] = "a9059cbb";   // transfer(address,uint256)
constexpr char kBalanceOfSelector[] = "70a08231";  // balanceOf(address)
constexpr char kDecimalsSelector[] = "313ce567";   // decimals()

std::string ReadBytecode() {
  std::ifstream in(BROADCAST_TEST_TOKEN_BIN);
  std::stringstream ss;
  ss << in.rdbuf();
  return std::string(core::TrimSpace(ss.str()));
}

class ERC20PayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    node_ = testkit::Ganache::Start({.chain_id = kSepoliaChainID}, &why);
    ASSERT_NE(node_, nullptr) << why;
    provider_.Endpoints = chains::DefaultEndpoints();
    provider_.Overrides = {{kNetwork, node_->url()}};
    assembler_.Provider = &provider_;
    assembler_.Networks = txassembler::DefaultNetworks();
    client_.RPCURLOverrides[kNetwork] = node_->url();
  }

  // The contract's answer to a call that returns one uint256 (or uint8) word.
  BigInt CallUint(const std::string& contract, const std::string& data) const {
    std::optional<std::string> hex = node_->EthCall(contract, "0x" + data);
    EXPECT_TRUE(hex.has_value());
    core::Result<BigInt> v = chains::ParseHexBig(hex.value_or("0x"));
    EXPECT_TRUE(v) << hex.value_or("");
    return v.value_or(-1);
  }
  BigInt TokenBalance(const std::string& contract, const std::string& holder) const {
    return CallUint(contract, kBalanceOfSelector + testkit::AbiWord(holder));
  }

  std::unique_ptr<testkit::Ganache> node_;
  core::Context ctx_;
  txassembler::RPCProvider provider_;
  txassembler::Assembler assembler_;
  Client client_;
};

TEST_F(ERC20PayoutTest, SignedTokenPayoutMovesExactlyTheValue) {
  testkit::PrivateKey key;
  key.fill(0x5a);
  const std::string sender = testkit::AddressOf(key);
  const std::string recipient = "0x00000000000000000000000000000000000e2c20";
  ASSERT_TRUE(node_->SetBalance(sender, "0x8ac7230489e80000"));  // 10 ether for gas

  // Deployed from the key's own account (nonce 0), which receives the whole supply.
  std::optional<std::string> imported = node_->ImportKey(core::HexEncode(key));
  ASSERT_TRUE(imported.has_value());
  ASSERT_TRUE(core::EqualFold(*imported, sender)) << *imported;
  std::optional<std::string> token = node_->DeployContract(ReadBytecode(), sender);
  ASSERT_TRUE(token.has_value());
  const BigInt decimals = CallUint(*token, kDecimalsSelector);
  ASSERT_EQ(decimals, 6);
  const BigInt supply = TokenBalance(*token, sender);
  ASSERT_EQ(supply, BigInt("1000000000000"));

  assembler_.Tokens = [&](std::string_view network,
                          std::string_view asset) -> std::optional<txassembler::TokenInfo> {
    if (network != kNetwork || !core::EqualFold(asset, "TST")) return std::nullopt;
    return txassembler::TokenInfo{*token, static_cast<int>(decimals)};
  };
  core::Result<txassembler::Unsigned> u =
      assembler_.PreSign(ctx_, {kNetwork, "TST", recipient, 12.5, sender});
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Nonce, 1u);  // the pending nonce after the deployment
  EXPECT_EQ(u->Value, 0);
  EXPECT_EQ("0x" + core::HexEncode(u->To), core::ToLower(*token));
  EXPECT_EQ(core::HexEncode(u->Data),
            kTransferSelector + testkit::AbiWord(recipient) + testkit::AbiWord("bebc20"));

  core::Result<txassembler::RSV> sig = txassembler::ParseRSV(testkit::SignHex(key, u->SigHash));
  ASSERT_TRUE(sig) << sig.error().Message();
  core::Result<std::string> raw = txassembler::Finalize(&*u, sig->R, sig->S, sig->RecoveryID);
  ASSERT_TRUE(raw) << raw.error().Message();

  core::Result<BroadcastResult> sent = client_.Broadcast(ctx_, kNetwork, *raw);
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(node_->ReceiptStatus(sent->TxHash), "0x1");
  EXPECT_EQ(TokenBalance(*token, recipient), BigInt(12'500'000));  // 12.5 with 6 decimals
  EXPECT_EQ(TokenBalance(*token, sender), supply - 12'500'000);
}

}  // namespace
}  // namespace broadcast
