#include "service/drivers/broadcast_driver.h"

#include <gtest/gtest.h>

#include <atomic>

#include "service/drivers/driver_testing.h"

namespace bridge {
namespace {

using testing::CapturedLog;
using testing::FakeBroadcaster;
using testing::FixedTime;
using testing::HookStore;

Swap BroadcastingSwap() {
  Swap s;
  s.Status = SwapStatus::kBridgeTransferPendingBroadcasting;
  s.Amount = 1;
  s.SourceNetwork = "ETHEREUM_SEPOLIA";
  s.DestinationNetwork = "BASE_SEPOLIA";
  s.DestRawTx = "0xf86b01";
  return s;
}

class BroadcastDriverTest : public ::testing::Test {
 protected:
  std::shared_ptr<HookStore> store_ = std::make_shared<HookStore>();
  std::shared_ptr<FakeBroadcaster> bcaster_ = std::make_shared<FakeBroadcaster>();
  CapturedLog log_;
  core::Time now_ = FixedTime();
  BroadcastDriver driver_{store_,   bcaster_,          core::Duration(0),
                          log_.log, core::Duration(0), [this] { return now_; }};
};

TEST_F(BroadcastDriverTest, AcceptedTransactionCompletesTheSwap) {
  Swap s = BroadcastingSwap();
  s.LastError = "Destination RPC timed out — retrying";
  s.LastErrorAt = FixedTime();
  const std::string id = store_->Add(s);

  const auto before = core::Context::Clock::now();
  driver_.Tick(core::Context());
  ASSERT_EQ(bcaster_->calls.size(), 1u);
  EXPECT_EQ(bcaster_->calls[0].network, "BASE_SEPOLIA");
  EXPECT_EQ(bcaster_->calls[0].raw, "0xf86b01");
  ASSERT_TRUE(bcaster_->deadline.has_value());
  EXPECT_LE(*bcaster_->deadline - before, std::chrono::seconds(16));
  EXPECT_GT(*bcaster_->deadline - before, std::chrono::seconds(14));

  Swap got = store_->MustGet(id);
  EXPECT_EQ(got.Status, SwapStatus::kCompleted);
  EXPECT_EQ(got.DestTxHash, "0xhash");
  EXPECT_EQ(got.LastError, "");
  EXPECT_TRUE(got.LastErrorAt.IsZero());
  EXPECT_EQ(driver_.Stats(), (BroadcastDriverStats{.Ticks = 1, .Attempts = 1, .Successes = 1}));
  auto lines = log_.With("broadcast confirmed → swap completed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"info\",\"swap_id\":\"" + id +
                          "\",\"network\":\"BASE_SEPOLIA\",\"tx_hash\":\"0xhash\""),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(log_.With("\"broadcasting\":1").size(), 1u);
}

// Sent side by side, yet one sender's new payouts go out one after another in nonce order; a
// payout the node already accepted, or one of another sender, is not held up by them.
TEST_F(BroadcastDriverTest, OneSendersPayoutsGoOutInNonceOrder) {
  auto add = [&](std::string release, std::optional<uint64_t> nonce, std::string raw,
                 std::string tx_hash = "") {
    Swap s = BroadcastingSwap();
    s.ReleaseWalletID = "rel-wallet";
    s.ReleaseAddress = std::move(release);
    s.DestNonce = nonce;
    s.DestRawTx = std::move(raw);
    s.DestTxHash = std::move(tx_hash);
    store_->Add(s);
  };
  const std::string sender = "0x00000000000000000000000000000000000000ee";
  // Created in the reverse of nonce order (and listed newest first); one in upper case.
  for (uint64_t n : {9, 8, 7, 6, 5})
    add(n == 7 ? "0x00000000000000000000000000000000000000EE" : sender, n,
        "0xsender-" + std::to_string(n));
  add("0x00000000000000000000000000000000000000e2", 5, "0xother-5");
  add(sender, 4, "0xaccepted-4", "0xhash4");
  add(sender, std::nullopt, "0xinjected");

  // The first sends of the two senders and the two payouts outside any lane meet: they go out
  // at once (a lane's second send cannot start before its first has ended).
  std::atomic<int> calls{0};
  testing::Rendezvous together(4);
  bcaster_->on_call = [&] {
    if (calls.fetch_add(1) < 4) together.Arrive();
  };
  driver_.SetConcurrency(8);
  driver_.Tick(core::Context());
  EXPECT_FALSE(together.broken());
  std::vector<std::string> lane;
  for (const auto& c : bcaster_->calls) {
    if (c.raw.starts_with("0xsender-")) lane.push_back(c.raw);
  }
  EXPECT_EQ(lane, (std::vector<std::string>{"0xsender-5", "0xsender-6", "0xsender-7", "0xsender-8",
                                            "0xsender-9"}));
  EXPECT_EQ(bcaster_->calls.size(), 8u);
}

TEST_F(BroadcastDriverTest, SwapWithoutRawTxIsSkipped) {
  Swap s = BroadcastingSwap();
  s.DestRawTx.clear();
  const std::string id = store_->Add(s);
  driver_.Tick(core::Context());
  EXPECT_TRUE(bcaster_->calls.empty());
  EXPECT_EQ(driver_.Stats(), (BroadcastDriverStats{.Ticks = 1, .SkippedNoRawTx = 1}));
  EXPECT_EQ(store_->patches, 0);
  auto lines = log_.With("broadcast driver: skipping — DestRawTx empty (tx assembler pending)");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find("\"level\":\"debug\",\"swap_id\":\"" + id + "\",\"network\":\"BASE_SEPOLIA\""),
      std::string::npos);
}

TEST_F(BroadcastDriverTest, FailuresKeepTheFirstFailureTimeInUTC) {
  const std::string id = store_->Add(BroadcastingSwap());
  bcaster_->answer = core::Fail(core::New(
      "broadcast: eth_sendRawTransaction rpc -32000: INSUFFICIENT Funds for gas * price + value"));

  driver_.Tick(core::Context());
  Swap got = store_->MustGet(id);
  EXPECT_EQ(got.Status, SwapStatus::kBridgeTransferPendingBroadcasting);
  EXPECT_EQ(got.LastError,
            "Insufficient funds in release address — fund the MPC address with destination-chain "
            "gas tokens");
  EXPECT_TRUE(got.LastErrorAt.Equal(FixedTime()));
  EXPECT_EQ(got.LastErrorAt.OffsetSeconds(), 0);  // stored in UTC
  EXPECT_EQ(got.LastErrorAt.FormatRFC3339Nano(), "2026-03-04T03:06:07.5Z");
  auto lines = log_.With("broadcast failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"warn\",\"swap_id\":\"" + id +
                          "\",\"network\":\"BASE_SEPOLIA\",\"err\":\"broadcast: "),
            std::string::npos)
      << lines[0];

  // A later failure rewrites the summary but keeps the time the run of failures began.
  now_ = FixedTime().Add(std::chrono::seconds(30));
  bcaster_->answer = core::Fail(core::New("broadcast: eth_sendRawTransaction HTTP 503: busy"));
  driver_.Tick(core::Context());
  got = store_->MustGet(id);
  EXPECT_EQ(got.LastError, "Destination RPC unreachable (gateway error) — retrying");
  EXPECT_TRUE(got.LastErrorAt.Equal(FixedTime()));
  EXPECT_EQ(driver_.Stats(), (BroadcastDriverStats{.Ticks = 2, .Attempts = 2, .Failures = 2}));

  // The same raw transaction goes out again each time.
  ASSERT_EQ(bcaster_->calls.size(), 2u);
  EXPECT_EQ(bcaster_->calls[1].raw, "0xf86b01");
}

TEST(HumanizeBroadcastErrTest, SummariesAndCuts) {
  const std::string s100(100, 'x');
  const std::string s160(160, 'y');
  const std::string s200(200, 'z');
  // 159 ASCII bytes then a 3-byte character straddling the 160-byte cut.
  const std::string straddle = std::string(159, 'a') + "€" + std::string(40, 'b');
  struct Case {
    std::string text, want;
  } cases[] = {
      {"rpc -32000: Insufficient FUNDS for gas",
       "Insufficient funds in release address — fund the MPC address with destination-chain gas "
       "tokens"},
      {"rpc -32000: nonce too low",
       "Nonce stale — release address already has a tx with this nonce; bridge will catch up"},
      {"rpc -32000: invalid sender",
       "Destination chain rejected the signature (invalid sender) — possible MPC pubkey mismatch"},
      {"broadcast: eth_sendRawTransaction HTTP 502: bad gateway",
       "Destination RPC unreachable (gateway error) — retrying"},
      {"broadcast: eth_sendRawTransaction HTTP 503: <html>",
       "Destination RPC unreachable (gateway error) — retrying"},
      {"HTTP 504", "Destination RPC unreachable (gateway error) — retrying"},
      {"context deadline exceeded", "Destination RPC timed out — retrying"},
      {"dial: i/o Timeout", "Destination RPC timed out — retrying"},
      // First match wins.
      {"timeout while reporting insufficient funds",
       "Insufficient funds in release address — fund the MPC address with destination-chain gas "
       "tokens"},
      {"HTTP 500: Internal Error", "HTTP 500: Internal Error"},
      {s100, s100},
      {s160, s160},
      {s200, std::string(160, 'z') + "…"},
      {straddle, std::string(159, 'a') + "…"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(humanizeBroadcastErr(core::New(c.text)), c.want) << c.text;
  }
}

TEST_F(BroadcastDriverTest, AcceptanceAfterRefundClaimLeavesTheSwapRefunding) {
  const std::string id = store_->Add(BroadcastingSwap());
  // The refund driver claims the swap while the broadcast is in flight.
  bcaster_->on_call = [&] { store_->SetStatus(id, SwapStatus::kRefunding); };
  driver_.Tick(core::Context());

  Swap got = store_->MustGet(id);
  EXPECT_EQ(got.Status, SwapStatus::kRefunding);
  EXPECT_EQ(got.DestTxHash, "");
  EXPECT_EQ(driver_.Stats().Successes, 0u);
  // Only the lookup before the first send: the accepted payout is not followed.
  EXPECT_EQ(bcaster_->receipt_lookups.size(), 1u);
  EXPECT_TRUE(log_.With("broadcast confirmed → swap completed").empty());
  auto warn = log_.With("broadcast accepted but swap left broadcasting status");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("\"status\":\"refunding\",\"tx_hash\":\"0xhash\""), std::string::npos);
}

TEST_F(BroadcastDriverTest, FailureAfterSwapLeftTheStatusKeepsItsError) {
  const std::string id = store_->Add(BroadcastingSwap());
  bcaster_->answer = core::Fail(core::New("rpc -32000: insufficient funds"));
  bcaster_->on_call = [&] {
    (void)store_->inner().Patch(core::Context(), id, [](Swap& s) {
      s.Status = SwapStatus::kRefunding;
      s.LastError = "Refund impossible: deposit balance 1 wei < gas cost 2 wei";
    });
  };
  driver_.Tick(core::Context());
  Swap got = store_->MustGet(id);
  EXPECT_EQ(got.Status, SwapStatus::kRefunding);
  EXPECT_EQ(got.LastError, "Refund impossible: deposit balance 1 wei < gas cost 2 wei");
  EXPECT_TRUE(got.LastErrorAt.IsZero());
  EXPECT_EQ(driver_.Stats().Failures, 1u);
}

TEST_F(BroadcastDriverTest, StoreFailures) {
  store_->Add(BroadcastingSwap());
  store_->patch_error = core::New("swap_store: write failed");

  // Failing to persist the accepted hash counts as a failure, not a success.
  driver_.Tick(core::Context());
  EXPECT_EQ(driver_.Stats(), (BroadcastDriverStats{.Ticks = 1, .Attempts = 1, .Failures = 1}));
  auto lines = log_.With("persist DestTxHash");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"warn\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"err\":\"swap_store: write failed\""), std::string::npos);

  // A failing failure-patch is ignored.
  bcaster_->answer = core::Fail(core::New("boom"));
  driver_.Tick(core::Context());
  EXPECT_EQ(driver_.Stats().Failures, 2u);
  EXPECT_EQ(log_.With("broadcast failed").size(), 1u);
}

TEST_F(BroadcastDriverTest, RunLogsDefaultsAndFinalCounters) {
  store_->on_list = [] { return core::New("swap_store: closed"); };
  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  EXPECT_TRUE(driver_.Run(ctx).Is(core::Canceled));
  auto started = log_.With("broadcast driver started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].find("\"interval\":5000,\"per_broadcast_timeout\":15000"), std::string::npos)
      << started[0];
  EXPECT_EQ(log_.With("broadcast driver: list broadcasting swaps").size(), 1u);
  auto stopped = log_.With("broadcast driver stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_NE(stopped[0].find("\"reason\":\"context canceled\",\"stats\":{\"ticks\":1,\"attempts\":0,"
                            "\"successes\":0,\"failures\":0,\"skipped_no_raw_tx\":0,"
                            "\"list_errors\":1}"),
            std::string::npos)
      << stopped[0];
  EXPECT_EQ(driver_.shape().running_key, "broadcast_driver");
  EXPECT_EQ(driver_.shape().stats_key, "broadcast_stats");
}

TEST(RawTxHashTest, KeccakOfTheRawBytes) {
  // Keccak-256("abc") as Ethereum computes it.
  const std::string want = "0x4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45";
  EXPECT_EQ(rawTxHash("0x616263"), want);
  EXPECT_EQ(rawTxHash("0X616263"), want);
  EXPECT_EQ(rawTxHash("616263"), want);
  EXPECT_EQ(rawTxHash("0x"), std::nullopt);
  EXPECT_EQ(rawTxHash("0x6162zz"), std::nullopt);
  EXPECT_EQ(rawTxHash("0x616"), std::nullopt);
}

// One tick over a payout in each situation the chain can be in: what the node answers to the
// broadcast (or nothing was sent: the payout was accepted before), which receipt its own hash
// has, whether the node's pool knows it, and the confirmations asked for.
TEST(BroadcastDriverReceipts, EachAnswerOfTheChain) {
  const std::string raw = "0xf86b01";
  const std::string own = *rawTxHash(raw);
  const std::string nonce_low = "broadcast: eth_sendRawTransaction rpc -32000: nonce too low";
  const std::string known = "broadcast: eth_sendRawTransaction rpc -32000: already known";
  using broadcast::Receipt;
  struct Case {
    std::string name;
    bool accepted_before = false;    // "dest_tx_hash" already holds the own hash
    std::string refusal;             // the broadcast's error text; empty: accepted
    std::optional<Receipt> receipt;  // of the own hash (before any broadcast)
    bool in_pool = false;            // the node knows the own hash without a receipt
    bool mines = false;              // a broadcast the node accepts is mined at once
    uint64_t confirmations = 1;
    SwapStatus want_status = SwapStatus::kBridgeTransferPendingBroadcasting;
    bool want_hash = true;  // "dest_tx_hash" is the own hash afterwards
    std::string want_error;
    size_t want_broadcasts = 0;
  };
  const Case cases[] = {
      {.name = "accepted, not yet visible", .want_broadcasts = 1},
      {.name = "accepted, mined at once",
       .mines = true,
       .want_status = SwapStatus::kCompleted,
       .want_broadcasts = 1},
      {.name = "pending in the pool", .accepted_before = true, .in_pool = true},
      {.name = "success below the confirmations",
       .accepted_before = true,
       .receipt = Receipt{.Success = true, .BlockNumber = 99},
       .confirmations = 3},
      {.name = "success at the confirmations",
       .accepted_before = true,
       .receipt = Receipt{.Success = true, .BlockNumber = 98},
       .confirmations = 3,
       .want_status = SwapStatus::kCompleted},
      {.name = "success in the head block, one confirmation",
       .accepted_before = true,
       .receipt = Receipt{.Success = true, .BlockNumber = 100},
       .want_status = SwapStatus::kCompleted},
      {.name = "reverted",
       .accepted_before = true,
       .receipt = Receipt{.Success = false, .BlockNumber = 90},
       .confirmations = 3,
       .want_error = revertedText(own)},
      {.name = "dropped: the same raw transaction again",
       .accepted_before = true,
       .mines = true,
       .want_status = SwapStatus::kCompleted,
       .want_broadcasts = 1},
      {.name = "dropped, sent again, already known",
       .accepted_before = true,
       .refusal = known,
       .want_broadcasts = 1},
      {.name = "nonce too low, own receipt present",
       .refusal = nonce_low,
       .receipt = Receipt{.Success = true, .BlockNumber = 7},
       .want_status = SwapStatus::kCompleted,
       .want_broadcasts = 1},
      {.name = "nonce too low, own receipt reverted",
       .refusal = nonce_low,
       .receipt = Receipt{.Success = false, .BlockNumber = 7},
       .want_error = revertedText(own),
       .want_broadcasts = 1},
      {.name = "the local node's wrong-nonce words, own receipt present",
       .refusal = "broadcast: eth_sendRawTransaction rpc -32000: the tx doesn't have the correct "
                  "nonce. account has nonce of: 2 tx has nonce of: 1",
       .receipt = Receipt{.Success = true, .BlockNumber = 7},
       .want_status = SwapStatus::kCompleted,
       .want_broadcasts = 1},
      {.name = "nonce too low, own receipt absent",
       .refusal = nonce_low,
       .want_hash = false,
       .want_error = nonceTakenText(own),
       .want_broadcasts = 1},
      {.name = "already known, in the pool",
       .refusal = known,
       .in_pool = true,
       .want_broadcasts = 1},
      {.name = "already known, mined",
       .refusal = known,
       .receipt = Receipt{.Success = true, .BlockNumber = 100},
       .want_status = SwapStatus::kCompleted,
       .want_broadcasts = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<HookStore>();
    auto node = std::make_shared<FakeBroadcaster>();
    CapturedLog log;
    BroadcastDriver driver(store, node, core::Duration(0), log.log, core::Duration(0), FixedTime,
                           nullptr, c.confirmations);
    Swap s = BroadcastingSwap();
    s.DestRawTx = raw;
    s.LastError = "Destination RPC timed out — retrying";
    s.LastErrorAt = FixedTime();
    if (c.accepted_before) {
      s.DestTxHash = own;
      s.LastError.clear();
      s.LastErrorAt = core::Time();
    }
    const std::string id = store->Add(s);
    node->answer = c.refusal.empty()
                       ? core::Result<broadcast::BroadcastResult>(broadcast::BroadcastResult{own})
                       : core::Fail(core::New(c.refusal));
    node->mine_on_accept = c.mines;
    // What the node has of this payout: from before (an accepted payout), or from the moment it
    // is sent (the lookup before the first send finds nothing yet).
    auto node_has = [&] {
      if (c.receipt) node->receipts[own] = *c.receipt;
      if (c.in_pool) node->pool.insert(own);
    };
    if (c.accepted_before) {
      node_has();
    } else {
      node->on_call = node_has;
    }

    driver.Tick(core::Context());
    Swap got = store->MustGet(id);
    EXPECT_EQ(got.Status, c.want_status);
    EXPECT_EQ(got.DestTxHash, c.want_hash ? own : "");
    EXPECT_EQ(got.LastError, c.want_error);
    EXPECT_EQ(got.LastErrorAt.IsZero(), c.want_error.empty());
    ASSERT_EQ(node->calls.size(), c.want_broadcasts);
    for (const auto& call : node->calls) EXPECT_EQ(call.raw, raw);  // never anything else
    EXPECT_EQ(driver.Stats().Successes, c.want_status == SwapStatus::kCompleted ? 1u : 0u);
    EXPECT_EQ(log.With("broadcast confirmed → swap completed").size(),
              c.want_status == SwapStatus::kCompleted ? 1u : 0u);
    // The head is asked for only when a successful receipt needs more than its own block.
    const bool needs_head = c.confirmations > 1 && c.receipt && c.receipt->Success;
    EXPECT_EQ(node->head_lookups, needs_head ? 1 : 0);
  }
}

// A reverted payout is never sent again and never completed; its error is written (and logged)
// once, and the time stays that of the first sight.
TEST_F(BroadcastDriverTest, RevertedPayoutWaitsForAnOperator) {
  Swap s = BroadcastingSwap();
  const std::string own = *rawTxHash(s.DestRawTx);
  const std::string id = store_->Add(s);
  bcaster_->answer = broadcast::BroadcastResult{own};
  bcaster_->mine_on_accept = false;
  bcaster_->on_call = [&] {
    bcaster_->receipts[own] = broadcast::Receipt{.Success = false, .BlockNumber = 5};
  };
  driver_.Tick(core::Context());
  now_ = FixedTime().Add(std::chrono::seconds(30));
  const int patches = store_->patches;
  driver_.Tick(core::Context());
  driver_.Tick(core::Context());

  Swap got = store_->MustGet(id);
  EXPECT_EQ(got.Status, SwapStatus::kBridgeTransferPendingBroadcasting);
  EXPECT_EQ(got.DestTxHash, own);
  EXPECT_EQ(got.LastError, revertedText(own));
  EXPECT_NE(got.LastError.find("receipt status 0"), std::string::npos);
  EXPECT_TRUE(got.LastErrorAt.Equal(FixedTime()));
  EXPECT_EQ(bcaster_->calls.size(), 1u);
  EXPECT_EQ(store_->patches, patches) << "nothing more to write";
  EXPECT_EQ(driver_.Stats(), (BroadcastDriverStats{.Ticks = 3, .Attempts = 1, .Failures = 1}));
  auto lines = log_.With("\"message\":\"payout reverted\"");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"error\""), std::string::npos);
}

// "nonce too low" without a receipt of its own: the error says why and is kept; each tick sends
// the payout once more, and a receipt that appears later (a lagging node) completes it.
TEST_F(BroadcastDriverTest, NonceTakenIsReportedUntilTheOwnReceiptAppears) {
  Swap s = BroadcastingSwap();
  const std::string own = *rawTxHash(s.DestRawTx);
  const std::string id = store_->Add(s);
  bcaster_->answer =
      core::Fail(core::New("broadcast: eth_sendRawTransaction rpc -32000: nonce too low"));
  driver_.Tick(core::Context());
  driver_.Tick(core::Context());
  Swap got = store_->MustGet(id);
  EXPECT_EQ(got.LastError, nonceTakenText(own));
  EXPECT_EQ(got.DestTxHash, "");
  EXPECT_EQ(bcaster_->calls.size(), 2u);
  // The lookup before the first send, then one after each refusal.
  EXPECT_EQ(bcaster_->receipt_lookups, (std::vector<std::string>{own, own, own}));
  EXPECT_EQ(log_.With("payout nonce taken by another transaction").size(), 1u);

  bcaster_->receipts[own] = broadcast::Receipt{.Success = true, .BlockNumber = 100};
  driver_.Tick(core::Context());
  got = store_->MustGet(id);
  EXPECT_EQ(got.Status, SwapStatus::kCompleted);
  EXPECT_EQ(got.DestTxHash, own);
  EXPECT_EQ(got.LastError, "");
}

// Lookups that fail are summarised like broadcast failures and retried next tick.
TEST_F(BroadcastDriverTest, FailedLookupsAreRetried) {
  Swap s = BroadcastingSwap();
  s.DestTxHash = *rawTxHash(s.DestRawTx);
  const std::string id = store_->Add(s);
  bcaster_->receipt_error = core::New("broadcast: eth_getTransactionReceipt HTTP 503: busy");
  driver_.Tick(core::Context());
  Swap got = store_->MustGet(id);
  EXPECT_EQ(got.Status, SwapStatus::kBridgeTransferPendingBroadcasting);
  EXPECT_EQ(got.LastError, "Destination RPC unreachable (gateway error) — retrying");
  EXPECT_TRUE(bcaster_->calls.empty());
  EXPECT_EQ(log_.With("payout receipt lookup failed").size(), 1u);

  bcaster_->receipt_error = core::Error();
  bcaster_->receipts[s.DestTxHash] = broadcast::Receipt{.Success = true, .BlockNumber = 1};
  driver_.Tick(core::Context());
  got = store_->MustGet(id);
  EXPECT_EQ(got.Status, SwapStatus::kCompleted);
  EXPECT_EQ(got.LastError, "");
  EXPECT_TRUE(got.LastErrorAt.IsZero());
}

}  // namespace
}  // namespace bridge

namespace bridge {
namespace {

// A process that died after the node took a payout, before it stored the answer: the next
// process looks the payout up by its own hash before sending it and adopts what the chain has;
// a payout the chain does not have is sent.
TEST(BroadcastDriverRecovery, PayoutTheChainHasIsAdoptedBeforeSending) {
  struct Case {
    std::string name;
    bool mined = false, in_pool = false;
    SwapStatus want_status = SwapStatus::kBridgeTransferPendingBroadcasting;
    bool want_hash = false;
    size_t want_broadcasts = 0;
  };
  const std::vector<Case> cases = {
      {.name = "mined", .mined = true, .want_status = SwapStatus::kCompleted, .want_hash = true},
      {.name = "pending in the pool", .in_pool = true, .want_hash = true},
      {.name = "unknown: sent",
       .want_status = SwapStatus::kCompleted,
       .want_hash = true,
       .want_broadcasts = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<testing::HookStore>();
    auto node = std::make_shared<testing::FakeBroadcaster>();
    testing::CapturedLog log;
    BroadcastDriver driver(store, node, core::Duration(0), log.log);
    Swap s;
    s.Status = SwapStatus::kBridgeTransferPendingBroadcasting;
    s.DestinationNetwork = "BASE_SEPOLIA";
    s.DestRawTx = "0xf86c0a";
    s.DestNonce = 0;
    const std::string own = *rawTxHash(s.DestRawTx);
    const std::string id = store->Add(s);
    node->answer = broadcast::BroadcastResult{own};
    if (c.mined) node->receipts[own] = broadcast::Receipt{.Success = true, .BlockNumber = 100};
    if (c.in_pool) node->pool.insert(own);
    driver.Tick(core::Context());
    const Swap got = store->MustGet(id);
    EXPECT_EQ(got.Status, c.want_status);
    EXPECT_EQ(got.DestTxHash, c.want_hash ? own : "");
    EXPECT_EQ(node->calls.size(), c.want_broadcasts);
    EXPECT_EQ(log.With("payout found on the chain before sending").size(),
              c.want_broadcasts == 0 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace bridge

namespace bridge {
namespace {

// On a store replicas share, a payout's first send is made under this replica's lease, which is
// dropped once the node's answer is stored; a live lease of another replica keeps it from
// sending, a lease that ran out is taken over.
TEST_F(BroadcastDriverTest, SharedStoreSendsUnderALease) {
  store_->shared = true;
  driver_.SetReplicaID("replica-a");
  bcaster_->mine_on_accept = false;  // accepted, still pending after the tick
  bcaster_->pool.insert("0xhash");
  struct Case {
    std::string name;
    std::optional<core::Duration> lease_age;  // of another replica's lease; nullopt: none
    bool sent;
  };
  const std::vector<Case> cases = {
      {"no lease", std::nullopt, true},
      {"another replica's live lease", std::chrono::seconds(10), false},
      {"another replica's lease ran out", kDefaultBroadcastLease, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bcaster_->calls.clear();
    Swap s = BroadcastingSwap();
    if (c.lease_age) {
      s.ClaimedAt = now_.Add(-*c.lease_age);
      s.ClaimedBy = "replica-b";
    }
    const std::string id = store_->Add(s);
    std::optional<Swap> during;
    bcaster_->on_call = [&] { during = store_->MustGet(id); };
    driver_.Tick(core::Context());
    bcaster_->on_call = nullptr;
    Swap got = store_->MustGet(id);
    if (!c.sent) {
      EXPECT_TRUE(bcaster_->calls.empty());
      EXPECT_EQ(got.ClaimedBy, "replica-b");
      (void)store_->inner().Patch(core::Context(), id,
                                  [](Swap& x) { x.Status = SwapStatus::kCompleted; });
      continue;
    }
    ASSERT_EQ(bcaster_->calls.size(), 1u);
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(during->ClaimedBy, "replica-a");
    EXPECT_TRUE(during->ClaimedAt && during->ClaimedAt->Equal(now_));
    EXPECT_EQ(got.DestTxHash, "0xhash");
    EXPECT_FALSE(got.ClaimedAt.has_value());  // dropped once the answer was stored
    EXPECT_EQ(got.ClaimedBy, "");
    (void)store_->inner().Patch(core::Context(), id,
                                [](Swap& x) { x.Status = SwapStatus::kCompleted; });
  }
}

// The node's answer is not stored once the lease was taken over meanwhile (it ran out while the
// send hung): the record keeps the other replica's lease, and the payout's hash goes to the log.
TEST_F(BroadcastDriverTest, AnswerAfterTheLeaseWasTakenOverIsNotStored) {
  store_->shared = true;
  driver_.SetReplicaID("replica-a");
  const std::string id = store_->Add(BroadcastingSwap());
  bcaster_->on_call = [&] {
    (void)store_->inner().Patch(core::Context(), id, [&](Swap& s) {
      s.ClaimedAt = now_.Add(std::chrono::seconds(1));
      s.ClaimedBy = "replica-b";
    });
  };
  driver_.Tick(core::Context());
  Swap got = store_->MustGet(id);
  EXPECT_EQ(got.Status, SwapStatus::kBridgeTransferPendingBroadcasting);
  EXPECT_EQ(got.DestTxHash, "");
  EXPECT_EQ(got.ClaimedBy, "replica-b");
  EXPECT_EQ(log_.With("broadcast accepted but swap left broadcasting status").size(), 1u);
}

// A first send above the sender's pending nonce waits for the earlier payout; at the pending
// nonce (or when the lookup fails) it goes out.
TEST_F(BroadcastDriverTest, FirstSendAboveThePendingNonceWaits) {
  core::Result<uint64_t> pending = uint64_t{3};
  driver_.SetPendingNonceLookup(
      [&](const core::Context&, std::string_view, std::string_view) { return pending; });
  Swap s = BroadcastingSwap();
  s.ReleaseWalletID = "rel-wallet";
  s.ReleaseAddress = "0x00000000000000000000000000000000000000ee";
  s.DestNonce = 4;
  store_->Add(s);
  driver_.Tick(core::Context());
  EXPECT_TRUE(bcaster_->calls.empty());
  EXPECT_EQ(log_.With("payout waits for an earlier nonce of its sender").size(), 1u);
  pending = core::Fail(core::New("node unreachable"));
  driver_.Tick(core::Context());
  EXPECT_EQ(bcaster_->calls.size(), 1u);
}

}  // namespace
}  // namespace bridge
