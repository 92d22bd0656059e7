#include "service/drivers/refund_driver.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/hex.h"
#include "internal/tokens/registry.h"
#include "internal/txassembler/networks.h"
#include "service/drivers/driver_testing.h"
#include "testing/fake_chain_server.h"

namespace bridge {
namespace {

using testing::CapturedLog;
using testing::FakeBroadcaster;
using testing::FakeProvider;
using testing::FakeSigner;
using testing::FixedTime;
using testing::HookStore;

constexpr std::string_view kInsufficient =
    "Insufficient funds in release address — fund the MPC address with destination-chain gas "
    "tokens";
constexpr std::string_view kDepositAddr = "0x00000000000000000000000000000000000000dd";
constexpr std::string_view kSender = "0x00000000000000000000000000000000000000cc";

// A payout stuck on the release address's missing gas since FixedTime().
Swap StuckSwap() {
  Swap s;
  s.Status = SwapStatus::kBridgeTransferPendingBroadcasting;
  s.Amount = 1;
  s.SourceNetwork = "ETHEREUM_SEPOLIA";
  s.SourceAsset = "ETH";
  s.DestinationNetwork = "BASE_SEPOLIA";
  s.Sender = std::string(kSender);
  s.DepositAddress = "dep-wallet###" + std::string(kDepositAddr);
  s.DestRawTx = "0xf86b01";
  s.LastError = std::string(kInsufficient);
  s.LastErrorAt = FixedTime();
  return s;
}

// The driver's collaborators, also used on their own by table-driven tests.
struct RefundRig {
  RefundRig() {
    assembler_->Provider = &provider_;
    assembler_->Networks = txassembler::DefaultNetworks();
    assembler_->Tokens = [registry = tokens::DefaultRegistry()](
                             std::string_view network,
                             std::string_view asset) -> std::optional<txassembler::TokenInfo> {
      auto info = registry->Lookup(network, asset);
      if (!info) return std::nullopt;
      return txassembler::TokenInfo{.Contract = info->Contract, .Decimals = info->Decimals};
    };
  }
  RefundDriver Driver(std::shared_ptr<SwapLocks> locks = nullptr) {
    RefundSettings settings{
        .rpc_overrides = {{"ETHEREUM_SEPOLIA", node_.URL()}, {"ARBITRUM_MAINNET", node_.URL()}},
        .clock = [this] { return now_; },
        .locks = std::move(locks),
    };
    return RefundDriver(store_, signer_, bcaster_, assembler_, std::move(settings), log_.log);
  }

  std::shared_ptr<HookStore> store_ = std::make_shared<HookStore>();
  std::shared_ptr<FakeSigner> signer_ = std::make_shared<FakeSigner>();
  std::shared_ptr<FakeBroadcaster> bcaster_ = std::make_shared<FakeBroadcaster>();
  FakeProvider provider_;
  std::shared_ptr<txassembler::Assembler> assembler_ = std::make_shared<txassembler::Assembler>();
  CapturedLog log_;
  core::Time now_ = FixedTime().Add(std::chrono::seconds(90));
  core::Duration later_{0};  // how far the clock moves after the driver was made
  // The source node's eth_getBalance answer (1 coin unless changed).
  std::string balance_answer_ = R"({"jsonrpc":"2.0","id":1,"result":"0xde0b6b3a7640000"})";
  chaintest::FakeChainServer node_{
      [this](const chaintest::Request&) { return chaintest::JSONReply(balance_answer_); }};
};

class RefundDriverTest : public ::testing::Test, public RefundRig {};

TEST(ShouldRefund, OnlyLastingInsufficientFundsWithASender) {
  const core::Time t0 = FixedTime();
  const auto after = [&](int s) { return t0.Add(std::chrono::seconds(s)); };
  struct Case {
    std::string name;
    std::function<void(Swap&)> change;
    int elapsed;
    bool want;
  };
  const std::vector<Case> cases = {
      {"at the grace period", [](Swap&) {}, 90, true},
      {"one second short", [](Swap&) {}, 89, false},
      {"long after", [](Swap&) {}, 100000, true},
      {"any letter case", [](Swap& s) { s.LastError = "rpc: INSUFFICIENT FUNDS for gas"; }, 90,
       true},
      {"a timeout, however old",
       [](Swap& s) { s.LastError = "Destination RPC timed out — retrying"; }, 100000, false},
      {"no sender", [](Swap& s) { s.Sender.clear(); }, 100000, false},
      {"no deposit address", [](Swap& s) { s.DepositAddress.clear(); }, 100000, false},
      {"no failure time", [](Swap& s) { s.LastErrorAt = core::Time(); }, 100000, false},
      {"not broadcasting", [](Swap& s) { s.Status = SwapStatus::kRefunding; }, 100000, false},
      {"payout accepted by the node", [](Swap& s) { s.DestTxHash = "0xabc"; }, 100000, false},
  };
  for (const Case& c : cases) {
    Swap s = StuckSwap();
    c.change(s);
    EXPECT_EQ(shouldRefund(s, after(c.elapsed), kDefaultRefundAfter), c.want) << c.name;
  }
}

TEST(TruncRefundErr, CutsTheCauseAt120Bytes) {
  EXPECT_EQ(truncRefundErr(core::New("short")), "Refund attempt failed (retrying): short");
  const std::string long_cause(300, 'x');
  EXPECT_EQ(truncRefundErr(core::New(long_cause)),
            std::string(kRefundRetryPrefix) + std::string(120, 'x') + "…");
  EXPECT_EQ(truncRefundErr(core::New(std::string(120, 'y'))),
            std::string(kRefundRetryPrefix) + std::string(120, 'y'));
}

TEST_F(RefundDriverTest, RefundSendsTheDepositLessGasBackToTheSender) {
  const std::string id = store_->Add(StuckSwap());
  RefundDriver driver = Driver();
  driver.Tick(core::Context());

  // The balance query: one JSON-RPC POST, content type only.
  auto reqs = node_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, std::string(R"({"id":1,"jsonrpc":"2.0","method":"eth_getBalance",)") +
                              R"("params":[")" + std::string(kDepositAddr) + R"(","latest"]})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "");

  // 10^18 − 21000 × 1 gwei, signed by the deposit wallet and sent on the source network.
  const txassembler::BigInt value = txassembler::BigInt("1000000000000000000") - 21000000000000;
  auto expected = assembler_->PreSignNativeTransfer(core::Context(), "ETHEREUM_SEPOLIA",
                                                    kDepositAddr, kSender, value);
  ASSERT_TRUE(expected.has_value());
  ASSERT_EQ(signer_->calls.size(), 1u);
  EXPECT_EQ(signer_->calls[0].wallet_id, "dep-wallet");
  EXPECT_EQ(signer_->calls[0].message,
            "0x" + core::HexEncode(std::span<const uint8_t>(expected->SigHash)));
  ASSERT_EQ(bcaster_->calls.size(), 1u);
  EXPECT_EQ(bcaster_->calls[0].network, "ETHEREUM_SEPOLIA");

  Swap got = store_->MustGet(id);
  EXPECT_EQ(got.Status, SwapStatus::kRefunded);
  EXPECT_EQ(got.RefundTxHash, "0xhash");
  EXPECT_EQ(got.LastError, "");
  EXPECT_TRUE(got.LastErrorAt.IsZero());
  EXPECT_EQ(driver.Stats(), (RefundDriverStats{.Ticks = 1, .Candidates = 1, .Successes = 1}));
  EXPECT_EQ(log_.With("\"refund_value_wei\":\"" + value.str() + "\"").size(), 1u);
  auto triggered = log_.With("refund triggered");
  ASSERT_EQ(triggered.size(), 1u);
  EXPECT_NE(triggered[0].find("\"elapsed_since_last_error\":90000"), std::string::npos)
      << triggered[0];
}

TEST_F(RefundDriverTest, BalanceBelowGasHoldsTheSwapForAnOperator) {
  balance_answer_ = R"({"jsonrpc":"2.0","id":1,"result":"0x38d7ea4c68000"})";  // 0.001 coin
  provider_.gas_price = txassembler::BigInt(100000000000);                     // 100 gwei
  const std::string id = store_->Add(StuckSwap());
  RefundDriver driver = Driver();
  driver.Tick(core::Context());
  Swap got = store_->MustGet(id);
  EXPECT_EQ(got.Status, SwapStatus::kRefunding);
  EXPECT_EQ(got.LastError,
            "Refund impossible: deposit balance 1000000000000000 wei < gas cost 2100000000000000 "
            "wei");
  EXPECT_TRUE(signer_->calls.empty());
  EXPECT_EQ(driver.Stats(), (RefundDriverStats{.Ticks = 1, .Candidates = 1, .Failures = 1}));
  // Held there: no driver lists "refunding" swaps, so the next tick does nothing.
  driver.Tick(core::Context());
  EXPECT_EQ(driver.Stats().Candidates, 1u);
}

// Every other failure rolls the swap back to broadcasting with the cause behind the prefix, and
// keeps the time the failures began.
TEST_F(RefundDriverTest, FailedStepsRollBack) {
  struct Case {
    std::string name;
    std::function<void(RefundRig&, Swap&)> arrange;
    std::string cause;  // the text after the prefix (before any cut)
  };
  const std::vector<Case> cases = {
      {"node refuses the balance query",
       [](RefundRig& t, Swap&) {
         t.balance_answer_ = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"busy"}})";
       },
       "fetch balance: eth_getBalance rpc -32000: busy"},
      {"balance is not hex",
       [](RefundRig& t, Swap&) {
         t.balance_answer_ = R"({"jsonrpc":"2.0","id":1,"result":"0xzz"})";
       },
       "fetch balance: balance: invalid hex \"0xzz\""},
      {"answer without a result",
       [](RefundRig& t, Swap&) { t.balance_answer_ = R"({"jsonrpc":"2.0","id":1})"; },
       "fetch balance: decode balance: answer has no result"},
      {"gas price unavailable",
       [](RefundRig& t, Swap&) { t.provider_.gas_price = core::Fail(core::New("503")); },
       "gas price: 503"},
      {"signing fails",
       [](RefundRig& t, Swap&) { t.signer_->answer = core::Fail(core::New("mpc down")); },
       "MPC sign refund: mpc down"},
      {"unparsable signature", [](RefundRig& t, Swap&) { t.signer_->answer->Signature = "0x01"; },
       "parse refund signature: txassembler: signature must be 65 bytes (130 hex chars), got 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefundRig t;
    Swap s = StuckSwap();
    c.arrange(t, s);
    const std::string id = t.store_->Add(s);
    RefundDriver driver = t.Driver();
    driver.Tick(core::Context());
    Swap got = t.store_->MustGet(id);
    EXPECT_EQ(got.Status, SwapStatus::kBridgeTransferPendingBroadcasting);
    EXPECT_EQ(got.LastError, truncRefundErr(core::New(c.cause)));
    EXPECT_EQ(got.LastErrorAt.UnixNano(), FixedTime().UnixNano());
    EXPECT_EQ(driver.Stats(), (RefundDriverStats{.Ticks = 1, .Candidates = 1, .Failures = 1}));
    EXPECT_EQ(t.log_.With("refund failed — rolling back to broadcasting").size(), 1u);
    // The payout the claim took is back for the broadcast driver.
    EXPECT_EQ(got.DestRawTx, s.DestRawTx);
    EXPECT_EQ(got.Signature, s.Signature);
  }
}

// A refund is a native transfer of the deposit: only the native coin of an EVM network the
// assembler knows is sent back; anything else stays for an operator, untouched.
TEST_F(RefundDriverTest, OnlyNativeDepositsOnKnownEVMNetworksAreRefunded) {
  struct Case {
    std::string name;
    std::function<void(Swap&)> change;
  };
  const std::vector<Case> cases = {
      {"network unknown to the assembler", [](Swap& s) { s.SourceNetwork = "ARBITRUM_MAINNET"; }},
      {"token deposit", [](Swap& s) { s.SourceAsset = "USDC"; }},
      {"asset unknown on the network", [](Swap& s) { s.SourceAsset = "DOGE"; }},
      {"no asset", [](Swap& s) { s.SourceAsset.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefundRig t;
    Swap s = StuckSwap();
    c.change(s);
    const std::string id = t.store_->Add(s);
    RefundDriver driver = t.Driver();
    driver.Tick(core::Context());
    Swap got = t.store_->MustGet(id);
    EXPECT_EQ(got.Status, SwapStatus::kBridgeTransferPendingBroadcasting);
    EXPECT_EQ(got.DestRawTx, s.DestRawTx);
    EXPECT_TRUE(t.signer_->calls.empty());
    EXPECT_EQ(driver.Stats(), (RefundDriverStats{.Ticks = 1}));
  }
}

// While refunding, the record holds no payout anyone could still send; "refunded" is set only
// on a swap still refunding; the refund's value and transaction share one gas price.
TEST_F(RefundDriverTest, ClaimTakesThePayoutAndOnlyARefundingSwapBecomesRefunded) {
  {
    RefundRig t;
    Swap s = StuckSwap();
    s.Signature = "0xsig";
    const std::string id = t.store_->Add(s);
    // The network's configured gas price differs from the node's: the node's (1 gwei) is used
    // for the value and for the transaction alike.
    t.assembler_->Networks["ETHEREUM_SEPOLIA"].DefaultGasPriceWei = txassembler::BigInt(7000000000);
    Swap during;
    t.signer_->on_call = [&] { during = t.store_->MustGet(id); };
    RefundDriver driver = t.Driver();
    driver.Tick(core::Context());
    EXPECT_EQ(during.Status, SwapStatus::kRefunding);
    EXPECT_EQ(during.DestRawTx, "");
    EXPECT_EQ(during.Signature, "");
    const txassembler::BigInt value = txassembler::BigInt("1000000000000000000") - 21000000000000;
    auto expected =
        t.assembler_->PreSignNativeTransfer(core::Context(), "ETHEREUM_SEPOLIA", kDepositAddr,
                                            kSender, value, txassembler::BigInt(1000000000));
    ASSERT_TRUE(expected.has_value());
    ASSERT_EQ(t.signer_->calls.size(), 1u);
    EXPECT_EQ(t.signer_->calls[0].message,
              "0x" + core::HexEncode(std::span<const uint8_t>(expected->SigHash)));
    Swap got = t.store_->MustGet(id);
    EXPECT_EQ(got.Status, SwapStatus::kRefunded);
    EXPECT_EQ(got.DestRawTx, "");
  }
  {
    // An operator moves the swap while the refund is being sent: its status stays, and the
    // refund's hash is logged at error level.
    RefundRig t;
    const std::string id = t.store_->Add(StuckSwap());
    t.bcaster_->on_call = [&] { t.store_->SetStatus(id, SwapStatus::kBridgeTransferPending); };
    RefundDriver driver = t.Driver();
    driver.Tick(core::Context());
    Swap got = t.store_->MustGet(id);
    EXPECT_EQ(got.Status, SwapStatus::kBridgeTransferPending);
    EXPECT_EQ(got.RefundTxHash, "");
    auto lines = t.log_.With("refund sent but swap left refunding status");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"level\":\"error\""), std::string::npos) << lines[0];
    ASSERT_TRUE(t.bcaster_->answer.has_value());
    EXPECT_NE(lines[0].find(t.bcaster_->answer->TxHash), std::string::npos) << lines[0];
    EXPECT_EQ(t.log_.With("refund completed").size(), 0u);
  }
}

TEST_F(RefundDriverTest, BalanceQueryHTTPErrorsAndEndpoints) {
  balance_answer_ = std::string(300, 'b');
  chaintest::FakeChainServer failing(
      [](const chaintest::Request&) { return chaintest::JSONReply(std::string(300, 'b'), 500); });
  BalanceQuery q(std::make_shared<httpc::Client>(), {{"ETHEREUM_SEPOLIA", failing.URL()}},
                 {{"BASE_SEPOLIA", ""}});
  auto got = q.Fetch(core::Context(), "ETHEREUM_SEPOLIA", kDepositAddr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "eth_getBalance HTTP 500: " + std::string(200, 'b') + "…");
  got = q.Fetch(core::Context(), "BASE_SEPOLIA", kDepositAddr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "no RPC URL configured for network BASE_SEPOLIA");

  // "0x" and "0X" are stripped once each; an empty remainder is zero.
  for (auto [result, want] : std::vector<std::pair<std::string, std::string>>{
           {"0x", "0"}, {"0x0X1f", "31"}, {"", "0"}, {"ff", "255"}}) {
    chaintest::FakeChainServer node([result](const chaintest::Request&) {
      return chaintest::JSONReply(R"({"result":")" + result + R"("})");
    });
    BalanceQuery ok(std::make_shared<httpc::Client>(), {{"ETHEREUM_SEPOLIA", node.URL()}}, {});
    auto v = ok.Fetch(core::Context(), "ETHEREUM_SEPOLIA", kDepositAddr);
    ASSERT_TRUE(v.has_value()) << result << ": " << v.error().Message();
    EXPECT_EQ(v->str(), want) << result;
  }
}

TEST_F(RefundDriverTest, ClaimRechecksTheStoredSwap) {
  // Between the list and the claim the broadcast driver's next failure was a timeout: that
  // broadcast may have landed, so the swap is no longer refunded.
  const std::string id = store_->Add(StuckSwap());
  store_->before_patch = [&](const std::string& pid) {
    store_->before_patch = nullptr;
    (void)store_->inner().Patch(core::Context(), pid, [](Swap& s) {
      s.LastError = "Destination RPC timed out — retrying";
    });
  };
  RefundDriver driver = Driver();
  driver.Tick(core::Context());
  EXPECT_EQ(store_->MustGet(id).Status, SwapStatus::kBridgeTransferPendingBroadcasting);
  EXPECT_TRUE(node_.requests().empty());
  EXPECT_EQ(driver.Stats(), (RefundDriverStats{.Ticks = 1, .Candidates = 1}));
}

// The broadcast and refund drivers on one swap: whichever comes first, the deposit is either paid
// out or refunded, never both.
TEST_F(RefundDriverTest, BroadcastAndRefundNeverBothSend) {
  auto locks = std::make_shared<SwapLocks>();
  auto dest = std::make_shared<FakeBroadcaster>();
  BroadcastDriver payouts(
      store_, dest, core::Duration(0), log_.log, kPerBroadcastTimeout, [this] { return now_; },
      locks);
  RefundDriver refunds = Driver(locks);

  {
    // The refund claims the swap after the broadcast driver listed it: the payout is not sent.
    const std::string id = store_->Add(StuckSwap());
    store_->after_list = [&] {
      store_->after_list = nullptr;
      refunds.Tick(core::Context());
    };
    payouts.Tick(core::Context());
    EXPECT_TRUE(dest->calls.empty());
    Swap got = store_->MustGet(id);
    EXPECT_EQ(got.Status, SwapStatus::kRefunded);
    EXPECT_EQ(got.DestTxHash, "");
    EXPECT_EQ(bcaster_->calls.size(), 1u);  // the refund, on the source network
  }
  {
    // The payout is in flight when the refund driver wants the swap: the claim waits for it and
    // then finds the swap completed.
    bcaster_->calls.clear();
    const std::string id = store_->Add(StuckSwap());
    std::thread refund_tick;
    dest->on_call = [&] {
      refund_tick = std::thread([&] { refunds.Tick(core::Context()); });
      while (locks->Waiters() == 0) std::this_thread::yield();
    };
    payouts.Tick(core::Context());
    refund_tick.join();
    Swap got = store_->MustGet(id);
    EXPECT_EQ(got.Status, SwapStatus::kCompleted);
    EXPECT_EQ(got.DestTxHash, "0xhash");
    EXPECT_EQ(got.RefundTxHash, "");
    EXPECT_TRUE(bcaster_->calls.empty());
  }
}

// A swap found "refunding" with its refund recorded (a process that died after recording it) is
// followed by that transaction on the source chain, never signed again.
TEST(RefundDriverRecovery, RecordedRefundIsFollowedByItsReceipt) {
  const std::string raw = "0xf86b02";
  const std::string own = *rawTxHash(raw);
  struct Case {
    std::string name;
    std::function<void(FakeBroadcaster&)> chain;
    SwapStatus want_status;
    size_t want_broadcasts;
    std::string want_error;  // the start of "last_error"
  };
  const std::vector<Case> cases = {
      {"mined", [&](FakeBroadcaster& b) { b.receipts[own] = {.Success = true, .BlockNumber = 7}; },
       SwapStatus::kRefunded, 0, ""},
      {"reverted",
       [&](FakeBroadcaster& b) { b.receipts[own] = {.Success = false, .BlockNumber = 7}; },
       SwapStatus::kRefunding, 0, "Refund reverted on the source chain"},
      {"pending in the node's pool", [&](FakeBroadcaster& b) { b.pool.insert(own); },
       SwapStatus::kRefunding, 0, ""},
      {"unknown to the node: sent again", [](FakeBroadcaster&) {}, SwapStatus::kRefunded, 1, ""},
      {"unknown, and its nonce used by another transaction",
       [](FakeBroadcaster& b) { b.answer = core::Fail(core::New("rpc -32000: nonce too low")); },
       SwapStatus::kRefunding, 1, "Refund nonce already used by another transaction"},
      {"unknown, and the node unreachable",
       [](FakeBroadcaster& b) { b.answer = core::Fail(core::New("HTTP 503")); },
       SwapStatus::kRefunding, 1, std::string(kRefundResendPrefix)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefundRig t;
    Swap s = StuckSwap();
    s.Status = SwapStatus::kRefunding;
    s.DestRawTx.clear();
    s.ClaimedAt = t.now_.Add(-std::chrono::seconds(5));
    s.RefundRawTx = raw;
    s.RefundNonce = 4;
    s.LastError.clear();
    const std::string id = t.store_->Add(s);
    c.chain(*t.bcaster_);
    RefundDriver driver = t.Driver();
    driver.Tick(core::Context());
    const Swap got = t.store_->MustGet(id);
    EXPECT_EQ(got.Status, c.want_status);
    ASSERT_EQ(t.bcaster_->calls.size(), c.want_broadcasts);
    if (c.want_broadcasts > 0) {
      EXPECT_EQ(t.bcaster_->calls[0].raw, raw);
    }
    EXPECT_TRUE(t.signer_->calls.empty());
    EXPECT_TRUE(t.provider_.nonce_addresses.empty());  // nothing new was built
    EXPECT_TRUE(t.node_.requests().empty());           // nor the balance read again
    EXPECT_EQ(got.RefundRawTx, raw);
    EXPECT_EQ(got.RefundNonce, 4u);
    if (c.want_status == SwapStatus::kRefunded) {
      EXPECT_EQ(got.RefundTxHash, own);
      EXPECT_FALSE(got.ClaimedAt.has_value());
    }
    EXPECT_TRUE(got.LastError.starts_with(c.want_error)) << got.LastError;
    EXPECT_EQ(got.LastError.empty(), c.want_error.empty()) << got.LastError;
  }
}

// A refund whose sending fails after it was recorded is not rolled back (the node may have taken
// it): it stays "refunding", and the next tick sends the very same transaction.
TEST_F(RefundDriverTest, FailedSendOfARecordedRefundSendsTheSameRefundAgain) {
  const std::string id = store_->Add(StuckSwap());
  bcaster_->answer = core::Fail(core::New("context deadline exceeded"));
  bcaster_->mine_on_accept = false;
  RefundDriver driver = Driver();
  driver.Tick(core::Context());
  Swap got = store_->MustGet(id);
  EXPECT_EQ(got.Status, SwapStatus::kRefunding);
  ASSERT_FALSE(got.RefundRawTx.empty());
  EXPECT_EQ(got.RefundNonce, 3u);  // the deposit address's pending nonce
  EXPECT_EQ(got.LastError, std::string(kRefundResendPrefix) + "context deadline exceeded");
  EXPECT_EQ(got.DestRawTx, "");  // the payout stays withdrawn
  ASSERT_EQ(bcaster_->calls.size(), 1u);
  EXPECT_EQ(bcaster_->calls[0].raw, got.RefundRawTx);

  bcaster_->answer = broadcast::BroadcastResult{*rawTxHash(got.RefundRawTx)};
  driver.Tick(core::Context());
  got = store_->MustGet(id);
  EXPECT_EQ(got.Status, SwapStatus::kRefunded);
  EXPECT_EQ(got.RefundTxHash, *rawTxHash(got.RefundRawTx));
  ASSERT_EQ(bcaster_->calls.size(), 2u);
  EXPECT_EQ(bcaster_->calls[1].raw, bcaster_->calls[0].raw);
  EXPECT_EQ(signer_->calls.size(), 1u);  // signed once
}

// A swap found "refunding" without a recorded refund: nothing was sent. An abandoned claim is
// taken again and refunded; one still live, or one waiting for an operator, is left alone; one
// whose payout nonce the destination chain has used (the payout may have been sent before the
// claim) is held for an operator instead of refunded.
TEST(RefundDriverRecovery, UnrecordedRefundOfAnAbandonedClaimIsClaimedAgain) {
  struct Case {
    std::string name;
    std::function<void(RefundRig&, Swap&)> arrange;
    SwapStatus want_status;
    size_t want_signs;
    std::string want_error;  // the start of "last_error"
  };
  const std::string refund_impossible =
      std::string(kRefundImpossiblePrefix) + "deposit balance 1 wei < gas cost 2 wei";
  const std::vector<Case> cases = {
      {"claimed by an earlier process",
       [](RefundRig& t, Swap& s) { s.ClaimedAt = t.now_.Add(-std::chrono::seconds(1)); },
       SwapStatus::kRefunded, 1, ""},
      {"claim older than the timeout",
       [](RefundRig& t, Swap& s) {
         s.ClaimedAt = t.now_;
         t.later_ = std::chrono::minutes(10);
       },
       SwapStatus::kRefunded, 1, ""},
      {"live claim", [](RefundRig& t, Swap& s) { s.ClaimedAt = t.now_; }, SwapStatus::kRefunding, 0,
       std::string(kInsufficient)},
      {"waiting for an operator",
       [&](RefundRig& t, Swap& s) {
         s.ClaimedAt = t.now_.Add(-std::chrono::seconds(1));
         s.LastError = refund_impossible;
       },
       SwapStatus::kRefunding, 0, refund_impossible},
      {"payout nonce used on the destination chain",
       [](RefundRig& t, Swap& s) {
         s.ClaimedAt = t.now_.Add(-std::chrono::seconds(1));
         s.DestNonce = 2;  // the node's pending nonce is 3
       },
       SwapStatus::kRefunding, 0, std::string(kRefundHeldPrefix)},
      {"refund fails: the payout is signed again with its nonce",
       [](RefundRig& t, Swap& s) {
         s.ClaimedAt = t.now_.Add(-std::chrono::seconds(1));
         s.DestNonce = 3;
         t.signer_->answer = core::Fail(core::New("mpc down"));
       },
       SwapStatus::kBridgeTransferPending, 1, std::string(kRefundRetryPrefix)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefundRig t;
    Swap s = StuckSwap();
    s.Status = SwapStatus::kRefunding;
    s.DestRawTx.clear();  // the first claim took it
    c.arrange(t, s);
    const std::string id = t.store_->Add(s);
    RefundDriver driver = t.Driver();
    t.now_ = t.now_.Add(t.later_);
    driver.Tick(core::Context());
    const Swap got = t.store_->MustGet(id);
    EXPECT_EQ(got.Status, c.want_status);
    EXPECT_EQ(t.signer_->calls.size(), c.want_signs);
    EXPECT_TRUE(got.LastError.starts_with(c.want_error)) << got.LastError;
    EXPECT_EQ(got.LastError.empty(), c.want_error.empty()) << got.LastError;
    if (c.want_status == SwapStatus::kRefunded) {
      EXPECT_EQ(t.bcaster_->calls.size(), 1u);
      EXPECT_EQ(t.log_.With("abandoned refund claim → refunding again").size(), 1u);
    } else {
      EXPECT_TRUE(t.bcaster_->calls.empty());
    }
    if (c.want_status == SwapStatus::kBridgeTransferPending) {
      EXPECT_EQ(got.DestNonce, s.DestNonce);
      EXPECT_FALSE(got.ClaimedAt.has_value());
    }
  }
}

// Before the claim the payout is looked up on the destination chain: one the chain has (a
// process died after the node answered, before storing it) or whose nonce is used is never
// refunded as well.
TEST(RefundDriverRecovery, PayoutTheChainHasIsNeverRefunded) {
  const std::string payout_hash = *rawTxHash(StuckSwap().DestRawTx);
  struct Case {
    std::string name;
    std::function<void(RefundRig&, Swap&)> arrange;
  };
  const std::vector<Case> cases = {
      {"payout mined",
       [&](RefundRig& t, Swap&) { t.bcaster_->receipts[payout_hash] = {.Success = true}; }},
      {"payout in the node's pool",
       [&](RefundRig& t, Swap&) { t.bcaster_->pool.insert(payout_hash); }},
      {"payout lookup fails",
       [](RefundRig& t, Swap&) { t.bcaster_->receipt_error = core::New("HTTP 503"); }},
      {"payout nonce used", [](RefundRig&, Swap& s) { s.DestNonce = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefundRig t;
    Swap s = StuckSwap();
    c.arrange(t, s);
    const std::string id = t.store_->Add(s);
    RefundDriver driver = t.Driver();
    driver.Tick(core::Context());
    const Swap got = t.store_->MustGet(id);
    EXPECT_EQ(got.Status, SwapStatus::kBridgeTransferPendingBroadcasting);
    EXPECT_EQ(got.DestRawTx, s.DestRawTx);
    EXPECT_TRUE(t.signer_->calls.empty());
    EXPECT_TRUE(t.bcaster_->calls.empty());
    EXPECT_EQ(t.log_.With("refund skipped: payout may land").size(), 1u);
  }
}

}  // namespace
}  // namespace bridge

namespace bridge {
namespace {

// On a shared store a swap whose payout another replica is sending (its broadcast lease is
// live) is not refunded; once the lease has run out (its process died mid-send) it is, if the
// payout cannot land.
TEST(RefundDriverReplicas, LiveBroadcastLeaseOfAnyReplicaKeepsTheRefundOff) {
  struct Case {
    std::string name;
    std::string by;
    core::Duration age;
    SwapStatus want;
  };
  const std::vector<Case> cases = {
      {"another replica, live", "replica-b", std::chrono::seconds(5),
       SwapStatus::kBridgeTransferPendingBroadcasting},
      {"another replica, ran out", "replica-b", kDefaultBroadcastLease, SwapStatus::kRefunded},
      {"this replica, live (a send of this process that left it)", "replica-a", core::Duration(0),
       SwapStatus::kBridgeTransferPendingBroadcasting},
      {"this replica, before this process started (its earlier life)", "replica-a",
       std::chrono::seconds(5), SwapStatus::kRefunded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefundRig t;
    t.store_->shared = true;
    Swap s = StuckSwap();
    s.ClaimedAt = t.now_.Add(-c.age);
    s.ClaimedBy = c.by;
    const std::string id = t.store_->Add(s);
    RefundDriver driver = t.Driver();
    driver.SetReplicaID("replica-a");
    driver.Tick(core::Context());
    Swap got = t.store_->MustGet(id);
    EXPECT_EQ(got.Status, c.want);
    if (c.want == SwapStatus::kRefunded) {
      EXPECT_FALSE(got.ClaimedAt.has_value());
      EXPECT_EQ(got.ClaimedBy, "");
    } else {
      EXPECT_EQ(got.ClaimedBy, c.by);
      EXPECT_EQ(t.bcaster_->calls.size(), 0u);
    }
  }
}

}  // namespace
}  // namespace bridge
