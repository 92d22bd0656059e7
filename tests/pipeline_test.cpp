// The whole swap pipeline of the service binary against two local EVM nodes (the source chain as
// ETHEREUM_SEPOLIA, the destination as BASE_SEPOLIA) and a fake signing service holding real
// secp256k1 keys: payout, refund, and the operator's repairs.
//
// Each test starts its own service (a fresh in-memory store and fresh release wallets) against
// the suite's two nodes, and waits for the service's own log lines, never for time.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <string>

#include "core/hex.h"
#include "core/strings.h"
#include "internal/txassembler/assembler.h"
#include "internal/txassembler/encoding.h"
#include "internal/txassembler/keccak.h"
#include "internal/txassembler/networks.h"
#include "internal/txassembler/rpc_provider.h"
#include "internal/txassembler/signature.h"
#include "testing/fake_chain_server.h"
#include "testing/temp_dir.h"
#include "tests/pipeline_fixture.h"

namespace {

using namespace pipelinetest;

// The creation bytecode of the test token (an ERC-20 whose transfer reverts without balance).
std::string TestTokenBytecode() {
  std::ifstream in(TEST_TOKEN_BIN);
  std::string code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!code.empty() && std::isspace(static_cast<unsigned char>(code.back()))) code.pop_back();
  return code;
}

TEST_F(Pipeline, PayoutCompletesWithTheQuotedAmount) {
  StartBridge();
  const std::string to = FreshAddress();
  SwapView s = CreateSwap(to, FreshAddress());
  ASSERT_FALSE(s.ID.empty());
  ASSERT_GT(s.ReceiveAmount, 0);
  ASSERT_TRUE(dest_->SetBalance(s.ReleaseAddress, kOneCoinHex));
  ASSERT_TRUE(source_->SetBalance(DepositAddressOf(s), kAmountWeiHex));

  WaitForLog(kCompleted);
  SwapView done = GetSwap(s.ID);
  EXPECT_EQ(done.Status, "completed");
  EXPECT_EQ(done.LastError, "");
  ASSERT_FALSE(done.DestTxHash.empty());
  EXPECT_EQ(dest_->ReceiptStatus(done.DestTxHash), "0x1");
  EXPECT_EQ(dest_->Balance(to), HexOf(Wei(s.ReceiveAmount)));

  // A reset of the paid swap is refused; forced, the re-sign finds the payout's nonce used on
  // the chain and pays nothing more.
  auto refused = Admin("/admin/swaps/" + s.ID + "/reset");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(GetSwap(s.ID).Status, "completed");
  auto forced = Admin("/admin/swaps/" + s.ID + "/reset", R"({"force":true})");
  ASSERT_EQ(forced.status, 200) << forced.body;
  WaitForLog(R"("message":"payout nonce unavailable")");
  SwapView after = GetSwap(s.ID);
  EXPECT_EQ(after.Status, "bridge_transfer_pending");
  EXPECT_NE(after.LastError.find("Earlier payout nonce 0 already used"), std::string::npos)
      << after.LastError;
  EXPECT_EQ(dest_->Balance(to), HexOf(Wei(s.ReceiveAmount)));
}

TEST_F(Pipeline, UnfundedReleaseAddressRefundsTheDeposit) {
  StartBridge();
  const std::string sender = FreshAddress();
  SwapView s = CreateSwap(FreshAddress(), sender);
  ASSERT_TRUE(source_->SetBalance(DepositAddressOf(s), kAmountWeiHex));

  WaitForLog(R"("message":"refund completed")");
  const std::string log = bridge_->Stderr();
  EXPECT_NE(log.find("insufficient funds for gas * price + value"), std::string::npos) << log;
  EXPECT_EQ(log.find(kCompleted), std::string::npos) << "no payout";

  SwapView done = GetSwap(s.ID);
  EXPECT_EQ(done.Status, "refunded");
  EXPECT_EQ(done.LastError, "");
  EXPECT_EQ(done.DestRawTx, "") << "a refunded swap keeps no payout anyone could still send";
  EXPECT_EQ(done.DestTxHash, "");
  ASSERT_FALSE(done.RefundTxHash.empty());
  EXPECT_EQ(source_->ReceiptStatus(done.RefundTxHash), "0x1");
  auto gas_price = Ganache::ResultString(source_->Call("eth_gasPrice"));
  ASSERT_TRUE(gas_price.has_value());
  EXPECT_EQ(source_->Balance(sender), HexOf(FromHex(kAmountWeiHex) - FromHex(*gas_price) * 21000));
}

TEST_F(Pipeline, ResetOfASwapStuckInSigningSignsItAgain) {
  StartBridge();
  testkit::FakeBehavior hang;
  hang.hang = true;
  mpc_.SetSign(hang);
  const std::string to = FreshAddress();
  SwapView s = CreateSwap(to, FreshAddress());
  ASSERT_TRUE(dest_->SetBalance(s.ReleaseAddress, kOneCoinHex));
  ASSERT_TRUE(source_->SetBalance(DepositAddressOf(s), kAmountWeiHex));

  // The signing call hangs: the swap sits claimed in signing.
  ASSERT_TRUE(mpc_.WaitForRequests(mpc_.KeygenCount() + 1));
  EXPECT_EQ(GetSwap(s.ID).Status, "bridge_transfer_pending_signing");

  auto refused = testkit::HttpRequest(port_, "POST", "/admin/swaps/" + s.ID + "/reset");
  EXPECT_EQ(refused.status, 401);
  auto reset = Admin("/admin/swaps/" + s.ID + "/reset");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(Decode(reset.body).Status, "bridge_transfer_pending");

  // The late answer of the hung call is dropped; the next attempt signs and pays once.
  mpc_.SetSign(testkit::FakeBehavior{});
  mpc_.ReleaseHangs();
  WaitForLog(kCompleted);
  EXPECT_NE(bridge_->Stderr().find("signature received but swap left signing status"),
            std::string::npos);
  EXPECT_EQ(mpc_.SignCount(), 2u);
  SwapView done = GetSwap(s.ID);
  EXPECT_EQ(done.Status, "completed");
  EXPECT_EQ(dest_->ReceiptStatus(done.DestTxHash), "0x1");
  EXPECT_EQ(dest_->Balance(to), HexOf(Wei(s.ReceiveAmount)));
}

TEST_F(Pipeline, InjectedRawTransactionCompletesTheSwap) {
  StartBridge({"--disable-signing-driver"});
  const std::string to = FreshAddress();
  SwapView s = CreateSwap(to, FreshAddress());
  ASSERT_TRUE(source_->SetBalance(DepositAddressOf(s), kAmountWeiHex));
  WaitForLog(R"("message":"deposit confirmed → advanced")");

  // The operator signs the payout elsewhere, from an account of their own.
  const testkit::PrivateKey key = testkit::RandomPrivateKey();
  const std::string from = testkit::AddressOf(key);
  ASSERT_TRUE(dest_->SetBalance(from, kOneCoinHex));
  const std::string raw = SignedTransfer(key, to, s.ReceiveAmount);
  ASSERT_FALSE(raw.empty());

  auto injected =
      Admin("/admin/swaps/" + s.ID + "/inject-raw-tx", R"({"dest_raw_tx":")" + raw + R"("})");
  ASSERT_EQ(injected.status, 200) << injected.body;
  EXPECT_EQ(Decode(injected.body).Status, "bridge_transfer_pending_broadcasting");

  WaitForLog(kCompleted);
  SwapView done = GetSwap(s.ID);
  EXPECT_EQ(done.Status, "completed");
  EXPECT_EQ(dest_->ReceiptStatus(done.DestTxHash), "0x1");
  EXPECT_EQ(dest_->Balance(to), HexOf(Wei(s.ReceiveAmount)));
}

// A swap names one asset on each side: creation refuses assets and addresses the catalogue does
// not list for the network, and a deposit of the native coin is not taken for a token deposit.
TEST_F(Pipeline, DepositOfAnotherAssetIsNotTakenForTheDeclaredOne) {
  StartBridge();
  struct Refusal {
    std::string to, source_asset, destination_asset, code;
  };
  const std::string good = FreshAddress();
  for (const Refusal& r : {Refusal{good, "BNB", "ETH", "unsupported_source_asset"},
                           Refusal{good, "", "ETH", "unsupported_source_asset"},
                           Refusal{good, "ETH", "DOGE", "unsupported_destination_asset"},
                           Refusal{good, "ETH", "WETH", "unsupported_destination_asset"},
                           Refusal{"0x1234", "ETH", "ETH", "bad_address"}}) {
    SCOPED_TRACE(r.source_asset + "/" + r.destination_asset + " to " + r.to);
    auto a = PostSwap(r.to, FreshAddress(), r.source_asset, r.destination_asset);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_NE(a.body.find("\"error\":\"" + r.code + "\""), std::string::npos) << a.body;
  }
  auto quote =
      testkit::HttpRequest(port_, "GET",
                           "/v1/bridge/quote?source_network=ETHEREUM_SEPOLIA&source_token=BNB&"
                           "destination_network=BASE_SEPOLIA&destination_token=ETH&amount=1");
  EXPECT_EQ(quote.status, 400) << quote.body;
  EXPECT_NE(quote.body.find("unsupported_source_asset"), std::string::npos) << quote.body;

  // A USDC deposit is read as USDC: native coin on its deposit address does not confirm it.
  // The watcher checks the newest swap first: once a native swap created earlier and funded
  // later is confirmed, the USDC swap has been checked with its native coin in place.
  SwapView eth = CreateSwap(FreshAddress(), FreshAddress());
  SwapView usdc = CreateSwap(FreshAddress(), FreshAddress(), "USDC", "ETH");
  ASSERT_TRUE(source_->SetBalance(DepositAddressOf(usdc), kOneCoinHex));
  ASSERT_TRUE(source_->SetBalance(DepositAddressOf(eth), kAmountWeiHex));
  WaitForLog(R"("message":"deposit confirmed → advanced")");
  const std::string log = bridge_->Stderr();
  EXPECT_FALSE(HasLogLine(log, "deposit confirmed → advanced", usdc.ID)) << log;
  EXPECT_TRUE(HasLogLine(log, "deposit confirmed → advanced", eth.ID)) << log;
  EXPECT_EQ(GetSwap(usdc.ID).Status, "user_deposit_pending");
}

// A swap to USDC is paid in USDC: an ERC-20 transfer call on the token's contract with its six
// decimals, no native value; the recipient gets no native coin.
TEST_F(Pipeline, TokenPayoutIsATransferOfTheTokenContract) {
  StartBridge();
  const std::string to = FreshAddress();
  SwapView s = CreateSwap(to, FreshAddress(), "ETH", "USDC");
  ASSERT_FALSE(s.ID.empty());
  ASSERT_GT(s.ReceiveAmount, 0);
  ASSERT_TRUE(dest_->SetBalance(s.ReleaseAddress, kOneCoinHex));
  ASSERT_TRUE(source_->SetBalance(DepositAddressOf(s), kAmountWeiHex));

  WaitForLog(kCompleted);
  SwapView done = GetSwap(s.ID);
  EXPECT_EQ(done.Status, "completed");
  ASSERT_FALSE(done.DestTxHash.empty());
  EXPECT_EQ(dest_->ReceiptStatus(done.DestTxHash), "0x1");
  MinedTxView tx = MinedTx(*dest_, done.DestTxHash);
  EXPECT_EQ(tx.To, "0x036cbd53842c5426634e7929541ec2318f3dcf7e");
  EXPECT_EQ(tx.Value, "0x0");
  EXPECT_EQ(tx.From, core::ToLower(s.ReleaseAddress));
  const txassembler::BigInt units = *txassembler::floatToWei(s.ReceiveAmount, 6);
  std::string amount_word = HexOf(units).substr(2);
  amount_word = std::string(64 - amount_word.size(), '0') + amount_word;
  EXPECT_EQ(tx.Input,
            "0xa9059cbb" + std::string(24, '0') + core::ToLower(to.substr(2)) + amount_word);
  EXPECT_EQ(dest_->Balance(to), "0x0");
}

// Payouts signed before any of them is broadcast each get their own nonce: three swaps signed
// while the release address cannot pay yet all land once it is funded, nonces 0, 1 and 2.
TEST_F(Pipeline, PayoutsSignedBeforeTheFirstBroadcastGetDistinctNonces) {
  StartBridge({"--refund-after=1h"});
  std::vector<SwapView> swaps;
  std::vector<std::string> recipients;
  for (int i = 0; i < 3; ++i) {
    recipients.push_back(FreshAddress());
    swaps.push_back(CreateSwap(recipients.back(), FreshAddress()));
    ASSERT_FALSE(swaps.back().ID.empty());
  }
  // One release wallet per destination network: all three pay from one sender.
  ASSERT_EQ(swaps[0].ReleaseAddress, swaps[2].ReleaseAddress);
  for (const SwapView& s : swaps) {
    ASSERT_TRUE(source_->SetBalance(DepositAddressOf(s), kAmountWeiHex));
  }
  // Each is signed, and each broadcast is refused for want of funds (nothing lands).
  for (const SwapView& s : swaps) {
    WaitForLog(R"("swap_id":")" + s.ID + R"(","network":"BASE_SEPOLIA","err")");
    // The signed payout waiting to be sent is not shown on the public routes.
    SwapView waiting = GetSwap(s.ID);
    EXPECT_EQ(waiting.Status, "bridge_transfer_pending_broadcasting");
    EXPECT_EQ(waiting.DestRawTx, "");
  }
  ASSERT_TRUE(dest_->SetBalance(swaps[0].ReleaseAddress, kOneCoinHex));
  // Sent newest first, so the higher nonces wait in the node's pool for the lower ones; each swap
  // completes once its own payout is mined. The node holds its answer to a payout sent ahead of a
  // lower nonce until that one arrives, and the driver gives up waiting after its 15-second
  // timeout and sends it again later: up to three such waits, hence the wider safety net.
  for (const SwapView& s : swaps) {
    WaitForSwapLog("broadcast confirmed → swap completed", s.ID, std::chrono::minutes(3));
  }
  std::set<std::string> nonces;
  for (size_t i = 0; i < swaps.size(); ++i) {
    SwapView done = GetSwap(swaps[i].ID);
    EXPECT_EQ(done.Status, "completed");
    ASSERT_FALSE(done.DestTxHash.empty());
    EXPECT_EQ(dest_->ReceiptStatus(done.DestTxHash), "0x1");
    EXPECT_FALSE(done.DestRawTx.empty()) << "shown once completed";
    MinedTxView tx = MinedTx(*dest_, done.DestTxHash);
    EXPECT_EQ(tx.From, core::ToLower(swaps[i].ReleaseAddress));
    EXPECT_EQ(tx.To, core::ToLower(recipients[i]));
    EXPECT_EQ(tx.Value, HexOf(Wei(swaps[i].ReceiveAmount)));
    EXPECT_EQ(tx.Input, "0x");
    nonces.insert(tx.Nonce);
    EXPECT_EQ(dest_->Balance(recipients[i]), HexOf(Wei(swaps[i].ReceiveAmount)));
  }
  EXPECT_EQ(nonces, (std::set<std::string>{"0x0", "0x1", "0x2"}));
}

// A payout the chain mines with status 0 pays nothing: a USDC transfer from a release address
// that holds no USDC reverts, and the swap stays in broadcasting with the reason in "last_error"
// (never completed, never sent again, never refunded), while a later swap from the same release
// address is paid with the next nonce.
TEST_F(Pipeline, RevertedTokenPayoutIsNotCompleted) {
  // The test token's code at the destination network's USDC address, with no balances: every
  // transfer from the release address reverts. Removed again at the end (the node is shared).
  const std::string usdc = "0x036cbd53842c5426634e7929541ec2318f3dcf7e";
  std::optional<std::string> deployer =
      dest_->ImportKey(core::HexEncode(testkit::RandomPrivateKey()));
  ASSERT_TRUE(deployer.has_value());
  ASSERT_TRUE(dest_->SetBalance(*deployer, kOneCoinHex));
  std::optional<std::string> token = dest_->DeployContract(TestTokenBytecode(), *deployer);
  ASSERT_TRUE(token.has_value());
  std::optional<std::string> code = dest_->Code(*token);
  ASSERT_TRUE(code.has_value() && code->size() > 2);
  ASSERT_TRUE(dest_->SetCode(usdc, *code));
  struct RemoveCode {
    const Ganache& node;
    std::string address;
    ~RemoveCode() { EXPECT_TRUE(node.SetCode(address, "0x")); }
  } remove_code{*dest_, usdc};

  StartBridge();
  const std::string to = FreshAddress();
  SwapView s = CreateSwap(to, FreshAddress(), "ETH", "USDC");
  ASSERT_FALSE(s.ID.empty());
  ASSERT_TRUE(dest_->SetBalance(s.ReleaseAddress, kOneCoinHex));  // gas, but no USDC
  ASSERT_TRUE(source_->SetBalance(DepositAddressOf(s), kAmountWeiHex));
  WaitForSwapLog("payout reverted", s.ID);

  SwapView reverted = GetSwap(s.ID);
  EXPECT_EQ(reverted.Status, "bridge_transfer_pending_broadcasting");
  ASSERT_FALSE(reverted.DestTxHash.empty());
  EXPECT_NE(reverted.LastError.find("Payout reverted"), std::string::npos) << reverted.LastError;
  EXPECT_NE(reverted.LastError.find(reverted.DestTxHash), std::string::npos) << reverted.LastError;
  EXPECT_EQ(dest_->ReceiptStatus(reverted.DestTxHash), "0x0");
  MinedTxView tx = MinedTx(*dest_, reverted.DestTxHash);
  EXPECT_EQ(tx.From, core::ToLower(s.ReleaseAddress));
  EXPECT_EQ(tx.To, usdc);
  EXPECT_EQ(tx.Value, "0x0");
  EXPECT_EQ(tx.Nonce, "0x0");
  const txassembler::BigInt units = *txassembler::floatToWei(s.ReceiveAmount, 6);
  EXPECT_EQ(tx.Input,
            "0xa9059cbb" + testkit::AbiWord(core::ToLower(to)) + testkit::AbiWord(HexOf(units)));
  EXPECT_EQ(dest_->EthCall(usdc, "0x70a08231" + testkit::AbiWord(core::ToLower(to))),
            "0x" + std::string(64, '0'))
      << "the recipient holds no USDC";

  // A native swap from the same release address, started after the revert, completes with the
  // next nonce; the broadcast driver has meanwhile looked at the reverted payout on many ticks.
  const std::string to2 = FreshAddress();
  SwapView next = CreateSwap(to2, FreshAddress());
  ASSERT_EQ(next.ReleaseAddress, s.ReleaseAddress);
  ASSERT_TRUE(source_->SetBalance(DepositAddressOf(next), kAmountWeiHex));
  WaitForSwapLog("broadcast confirmed → swap completed", next.ID);
  SwapView paid = GetSwap(next.ID);
  EXPECT_EQ(paid.Status, "completed");
  ASSERT_FALSE(paid.DestTxHash.empty());
  EXPECT_EQ(dest_->ReceiptStatus(paid.DestTxHash), "0x1");
  MinedTxView tx2 = MinedTx(*dest_, paid.DestTxHash);
  EXPECT_EQ(tx2.Nonce, "0x1");
  EXPECT_EQ(tx2.To, core::ToLower(to2));
  EXPECT_EQ(tx2.Value, HexOf(Wei(next.ReceiveAmount)));
  EXPECT_EQ(tx2.Input, "0x");
  EXPECT_EQ(dest_->Balance(to2), HexOf(Wei(next.ReceiveAmount)));

  SwapView still = GetSwap(s.ID);
  EXPECT_EQ(still.Status, "bridge_transfer_pending_broadcasting");
  EXPECT_EQ(still.LastError, reverted.LastError);
  EXPECT_EQ(still.RefundTxHash, "");
  EXPECT_EQ(dest_->TransactionCount(s.ReleaseAddress), "0x2") << "the reverted payout once";
  const std::string log = bridge_->Stderr();
  EXPECT_FALSE(HasLogLine(log, "broadcast confirmed → swap completed", s.ID)) << log;
  EXPECT_EQ(CountLogLines(log, "payout reverted", s.ID), 1u);
  EXPECT_EQ(CountLogLines(log, "broadcast accepted → awaiting receipt", s.ID), 1u);
  EXPECT_FALSE(HasLogLine(log, "refund triggered", s.ID));
}

// With two confirmations asked for, a payout mined in the newest block waits in broadcasting
// (its hash shown) until one more block is mined on top of it.
TEST_F(Pipeline, PayoutWaitsForItsConfirmations) {
  StartBridge({"--payout-confirmations=2"});
  WaitForLog(R"("payout_confirmations":2)");
  const std::string to = FreshAddress();
  SwapView s = CreateSwap(to, FreshAddress());
  ASSERT_TRUE(dest_->SetBalance(s.ReleaseAddress, kOneCoinHex));
  ASSERT_TRUE(source_->SetBalance(DepositAddressOf(s), kAmountWeiHex));
  WaitForSwapLog("broadcast accepted → awaiting receipt", s.ID);

  // Mined at once, in the newest block: one confirmation of two.
  SwapView waiting = GetSwap(s.ID);
  EXPECT_EQ(waiting.Status, "bridge_transfer_pending_broadcasting");
  ASSERT_FALSE(waiting.DestTxHash.empty());
  EXPECT_EQ(waiting.LastError, "");
  EXPECT_EQ(dest_->ReceiptStatus(waiting.DestTxHash), "0x1");
  EXPECT_EQ(dest_->Balance(to), HexOf(Wei(s.ReceiveAmount)));
  EXPECT_FALSE(HasLogLine(bridge_->Stderr(), "broadcast confirmed → swap completed", s.ID));

  ASSERT_NE(dest_->Call("evm_mine").find(R"("result":"0x0")"), std::string::npos);
  WaitForSwapLog("broadcast confirmed → swap completed", s.ID);
  SwapView done = GetSwap(s.ID);
  EXPECT_EQ(done.Status, "completed");
  EXPECT_EQ(done.DestTxHash, waiting.DestTxHash);
  MinedTxView tx = MinedTx(*dest_, done.DestTxHash);
  EXPECT_EQ(tx.To, core::ToLower(to));
  EXPECT_EQ(tx.Value, HexOf(Wei(s.ReceiveAmount)));
  EXPECT_EQ(tx.Nonce, "0x0");
}

// A payout the node mined before the service sent it (the operator sent it, or an earlier run did)
// is recognised by its own hash: the swap completes with that hash and nothing more is paid.
TEST_F(Pipeline, PayoutMinedBeforeItsBroadcastCompletesTheSwap) {
  StartBridge({"--disable-signing-driver"});
  const std::string to = FreshAddress();
  SwapView s = CreateSwap(to, FreshAddress());
  ASSERT_TRUE(source_->SetBalance(DepositAddressOf(s), kAmountWeiHex));
  WaitForLog(R"("message":"deposit confirmed → advanced")");

  // The operator's account sends one transaction first, so the payout has nonce 1, and then the
  // payout itself.
  const testkit::PrivateKey key = testkit::RandomPrivateKey();
  const std::string from = testkit::AddressOf(key);
  ASSERT_TRUE(dest_->SetBalance(from, kOneCoinHex));
  const std::string first = SignedTransfer(key, FreshAddress(), 0.001);
  ASSERT_TRUE(Ganache::ResultString(dest_->SendRawTransaction(first)).has_value());
  const std::string raw = SignedTransfer(key, to, s.ReceiveAmount);
  std::optional<std::string> hash = Ganache::ResultString(dest_->SendRawTransaction(raw));
  ASSERT_TRUE(hash.has_value());
  ASSERT_EQ(dest_->ReceiptStatus(*hash), "0x1");

  auto injected =
      Admin("/admin/swaps/" + s.ID + "/inject-raw-tx", R"({"dest_raw_tx":")" + raw + R"("})");
  ASSERT_EQ(injected.status, 200) << injected.body;
  WaitForSwapLog("broadcast confirmed → swap completed", s.ID);
  SwapView done = GetSwap(s.ID);
  EXPECT_EQ(done.Status, "completed");
  EXPECT_EQ(done.DestTxHash, *hash);
  EXPECT_EQ(done.LastError, "");
  MinedTxView tx = MinedTx(*dest_, *hash);
  EXPECT_EQ(tx.Nonce, "0x1");
  EXPECT_EQ(tx.To, core::ToLower(to));
  EXPECT_EQ(dest_->TransactionCount(from), "0x2");
  EXPECT_EQ(dest_->Balance(to), HexOf(Wei(s.ReceiveAmount)));
  const std::string log = bridge_->Stderr();
  // Looked up by its own hash before any send: never sent again.
  EXPECT_TRUE(HasLogLine(log, "payout found on the chain before sending", s.ID)) << log;
}

// A payout whose nonce another transaction of its sender has used can never be mined: the swap
// says so in "last_error" and waits for an operator, never completed.
TEST_F(Pipeline, PayoutWhoseNonceAnotherTransactionUsedWaitsForAnOperator) {
  StartBridge({"--disable-signing-driver"});
  const std::string to = FreshAddress();
  SwapView s = CreateSwap(to, FreshAddress());
  ASSERT_TRUE(source_->SetBalance(DepositAddressOf(s), kAmountWeiHex));
  WaitForLog(R"("message":"deposit confirmed → advanced")");

  // Nonces 0 and 1 of the operator's account are mined; the payout is signed with nonce 1 too.
  const testkit::PrivateKey key = testkit::RandomPrivateKey();
  const std::string from = testkit::AddressOf(key);
  ASSERT_TRUE(dest_->SetBalance(from, kOneCoinHex));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(
        Ganache::ResultString(dest_->SendRawTransaction(SignedTransfer(key, FreshAddress(), 0.001)))
            .has_value());
  }
  const std::string raw = SignedTransfer(key, to, s.ReceiveAmount, /*nonce=*/1);
  ASSERT_FALSE(raw.empty());
  const std::string own = [&] {
    auto bytes = core::HexDecode(std::string_view(raw).substr(2));
    EXPECT_TRUE(bytes.has_value());
    return "0x" + core::HexEncode(std::span<const uint8_t>(txassembler::Keccak256(*bytes)));
  }();

  auto injected =
      Admin("/admin/swaps/" + s.ID + "/inject-raw-tx", R"({"dest_raw_tx":")" + raw + R"("})");
  ASSERT_EQ(injected.status, 200) << injected.body;
  WaitForSwapLog("payout nonce taken by another transaction", s.ID);
  SwapView waiting = GetSwap(s.ID);
  EXPECT_EQ(waiting.Status, "bridge_transfer_pending_broadcasting");
  EXPECT_EQ(waiting.DestTxHash, "");
  EXPECT_NE(waiting.LastError.find("Payout nonce already used by another transaction"),
            std::string::npos)
      << waiting.LastError;
  EXPECT_NE(waiting.LastError.find(own), std::string::npos) << waiting.LastError;
  EXPECT_EQ(dest_->ReceiptStatus(own), std::nullopt);
  EXPECT_EQ(dest_->TransactionCount(from), "0x2");
  EXPECT_EQ(dest_->Balance(to), "0x0");
  EXPECT_FALSE(HasLogLine(bridge_->Stderr(), "broadcast confirmed → swap completed", s.ID));
}

}  // namespace

namespace {

// A node behind a relay that forwards every call, except that it holds the answer to the first
// eth_sendRawTransaction, handing its raw transaction to the test: without forwarding it (a
// process killed between recording a transaction and sending it), or, with `forward_held`,
// after the node has taken it (a process killed after sending, before it stored the answer).
class HoldingRelay {
 public:
  explicit HoldingRelay(const Ganache& node, bool forward_held = false)
      : server_([this, port = node.port(), forward_held](const chaintest::Request& r) {
          if (r.body.find("\"eth_sendRawTransaction\"") != std::string::npos) {
            std::lock_guard lock(mu_);
            if (!held_) {
              held_ = true;
              if (forward_held) {
                (void)testkit::HttpRequest(port, "POST", "/",
                                           {{"Content-Type", "application/json"}}, r.body);
              }
              const size_t at = r.body.find("\"0x", r.body.find("\"params\""));
              raw_.set_value(r.body.substr(at + 1, r.body.find('"', at + 1) - at - 1));
              return chaintest::HangReply();
            }
          }
          testkit::HttpAnswer a = testkit::HttpRequest(
              port, "POST", "/", {{"Content-Type", "application/json"}}, r.body);
          return chaintest::JSONReply(a.body, a.status == 0 ? 502 : a.status);
        }) {}
  std::string URL() const { return server_.URL("/"); }
  // The held raw transaction, once one came (empty after the guard time).
  std::string Held() {
    if (held_future_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "";
    return held_future_.get();
  }

 private:
  std::mutex mu_;
  bool held_ = false;
  std::promise<std::string> raw_;
  std::future<std::string> held_future_ = raw_.get_future();
  chaintest::FakeChainServer server_;
};

}  // namespace

// A refund recorded and then cut off by SIGKILL before it reached the node: the restarted service
// (same data directory) finds the swap "refunding" with its refund recorded, sees that the node
// does not know it, and sends that very transaction; the sender is paid back exactly once.
TEST_F(Pipeline, RefundRecordedBeforeAKillIsSentOnceAfterTheRestart) {
  testkit::TempDir dir("pipeline-recovery");
  const std::string data = "--data-dir=" + dir.path() + "/data";
  HoldingRelay relay(*source_);
  source_url_ = relay.URL();
  StartBridge({data});
  const std::string sender = FreshAddress();
  SwapView s = CreateSwap(FreshAddress(), sender);
  ASSERT_FALSE(s.ID.empty());
  const std::string deposit = DepositAddressOf(s);
  ASSERT_TRUE(source_->SetBalance(deposit, kAmountWeiHex));

  const std::string held = relay.Held();
  ASSERT_FALSE(held.empty()) << bridge_->Stderr();
  bridge_->Signal(SIGKILL);
  EXPECT_EQ(bridge_->Wait(), 128 + SIGKILL);
  EXPECT_EQ(source_->TransactionCount(deposit), "0x0") << "the held refund never reached the node";

  source_url_.clear();
  StartBridge({data});
  WaitForSwapLog("refund completed", s.ID);
  const std::string log = bridge_->Stderr();
  EXPECT_TRUE(HasLogLine(log, "recorded refund unknown to the node → sending it again", s.ID))
      << log;
  EXPECT_FALSE(HasLogLine(log, "refund triggered", s.ID)) << "not signed a second time";

  SwapView done = GetSwap(s.ID);
  EXPECT_EQ(done.Status, "refunded");
  const std::string own = "0x" + core::HexEncode(std::span<const uint8_t>(txassembler::Keccak256(
                                     *core::HexDecode(std::string_view(held).substr(2)))));
  EXPECT_EQ(done.RefundTxHash, own) << "the recorded transaction itself";
  EXPECT_EQ(source_->ReceiptStatus(own), "0x1");
  const MinedTxView mined = MinedTx(*source_, own);
  EXPECT_EQ(mined.From, core::ToLower(deposit));
  EXPECT_EQ(mined.To, core::ToLower(sender));
  EXPECT_EQ(mined.Nonce, "0x0");
  EXPECT_EQ(source_->TransactionCount(deposit), "0x1") << "one refund mined";
  auto gas_price = Ganache::ResultString(source_->Call("eth_gasPrice"));
  ASSERT_TRUE(gas_price.has_value());
  const std::string refund_value = HexOf(FromHex(kAmountWeiHex) - FromHex(*gas_price) * 21000);
  EXPECT_EQ(mined.Value, refund_value);
  EXPECT_EQ(source_->Balance(sender), refund_value) << "paid back exactly once";

  // The restarted service stops cleanly: the engine closes after the crash-restart.
  bridge_->Signal(SIGTERM);
  EXPECT_EQ(bridge_->Wait(), 0);
  bridge_.reset();
}

// A payout the node took, with the service killed (SIGKILL) before it stored the node's answer:
// after the restart the payout is found by its own hash (the resend is refused as a used nonce)
// and completed; no second payout is signed or mined.
TEST_F(Pipeline, PayoutSentBeforeAKillIsCompletedByItsOwnHashAfterTheRestart) {
  testkit::TempDir dir("pipeline-recovery");
  const std::string data = "--data-dir=" + dir.path() + "/data";
  HoldingRelay relay(*dest_, /*forward_held=*/true);
  dest_url_ = relay.URL();
  StartBridge({data});
  const std::string to = FreshAddress();
  SwapView s = CreateSwap(to, FreshAddress());
  ASSERT_FALSE(s.ID.empty());
  ASSERT_TRUE(dest_->SetBalance(s.ReleaseAddress, kOneCoinHex));
  ASSERT_TRUE(source_->SetBalance(DepositAddressOf(s), kAmountWeiHex));

  const std::string held = relay.Held();
  ASSERT_FALSE(held.empty()) << bridge_->Stderr();
  bridge_->Signal(SIGKILL);
  EXPECT_EQ(bridge_->Wait(), 128 + SIGKILL);
  const std::string own = "0x" + core::HexEncode(std::span<const uint8_t>(txassembler::Keccak256(
                                     *core::HexDecode(std::string_view(held).substr(2)))));
  EXPECT_EQ(dest_->ReceiptStatus(own), "0x1") << "the node took the payout before the kill";

  dest_url_.clear();
  StartBridge({data});
  WaitForSwapLog("broadcast confirmed → swap completed", s.ID);
  const std::string log = bridge_->Stderr();
  EXPECT_FALSE(HasLogLine(log, "signature received → advanced to broadcasting", s.ID))
      << "not signed a second time";

  SwapView done = GetSwap(s.ID);
  EXPECT_EQ(done.Status, "completed");
  EXPECT_EQ(done.DestTxHash, own);
  const MinedTxView mined = MinedTx(*dest_, own);
  EXPECT_EQ(mined.From, core::ToLower(s.ReleaseAddress));
  EXPECT_EQ(mined.To, core::ToLower(to));
  EXPECT_EQ(mined.Nonce, "0x0");
  EXPECT_EQ(mined.Value, HexOf(Wei(s.ReceiveAmount)));
  EXPECT_EQ(dest_->TransactionCount(s.ReleaseAddress), "0x1") << "one payout mined";
  EXPECT_EQ(dest_->Balance(to), HexOf(Wei(s.ReceiveAmount))) << "paid exactly once";

  bridge_->Signal(SIGTERM);
  EXPECT_EQ(bridge_->Wait(), 0) << "the restarted service stops cleanly";
  bridge_.reset();
}
