#include "service/drivers/signing_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/hex.h"
#include "internal/tokens/registry.h"
#include "internal/txassembler/networks.h"
#include "service/drivers/driver_testing.h"

namespace bridge {
namespace {

using testing::CapturedLog;
using testing::FakeProvider;
using testing::FakeSigner;
using testing::HookStore;

// A confirmed deposit paying out on BASE_SEPOLIA through its own release wallet.
Swap PendingSwap() {
  Swap s;
  s.Status = SwapStatus::kBridgeTransferPending;
  s.Amount = 1;
  s.ReceiveAmount = 0.98;
  s.SourceNetwork = "ETHEREUM_SEPOLIA";
  s.DestinationNetwork = "BASE_SEPOLIA";
  s.DestinationAsset = "ETH";
  s.DestinationAddress = "0x00000000000000000000000000000000000000aa";
  s.DepositAddress = "dep-wallet###0x00000000000000000000000000000000000000dd";
  s.ReleaseWalletID = "rel-wallet";
  s.ReleaseAddress = "0x00000000000000000000000000000000000000ee";
  return s;
}

// The driver's collaborators, also used on their own by table-driven tests.
struct SigningRig {
  SigningRig() {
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
  SigningDriver Driver(bool with_assembler = true) {
    return SigningDriver(store_, signer_, core::Duration(0), log_.log,
                         with_assembler ? assembler_ : nullptr);
  }

  std::shared_ptr<HookStore> store_ = std::make_shared<HookStore>();
  std::shared_ptr<FakeSigner> signer_ = std::make_shared<FakeSigner>();
  FakeProvider provider_;
  std::shared_ptr<txassembler::Assembler> assembler_ = std::make_shared<txassembler::Assembler>();
  CapturedLog log_;
};

class SigningDriverTest : public ::testing::Test, public SigningRig {};

TEST_F(SigningDriverTest, SignedPayoutAdvancesToBroadcasting) {
  struct Case {
    double receive_amount;
    std::string wei;  // the payout's value
  };
  for (const Case& c : {Case{0.98, "980000000000000000"}, Case{0, "1000000000000000000"}}) {
    SCOPED_TRACE(c.receive_amount);
    Swap s = PendingSwap();
    s.ReceiveAmount = c.receive_amount;
    s.LastError = "MPC signing ceremony failed — retrying";
    const std::string id = store_->Add(s);
    signer_->calls.clear();
    SigningDriver driver = Driver();

    const auto before = core::Context::Clock::now();
    driver.Tick(core::Context());

    ASSERT_EQ(signer_->calls.size(), 1u);
    EXPECT_EQ(signer_->calls[0].wallet_id, "rel-wallet");
    ASSERT_TRUE(signer_->deadline.has_value());
    EXPECT_GT(*signer_->deadline - before, std::chrono::seconds(74));
    EXPECT_LE(*signer_->deadline - before, std::chrono::seconds(76));
    // The message is the hash of the payout built for the release address.
    // Each payout of the release address gets the next nonce from the node's pending count (3):
    // the first swap's payout still holds 3 when the second is signed.
    Swap stored = store_->MustGet(id);
    ASSERT_TRUE(stored.DestNonce.has_value());
    EXPECT_EQ(*stored.DestNonce, c.receive_amount > 0 ? 3u : 4u);
    txassembler::SwapIntent intent{.DestinationNetwork = "BASE_SEPOLIA",
                                   .DestinationAddress = s.DestinationAddress,
                                   .Amount = c.receive_amount > 0 ? c.receive_amount : s.Amount,
                                   .SenderAddress = s.ReleaseAddress,
                                   .Nonce = stored.DestNonce};
    auto expected = assembler_->PreSign(core::Context(), intent);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(expected->Value.str(), c.wei);
    EXPECT_EQ(signer_->calls[0].message,
              "0x" + core::HexEncode(std::span<const uint8_t>(expected->SigHash)));
    EXPECT_EQ(provider_.nonce_addresses.back(), s.ReleaseAddress);

    Swap got = store_->MustGet(id);
    EXPECT_EQ(got.Status, SwapStatus::kBridgeTransferPendingBroadcasting);
    EXPECT_EQ(got.Signature, signer_->answer->Signature);
    EXPECT_EQ(got.MPCSessionID, "session-7");
    EXPECT_TRUE(got.DestRawTx.starts_with("0x")) << got.DestRawTx;
    EXPECT_NE(got.DestRawTx.find(s.DestinationAddress.substr(2)), std::string::npos);
    EXPECT_EQ(got.LastError, "");
    EXPECT_TRUE(got.LastErrorAt.IsZero());
    EXPECT_EQ(driver.Stats(), (SigningDriverStats{.Ticks = 1, .Attempts = 1, .Successes = 1}));
    auto lines = log_.With("signature received → advanced to broadcasting");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("\"swap_id\":\"" + id +
                                "\",\"wallet_id\":\"rel-wallet\",\"session_id\":\"session-7\","
                                "\"raw_tx_assembled\":true"),
              std::string::npos)
        << lines.back();
  }
}

// The payout is of the asset the swap names: the native coin, a registered token's ERC-20
// transfer, or nothing at all (never the native coin in place of an unknown asset).
TEST_F(SigningDriverTest, PayoutIsOfTheSwapsDestinationAsset) {
  struct Case {
    std::string asset;
    std::string built_as;  // the asset the assembler is asked for; "-": nothing is signed
    std::string to;        // the payout's recipient field (lowercase hex)
  };
  const std::string usdc = "036cbd53842c5426634e7929541ec2318f3dcf7e";
  for (const Case& c :
       {Case{"", "", "00000000000000000000000000000000000000aa"},
        Case{"eth", "eth", "00000000000000000000000000000000000000aa"}, Case{"USDC", "USDC", usdc},
        Case{"usdc", "usdc", usdc}, Case{"DOGE", "-", ""}}) {
    SCOPED_TRACE(c.asset);
    Swap s = PendingSwap();
    s.DestinationAsset = c.asset;
    s.ReceiveAmount = 1000;
    const std::string id = store_->Add(s);
    signer_->calls.clear();
    SigningDriver driver = Driver();
    driver.Tick(core::Context());

    Swap got = store_->MustGet(id);
    if (c.built_as == "-") {
      EXPECT_TRUE(signer_->calls.empty());
      EXPECT_EQ(got.Status, SwapStatus::kBridgeTransferPending);
      EXPECT_EQ(got.LastError, unpayableAssetText(s));
      EXPECT_EQ(got.DestRawTx, "");
      // A second tick does not claim it either.
      driver.Tick(core::Context());
      EXPECT_TRUE(signer_->calls.empty());
      (void)store_->Patch(core::Context(), id,
                          [](Swap& x) { x.Status = SwapStatus::kCompleted; });  // out of the way
      continue;
    }
    ASSERT_EQ(signer_->calls.size(), 1u);
    auto expected =
        assembler_->PreSign(core::Context(), {.DestinationNetwork = "BASE_SEPOLIA",
                                              .DestinationAsset = c.built_as,
                                              .DestinationAddress = s.DestinationAddress,
                                              .Amount = 1000,
                                              .SenderAddress = s.ReleaseAddress,
                                              .Nonce = got.DestNonce});
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(core::HexEncode(std::span<const uint8_t>(expected->To)), c.to);
    if (c.to == usdc) {
      EXPECT_EQ(expected->Value.str(), "0");
      // transfer(address,uint256): 1000 USDC at 6 decimals.
      EXPECT_EQ(core::HexEncode(std::span<const uint8_t>(expected->Data)),
                "a9059cbb" + std::string(24, '0') + s.DestinationAddress.substr(2) +
                    std::string(56, '0') + "3b9aca00");
    } else {
      EXPECT_EQ(expected->Value.str(), "1000000000000000000000");
      EXPECT_TRUE(expected->Data.empty());
    }
    EXPECT_EQ(signer_->calls[0].message,
              "0x" + core::HexEncode(std::span<const uint8_t>(expected->SigHash)));
    EXPECT_EQ(got.Status, SwapStatus::kBridgeTransferPendingBroadcasting);
    (void)store_->Patch(core::Context(), id, [](Swap& x) { x.Status = SwapStatus::kCompleted; });
  }
}

// Nonces of one sender never repeat while a payout holds one: the node's pending count (3) is the
// floor, live payouts' nonces are skipped, an abandoned (refunded) payout's nonce is filled, and
// a swap signed before keeps its own nonce unless the chain has used it.
TEST_F(SigningDriverTest, EveryPayoutOfASenderGetsItsOwnNonce) {
  auto holding = [](SwapStatus status, uint64_t nonce, std::string network = "BASE_SEPOLIA",
                    std::string release = "0x00000000000000000000000000000000000000EE") {
    Swap s = PendingSwap();
    s.Status = status;
    s.DestNonce = nonce;
    s.DestinationNetwork = std::move(network);
    s.ReleaseAddress = std::move(release);
    return s;
  };
  struct Case {
    std::string name;
    std::vector<Swap> others;
    std::optional<uint64_t> own;
    std::optional<uint64_t> want;  // nullopt: not signed
  };
  const std::vector<Case> cases = {
      {"first payout", {}, std::nullopt, 3},
      {"after live payouts",
       {holding(SwapStatus::kBridgeTransferPendingBroadcasting, 3),
        holding(SwapStatus::kBridgeTransferPendingSigning, 4),
        holding(SwapStatus::kBridgeTransferPending, 5)},
       std::nullopt,
       6},
      {"a refunded payout's nonce is filled",
       {holding(SwapStatus::kBridgeTransferPendingBroadcasting, 3),
        holding(SwapStatus::kRefunded, 4), holding(SwapStatus::kBridgeTransferPendingSigning, 5)},
       std::nullopt,
       4},
      {"other senders and networks do not count",
       {holding(SwapStatus::kBridgeTransferPendingBroadcasting, 3, "ETHEREUM_SEPOLIA"),
        holding(SwapStatus::kBridgeTransferPendingBroadcasting, 3, "BASE_SEPOLIA",
                "0x00000000000000000000000000000000000000ef")},
       std::nullopt,
       3},
      {"re-sign keeps its own nonce", {holding(SwapStatus::kCompleted, 4)}, 7, 7},
      {"re-sign whose nonce the chain used", {}, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SigningRig t;
    for (const Swap& o : c.others) t.store_->Add(o);
    Swap s = PendingSwap();
    s.DestNonce = c.own;
    const std::string id = t.store_->Add(s);
    SigningDriver driver = t.Driver();
    driver.Tick(core::Context());
    Swap got = t.store_->MustGet(id);
    if (!c.want) {
      EXPECT_TRUE(t.signer_->calls.empty());
      EXPECT_EQ(got.Status, SwapStatus::kBridgeTransferPending);
      EXPECT_EQ(got.LastError,
                "Earlier payout nonce 2 already used on the destination chain — check the "
                "payout; waiting for an operator");
      EXPECT_EQ(got.DestNonce, c.own);
      continue;
    }
    EXPECT_EQ(got.Status, SwapStatus::kBridgeTransferPendingBroadcasting);
    EXPECT_EQ(got.DestNonce, c.want);
  }
}

// Payouts signed side by side: each sender's payouts get distinct, consecutive nonces from the
// node's pending count up, the next tick and a restarted driver continue each sequence, and every
// payout is signed with the nonce its record holds.
TEST_F(SigningDriverTest, ConcurrentPayoutsOfOneSenderGetConsecutiveNonces) {
  const std::string other_sender = "0x00000000000000000000000000000000000000e2";
  auto add = [&](int n, const std::string& release) {
    for (int i = 0; i < n; ++i) {
      Swap s = PendingSwap();
      s.ReleaseAddress = release;
      store_->Add(s);
    }
  };
  // The nonces held by each sender's payouts, in ascending order.
  auto nonces_of = [&](const std::string& release) {
    std::vector<uint64_t> got;
    auto all = store_->inner().List(core::Context(), SwapFilter{});
    for (const Swap& s : *all) {
      EXPECT_EQ(s.Status, SwapStatus::kBridgeTransferPendingBroadcasting) << s.ID;
      if (s.ReleaseAddress == release && s.DestNonce) got.push_back(*s.DestNonce);
    }
    std::sort(got.begin(), got.end());
    return got;
  };
  auto range = [](uint64_t from, uint64_t to) {
    std::vector<uint64_t> r;
    for (uint64_t n = from; n <= to; ++n) r.push_back(n);
    return r;
  };
  const std::string sender = PendingSwap().ReleaseAddress;

  add(12, sender);
  add(4, other_sender);
  testing::Rendezvous together(4);  // four signing calls meet: the tick signs four at once
  signer_->on_call = [&] { together.Arrive(); };
  SigningDriver driver = Driver();
  driver.SetConcurrency(4);
  driver.Tick(core::Context());
  EXPECT_FALSE(together.broken());
  EXPECT_EQ(together.groups(), 4u);
  EXPECT_EQ(nonces_of(sender), range(3, 14));
  EXPECT_EQ(nonces_of(other_sender), range(3, 6));
  EXPECT_EQ(driver.Stats().Successes, 16u);

  add(4, sender);
  driver.Tick(core::Context());
  EXPECT_EQ(nonces_of(sender), range(3, 18));

  // A restart reads the sequence from the records.
  add(4, sender);
  SigningDriver restarted = Driver();
  restarted.SetConcurrency(4);
  restarted.Tick(core::Context());
  EXPECT_EQ(nonces_of(sender), range(3, 22));
  EXPECT_FALSE(together.broken());

  // The signed transactions carry the reserved nonces: one message per nonce (the payouts differ
  // only in their nonce, and the hash signed does not cover the sender, so the second sender's
  // payouts repeat the first one's 3 to 6).
  std::set<std::string> messages;
  for (const auto& c : signer_->calls) messages.insert(c.message);
  EXPECT_EQ(signer_->calls.size(), 24u);
  EXPECT_EQ(messages.size(), 20u);
}

// The holdings are read once per tick; a refund seen in progress then may roll back before the
// nonce it left free is handed out: its payout is live again and keeps the nonce.
TEST_F(SigningDriverTest, RefundRolledBackSinceTheTickReadTheNoncesKeepsItsNonce) {
  Swap refunding = PendingSwap();
  refunding.Status = SwapStatus::kRefunding;
  refunding.DestNonce = 3;
  const std::string refunding_id = store_->Add(refunding);
  Swap still_refunded = PendingSwap();
  still_refunded.Status = SwapStatus::kRefunded;
  still_refunded.DestNonce = 4;
  store_->Add(still_refunded);
  const std::string first = store_->Add(PendingSwap());
  const std::string second = store_->Add(PendingSwap());

  int lists = 0;
  store_->after_list = [&] {
    // The third listing is the nonce holdings' (after the abandoned claims' and the tick's): the
    // refund rolls back right after it.
    if (++lists == 3) {
      store_->SetStatus(refunding_id, SwapStatus::kBridgeTransferPendingBroadcasting);
    }
  };
  SigningDriver driver = Driver();
  driver.Tick(core::Context());
  EXPECT_EQ(lists, 3);  // abandoned claims, the tick's swaps, the holdings
  std::set<uint64_t> got{*store_->MustGet(first).DestNonce, *store_->MustGet(second).DestNonce};
  EXPECT_EQ(got, (std::set<uint64_t>{4, 5}));  // 3 is the rolled-back payout's; 4 was refunded
}

TEST_F(SigningDriverTest, WalletAndSenderFallBackToTheDepositWallet) {
  Swap s = PendingSwap();
  s.ReleaseAddress.clear();  // a release wallet id alone is not enough
  store_->Add(s);
  SigningDriver driver = Driver();
  driver.Tick(core::Context());
  ASSERT_EQ(signer_->calls.size(), 1u);
  EXPECT_EQ(signer_->calls[0].wallet_id, "dep-wallet");
  ASSERT_EQ(provider_.nonce_addresses.size(), 1u);
  EXPECT_EQ(provider_.nonce_addresses[0], "0x00000000000000000000000000000000000000dd");

  EXPECT_EQ(resolveReleaseSigning(s).Sender, "0x00000000000000000000000000000000000000dd");
  s.DepositAddress = "a###b###c";
  EXPECT_EQ(resolveReleaseSigning(s).WalletID, "a");
  EXPECT_EQ(resolveReleaseSigning(s).Sender, "b###c");
}

TEST_F(SigningDriverTest, SwapWithoutAnyWalletIsSkippedUncounted) {
  Swap s = PendingSwap();
  s.ReleaseWalletID.clear();
  s.DepositAddress = "0x00000000000000000000000000000000000000dd";
  const std::string id = store_->Add(s);
  SigningDriver driver = Driver();
  driver.Tick(core::Context());
  EXPECT_TRUE(signer_->calls.empty());
  EXPECT_EQ(store_->patches, 0);
  EXPECT_EQ(store_->MustGet(id).Status, SwapStatus::kBridgeTransferPending);
  EXPECT_EQ(driver.Stats(), (SigningDriverStats{.Ticks = 1}));
}

// Every failure hands the swap back to "bridge_transfer_pending"; building and signing failures
// write their summary, signature and assembly failures leave "last_error" as it was.
TEST_F(SigningDriverTest, FailuresReturnTheSwapToPending) {
  struct Case {
    std::string name;
    std::function<void(SigningRig&)> arrange;
    std::string last_error;  // expected afterwards
    std::string log_line;
  };
  const std::string kBefore = "earlier text";
  const std::vector<Case> cases = {
      {"node unreachable while building",
       [](SigningRig& t) { t.provider_.nonce = core::Fail(core::New("dial tcp: refused")); },
       std::string(kSigningBuildFailedText), "tx assembler PreSign failed"},
      {"signing call fails",
       [](SigningRig& t) { t.signer_->answer = core::Fail(core::New("mpc: sign 500")); },
       std::string(kSigningCeremonyFailedText), "signing ceremony failed"},
      {"signature of the wrong length",
       [](SigningRig& t) { t.signer_->answer->Signature = "0xabcdef"; }, kBefore,
       "parse MPC signature failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SigningRig t;
    c.arrange(t);
    Swap s = PendingSwap();
    s.LastError = kBefore;
    s.LastErrorAt = testing::FixedTime();
    const std::string id = t.store_->Add(s);
    SigningDriver driver = t.Driver();
    driver.Tick(core::Context());

    Swap got = t.store_->MustGet(id);
    EXPECT_EQ(got.Status, SwapStatus::kBridgeTransferPending);
    EXPECT_EQ(got.LastError, c.last_error);
    EXPECT_EQ(got.LastErrorAt.UnixNano(),
              testing::FixedTime().UnixNano());  // never touched by this driver
    EXPECT_EQ(got.DestRawTx, "");
    EXPECT_EQ(driver.Stats(), (SigningDriverStats{.Ticks = 1, .Attempts = 1, .Failures = 1}));
    EXPECT_EQ(t.log_.With(c.log_line).size(), 1u);
  }
}

TEST_F(SigningDriverTest, LegacyMessageWithoutATransaction) {
  Swap s = PendingSwap();
  s.ID = "swap-1";
  s.DestinationAddress = "0xabc";
  s.Amount = 0.5;
  EXPECT_EQ(buildSigningMessage(s),
            "0xf04271e2eb6dfaf18ed5da2b98760e55c080455b26bc8020cedfc2e776e6c37c");
  s.Amount = 100;
  EXPECT_EQ(buildSigningMessage(s),
            "0x9fe4e037fb2d64a65bb6bc83f4ab37ef1cfba2800e49631b1a15127f9edab087");
  s.Amount = 1e-7;  // plain notation, no exponent
  EXPECT_EQ(buildSigningMessage(s),
            "0x92a12f9a175c0903bd5cdb33d938ce2fc9241cb26d9f2f72a0c5ffd39b039526");

  // Without an assembler the swap is signed through that message and no transaction is kept.
  const std::string id = store_->Add(PendingSwap());
  SigningDriver driver = Driver(/*with_assembler=*/false);
  driver.Tick(core::Context());
  ASSERT_EQ(signer_->calls.size(), 1u);
  EXPECT_EQ(signer_->calls[0].message, buildSigningMessage(store_->MustGet(id)));
  Swap got = store_->MustGet(id);
  EXPECT_EQ(got.Status, SwapStatus::kBridgeTransferPendingBroadcasting);
  EXPECT_EQ(got.DestRawTx, "");
  EXPECT_EQ(log_.With("\"raw_tx_assembled\":false").size(), 1u);
}

TEST_F(SigningDriverTest, SwapMovedByAnotherPartyIsLeftAlone) {
  // Changed between the list and the claim: nothing is signed.
  const std::string id = store_->Add(PendingSwap());
  store_->before_patch = [&](const std::string& pid) {
    store_->before_patch = nullptr;
    store_->SetStatus(pid, SwapStatus::kUserDepositPending);
  };
  SigningDriver driver = Driver();
  driver.Tick(core::Context());
  EXPECT_TRUE(signer_->calls.empty());
  EXPECT_EQ(store_->MustGet(id).Status, SwapStatus::kUserDepositPending);

  // Reset by an operator while the signing call ran: the signature is not stored.
  store_->SetStatus(id, SwapStatus::kBridgeTransferPending);
  signer_->on_call = [&] { store_->SetStatus(id, SwapStatus::kBridgeTransferPending); };
  driver.Tick(core::Context());
  Swap got = store_->MustGet(id);
  EXPECT_EQ(got.Status, SwapStatus::kBridgeTransferPending);
  EXPECT_EQ(got.Signature, "");
  EXPECT_EQ(got.DestRawTx, "");
  EXPECT_EQ(log_.With("signature received → advanced to broadcasting").size(), 0u);
  EXPECT_EQ(log_.With("signature received but swap left signing status").size(), 1u);
}

TEST_F(SigningDriverTest, FailedPersistIsCountedAsAFailure) {
  store_->Add(PendingSwap());
  int patch = 0;
  store_->before_patch = [&](const std::string&) {
    // The claim, the nonce reservation, then the signature.
    if (++patch == 3) store_->patch_error = core::New("disk full");
  };
  SigningDriver driver = Driver();
  driver.Tick(core::Context());
  EXPECT_EQ(driver.Stats(), (SigningDriverStats{.Ticks = 1, .Attempts = 1, .Failures = 1}));
  EXPECT_EQ(log_.With("persist signature").size(), 1u);
}

// A swap left claimed for signing: by a process that died (claimed before this driver started),
// by an attempt that outlasted the claim timeout, or before claims carried a time, goes back to be
// signed again in the same tick with the nonce its record reserved; a live claim is left alone.
TEST(SigningDriverRecovery, AbandonedClaimsAreSignedAgainWithTheirNonce) {
  const core::Time start = testing::FixedTime();
  struct Case {
    std::string name;
    std::optional<core::Time> claimed_at;
    core::Duration since_start;  // the clock's advance after the driver was made
    bool abandoned;
  };
  const std::vector<Case> cases = {
      {"claimed by an earlier process", start.Add(-std::chrono::seconds(1)), {}, true},
      {"claim without a time", std::nullopt, {}, true},
      {"claim older than the timeout", start, std::chrono::minutes(10), true},
      {"live claim", start, std::chrono::minutes(10) - std::chrono::seconds(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SigningRig t;
    Swap s = PendingSwap();
    s.Status = SwapStatus::kBridgeTransferPendingSigning;
    s.ClaimedAt = c.claimed_at;
    s.DestNonce = 5;  // reserved before the process died (the node's pending nonce is 3)
    const std::string id = t.store_->Add(s);
    core::Time now = start;
    SigningDriver driver(t.store_, t.signer_, core::Duration(0), t.log_.log, t.assembler_,
                         kPerSignTimeout, kSigningClaimTimeout, [&] { return now; });
    now = start.Add(c.since_start);
    driver.Tick(core::Context());
    const Swap got = t.store_->MustGet(id);
    if (!c.abandoned) {
      EXPECT_EQ(got.Status, SwapStatus::kBridgeTransferPendingSigning);
      EXPECT_TRUE(t.signer_->calls.empty());
      EXPECT_TRUE(got.ClaimedAt && got.ClaimedAt->Equal(*c.claimed_at));
      continue;
    }
    EXPECT_EQ(got.Status, SwapStatus::kBridgeTransferPendingBroadcasting);
    EXPECT_EQ(got.DestNonce, 5u);
    EXPECT_FALSE(got.ClaimedAt.has_value());
    ASSERT_EQ(t.signer_->calls.size(), 1u);
    EXPECT_FALSE(got.DestRawTx.empty());
    EXPECT_EQ(t.log_.With("abandoned signing claim → signing again").size(), 1u);
    EXPECT_EQ(driver.Stats().Successes, 1u);
  }
}

// An attempt whose claim was taken over while it waited on the signing service (it outlasted the
// claim timeout) writes nothing: neither its signature nor a give-back.
TEST_F(SigningDriverTest, AttemptWhoseClaimWasTakenOverWritesNothing) {
  const std::string id = store_->Add(PendingSwap());
  const core::Time other_claim = testing::FixedTime().Add(std::chrono::minutes(11));
  signer_->on_call = [&] {
    (void)store_->inner().Patch(core::Context(), id, [&](Swap& s) { s.ClaimedAt = other_claim; });
  };
  SigningDriver driver = Driver();
  driver.Tick(core::Context());
  Swap got = store_->MustGet(id);
  EXPECT_EQ(got.Status, SwapStatus::kBridgeTransferPendingSigning);
  EXPECT_TRUE(got.ClaimedAt && got.ClaimedAt->Equal(other_claim));
  EXPECT_TRUE(got.DestRawTx.empty());
  EXPECT_TRUE(got.Signature.empty());
  EXPECT_EQ(log_.With("signature received but swap left signing status").size(), 1u);

  // A failing signing call gives back nothing either.
  (void)store_->inner().Patch(core::Context(), id, [](Swap& s) {
    s.Status = SwapStatus::kBridgeTransferPending;
    s.ClaimedAt.reset();
  });
  signer_->answer = core::Fail(core::New("mpc down"));
  driver.Tick(core::Context());
  got = store_->MustGet(id);
  EXPECT_EQ(got.Status, SwapStatus::kBridgeTransferPendingSigning);
  EXPECT_TRUE(got.ClaimedAt && got.ClaimedAt->Equal(other_claim));
}

// A payout's nonce stays held while its refund may still roll back and restore it, so a restored
// payout never meets another payout with its nonce; it is free once no driver can restore it.
TEST(SigningDriverNonces, RefundInProgressKeepsItsPayoutNonce) {
  struct Case {
    std::string name;
    std::function<void(Swap&)> state;
    uint64_t want;  // the next payout's nonce (the node's pending nonce is 3)
  };
  const std::vector<Case> cases = {
      {"refund in progress", [](Swap&) {}, 4},
      {"refund recorded", [](Swap& s) { s.RefundRawTx = "0xf86b02"; }, 3},
      {"refund impossible, waiting for an operator",
       [](Swap& s) { s.LastError = "Refund impossible: deposit balance 1 wei < gas cost 2 wei"; },
       3},
      {"refunded", [](Swap& s) { s.Status = SwapStatus::kRefunded; }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SigningRig t;
    Swap refunding = PendingSwap();
    refunding.Status = SwapStatus::kRefunding;
    refunding.DestNonce = 3;
    c.state(refunding);
    t.store_->Add(refunding);
    const std::string next = t.store_->Add(PendingSwap());
    SigningDriver driver = t.Driver();
    driver.Tick(core::Context());
    EXPECT_EQ(t.store_->MustGet(next).DestNonce, c.want);
    EXPECT_EQ(PayoutNonceReleased(refunding), c.want == 3);
  }
}

}  // namespace
}  // namespace bridge

namespace bridge {
namespace {

// A reserver that answers as told and records what it was asked.
class ScriptedReserver final : public PayoutNonceReserver {
 public:
  core::Result<NonceReservation> answer;
  std::vector<NonceRequest> requests;
  bool still_ours_on_claim = false;  // what still_ours said of the record as stored at the call
  std::shared_ptr<HookStore> store;

  core::Result<NonceReservation> Reserve(const core::Context&, const NonceRequest& req) override {
    requests.push_back(req);
    still_ours_on_claim = req.still_ours(store->MustGet(req.swap_id));
    return answer;
  }
};

// The signing driver reserves through the reserver it is given (the database's, with replicas)
// and acts on each outcome: reserved -> signed; the record left the claim -> nothing more; an
// earlier nonce used, or a failure -> the swap goes back with the reason.
TEST(SigningDriverReserver, EachOutcome) {
  using Outcome = NonceReservation::Outcome;
  struct Case {
    std::string name;
    core::Result<NonceReservation> answer;
    SwapStatus status;
    std::string last_error;
    size_t signs;
  };
  const std::vector<Case> cases = {
      {"reserved", NonceReservation{.outcome = Outcome::kReserved, .nonce = 9},
       SwapStatus::kBridgeTransferPendingBroadcasting, "", 1},
      {"left the claim", NonceReservation{.outcome = Outcome::kLeftClaim},
       SwapStatus::kBridgeTransferPendingSigning, "", 0},
      {"earlier nonce used", NonceReservation{.outcome = Outcome::kEarlierNonceUsed, .nonce = 3},
       SwapStatus::kBridgeTransferPending, earlierNonceUsedText(3), 0},
      {"database failed", core::Fail(core::New("payout nonces: connection lost")),
       SwapStatus::kBridgeTransferPending, std::string(kSigningBuildFailedText), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SigningRig t;
    t.store_->shared = true;
    auto reserver = std::make_shared<ScriptedReserver>();
    reserver->answer = c.answer;
    reserver->store = t.store_;
    Swap s = PendingSwap();
    s.DestNonce = 4;
    const std::string id = t.store_->Add(s);
    SigningDriver driver = t.Driver();
    driver.SetReplicaID("replica-a");
    driver.SetNonceReserver(reserver);
    driver.Tick(core::Context());

    ASSERT_EQ(reserver->requests.size(), 1u);
    const NonceRequest& req = reserver->requests[0];
    EXPECT_EQ(req.swap_id, id);
    EXPECT_EQ(req.network, "BASE_SEPOLIA");
    EXPECT_EQ(req.sender_key, PayoutSenderKey("BASE_SEPOLIA", s.ReleaseAddress));
    EXPECT_EQ(req.own, std::optional<uint64_t>(4));
    EXPECT_TRUE(reserver->still_ours_on_claim);
    Swap got = t.store_->MustGet(id);
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.LastError, c.last_error);
    EXPECT_EQ(t.signer_->calls.size(), c.signs);
    // A claim left in place stays this replica's; every other outcome leaves no claim.
    EXPECT_EQ(got.ClaimedBy,
              c.status == SwapStatus::kBridgeTransferPendingSigning ? "replica-a" : "");
  }
}

}  // namespace
}  // namespace bridge
