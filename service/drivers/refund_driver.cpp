/*
 * Takes a swap whose payout lacks gas money through a claim to a finished refund, or back to its
 * payout. ProcessOne filters a listed swap and hands it to refundOne, which checks the payout
 * against the chain and claims the swap; sendRefund then reads the balance, signs, records and
 * broadcasts. The recording divides the flow: before it a failed step can be rolled back, after it
 * the transaction is only followed. Recover picks up swaps left in refunding and sends abandoned
 * claims through the same sendRefund. The steps hand over through the stored swap, which is
 * changed by PatchIfStatus with a guard that looks at the record again.
 */
#include "service/drivers/refund_driver.h"

#include <optional>
#include <utility>

#include "core/hex.h"
#include "core/strings.h"
#include "internal/chains/address_type.h"
#include "internal/depositcheck/client.h"
#include "internal/json/encode.h"
#include "internal/mchain/wallet.h"
#include "internal/txassembler/signature.h"
#include "internal/txassembler/transaction.h"
#include "service/drivers/signing_driver.h"
#include "service/store/patch_if_status.h"

namespace bridge {
namespace {

constexpr DriverShape kRefundShape{
    .status = SwapStatus::kBridgeTransferPendingBroadcasting,
    .started = "refund driver started",
    .stopped = "refund driver stopped",
    .list_failed = "refund driver: list broadcasting swaps",
    .tick = "",
    .tick_count_key = "",
    .setting_key = "refund_after",
    .running_key = "refund_driver",
    .stats_key = "refund_stats",
};

// Limits the cause alone; the prefix put before it comes on top. Rollback texts and resend texts
// share this limit.
constexpr size_t kMaxRefundCauseBytes = 120;

// The phrase may stand anywhere in the text, so an error that rollback wrote behind its own prefix
// still matches, as long as the phrase survived the cut to kMaxRefundCauseBytes.
bool ContainsInsufficientFunds(std::string_view text) {
  return core::ToLower(text).find("insufficient funds") != std::string::npos;
}

std::shared_ptr<const httpc::Client> OwnClient(std::shared_ptr<const httpc::Client> given) {
  if (given != nullptr) return given;
  return std::make_shared<const httpc::Client>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(kRefundHTTPTimeout));
}

}  // namespace

// Evaluated on the listed swap and again on the stored record inside the claim, so it must depend
// on its arguments alone. The limit is inclusive: with 90 seconds, an error dated 12:00:00
// qualifies from 12:01:30. A zero LastErrorAt is refused because the time elapsed since it would
// look enormous.
bool shouldRefund(const Swap& swap, const core::Time& now, core::Duration refund_after) {
  // A payout the node accepted ("dest_tx_hash") may land: such a swap is never refunded as well.
  // Nor is one with a refund recorded already (an operator's reset of a refunding swap).
  return swap.Status == SwapStatus::kBridgeTransferPendingBroadcasting && swap.DestTxHash.empty() &&
         swap.RefundRawTx.empty() && !swap.LastError.empty() && !swap.LastErrorAt.IsZero() &&
         ContainsInsufficientFunds(swap.LastError) && now.Sub(swap.LastErrorAt) >= refund_after &&
         !swap.Sender.empty() && !swap.DepositAddress.empty();
}

std::string truncRefundErr(const core::Error& cause) {
  return std::string(kRefundRetryPrefix) + core::ExcerptUtf8(cause.Message(), kMaxRefundCauseBytes);
}

// Members are initialised in the order the header declares them, so started_at_ can call clock_
// only because clock_ is declared earlier. The HTTP client and the overrides are used only when no
// balance reader was given.
RefundDriver::RefundDriver(std::shared_ptr<SwapStore> store,
                           std::shared_ptr<const MPCSigner> signer,
                           std::shared_ptr<const Broadcaster> bcaster,
                           std::shared_ptr<const txassembler::Assembler> assembler,
                           RefundSettings settings, logging::Logger logger)
    : DriverLoop(std::move(store), PositiveOr(settings.interval, kDefaultRefundInterval),
                 std::move(logger), kRefundShape,
                 PositiveOr(settings.refund_after, kDefaultRefundAfter)),
      signer_(std::move(signer)),
      bcaster_(std::move(bcaster)),
      assembler_(std::move(assembler)),
      refund_after_(PositiveOr(settings.refund_after, kDefaultRefundAfter)),
      per_sign_timeout_(PositiveOr(settings.per_sign_timeout, kRefundPerSignTimeout)),
      per_broadcast_timeout_(
          PositiveOr(settings.per_broadcast_timeout, kRefundPerBroadcastTimeout)),
      per_balance_timeout_(PositiveOr(settings.per_balance_timeout, kRefundPerBalanceTimeout)),
      clock_(settings.clock ? std::move(settings.clock) : core::Clock(core::Now)),
      balance_(settings.balances
                   ? std::move(settings.balances)
                   : std::make_shared<const BalanceQuery>(
                         OwnClient(std::move(settings.http_client)),
                         std::move(settings.rpc_overrides), depositcheck::DefaultEndpoints())),
      locks_(settings.locks ? std::move(settings.locks) : std::make_shared<SwapLocks>()),
      claim_timeout_(PositiveOr(settings.claim_timeout, kRefundClaimTimeout)),
      broadcast_lease_(PositiveOr(settings.broadcast_lease, kDefaultBroadcastLease)),
      started_at_(clock_()) {
  // The members are tested, not the parameters, which have been moved from by now.
  if (signer_ == nullptr) core::Fatal("Assert failed: refund driver without a signer");
  if (bcaster_ == nullptr) core::Fatal("Assert failed: refund driver without a broadcaster");
  if (assembler_ == nullptr) core::Fatal("Assert failed: refund driver without an assembler");
}

// The counters are read one by one, so a snapshot taken during a refund may mix moments. Relaxed
// order is enough because no other data is published through them.
RefundDriverStats RefundDriver::Stats() const {
  return RefundDriverStats{
      .Ticks = ticks(),
      .Candidates = candidates_.load(std::memory_order_relaxed),
      .Successes = successes_.load(std::memory_order_relaxed),
      .Failures = failures_.load(std::memory_order_relaxed),
      .ListErrors = list_errors(),
  };
}

std::string RefundDriver::StatsJSON() const { return json::Marshal(Stats()); }

void RefundDriver::ProcessOne(const core::Context& ctx, const Swap& swap) {
  const core::Time now = clock_();
  // One clock reading serves this test and the one inside the claim, so waiting for the swap's
  // lock does not change the age being judged.
  if (!shouldRefund(swap, now, refund_after_)) return;
  // Only the native coin of a network the assembler can build for is sent back (the refund is a
  // native transfer of the deposit address's balance).
  if (!refundable(swap)) {
    log().Debug("refund skipped: not a native deposit on a known EVM network", "swap_id", swap.ID,
                "network", swap.SourceNetwork, "asset", swap.SourceAsset);
    return;
  }
  // Counted before the claim, so a candidate may end as neither a success nor a failure, for
  // example when its payout may still land.
  candidates_.fetch_add(1, std::memory_order_relaxed);
  refundOne(ctx, swap, now);
}

bool RefundDriver::refundable(const Swap& swap) const {
  if (!assembler_->Networks.contains(swap.SourceNetwork)) return false;
  if (chains::AddressTypeFor(swap.SourceNetwork) != chains::kAddressTypeETH) return false;
  // Tokens is a callable that may be empty, and calling an empty std::function-like object is an
  // error, so it is tested first.
  if (!assembler_->Tokens || swap.SourceAsset.empty()) return false;
  std::optional<txassembler::TokenInfo> token =
      assembler_->Tokens(swap.SourceNetwork, swap.SourceAsset);
  // A token the lookup does not know is not refundable; an empty contract is what marks the native
  // coin.
  return token && token->Contract.empty();
}

namespace {

// The deposit wallet id and the deposit address of `swap`; empty when it has none.
std::pair<std::string, std::string> DepositWallet(const Swap& swap) {
  // The first "###" divides the two parts: "w1###0xab" gives "w1" and "0xab". A value without it
  // gives two empty strings, which callers take as nothing to refund.
  const size_t at = swap.DepositAddress.find("###");
  if (at == std::string::npos) return {};
  return {swap.DepositAddress.substr(0, at), swap.DepositAddress.substr(at + 3)};
}

}  // namespace

void RefundDriver::refundOne(const core::Context& ctx, const Swap& swap, const core::Time& now) {
  const auto [wallet_id, deposit_addr] = DepositWallet(swap);
  if (wallet_id.empty() || deposit_addr.empty()) return;

  const Claim claimed_at = NewClaim(clock_());
  const ClaimOwner owner = Owner(started_at_);
  // A payout another replica is sending is left to finish: its lease says so. (One this process
  // is sending is waited for below, on the swap's lock.)
  if (swap.ClaimedBy != replica_id() && broadcastLeased(swap, owner, now)) {
    log().Debug("refund skipped: payout being sent", "swap_id", swap.ID, "claimed_by",
                swap.ClaimedBy);
    return;
  }
  core::Result<GuardedPatch> claim;
  {
    // Held over both the chain lookup and the claim, so no payout of this process that takes the
    // same lock can slip in between. It is released before sendRefund, whose slow calls are
    // covered by the refunding status and the claim instead.
    const SwapLocks::Held held = locks_->Lock(swap.ID);
    // The payout first: one the chain has seen (sent by a process that died before recording the
    // node's answer) may land, and is never refunded as well.
    bool definite = false;
    if (std::string why = payoutMayLand(ctx, swap, &definite); !why.empty()) {
      log().Warn("refund skipped: payout may land", "swap_id", swap.ID, "reason", why);
      return;
    }
    // The guard compares the stored terms with the listed ones because the lookup above examined
    // the listed DestRawTx; a payout signed again since then was never checked. The lease is
    // judged by a fresh clock reading, as waiting for the lock may have taken long.
    claim = PatchIfStatus(
        store(), ctx, swap.ID, SwapStatus::kBridgeTransferPendingBroadcasting, [&](Swap& s) {
          // Still qualifying, and with the refund terms read from the list.
          if (!shouldRefund(s, now, refund_after_) || s.DepositAddress != swap.DepositAddress ||
              s.Sender != swap.Sender || s.SourceNetwork != swap.SourceNetwork ||
              s.DestRawTx != swap.DestRawTx || broadcastLeased(s, owner, clock_())) {
            return false;
          }
          s.Status = SwapStatus::kRefunding;
          SetClaim(s, claimed_at);
          // The payout can no longer be sent by anyone once the deposit goes back; a rollback
          // restores it.
          s.DestRawTx.clear();
          s.Signature.clear();
          return true;
        });
  }
  // No rollback here, since the claim is not known to be held. If the write landed although an
  // error came back, Recover takes the swap over once that claim counts as abandoned.
  if (!claim || !claim->applied) return;
  log().Info("refund triggered", "swap_id", swap.ID, "deposit_addr", deposit_addr, "sender",
             swap.Sender, "elapsed_since_last_error", now.Sub(swap.LastErrorAt));
  // Passes the listed copy and not claim->swap: the claim has just cleared DestRawTx and
  // Signature, and a rollback needs their old values.
  sendRefund(ctx, swap, claimed_at, wallet_id, deposit_addr);
}

// Looks for the transaction by its hash and then for its nonce, and returns the first reason
// found. A failed lookup also gives a reason, so doubt blocks the refund. refundOne treats both
// kinds alike, while Recover holds the swap for an operator only when definite is true.
std::string RefundDriver::payoutMayLand(const core::Context& ctx, const Swap& swap,
                                        bool* definite) const {
  *definite = false;
  if (std::optional<std::string> own = rawTxHash(swap.DestRawTx)) {
    core::Result<std::optional<broadcast::Receipt>> receipt;
    {
      core::ScopedContext cctx(core::WithTimeout(ctx, per_broadcast_timeout_));
      receipt = bcaster_->TransactionReceipt(cctx.ctx(), swap.DestinationNetwork, *own);
    }
    if (!receipt) return "payout receipt lookup failed: " + receipt.error().Message();
    if (receipt->has_value()) {
      *definite = true;
      return "payout " + *own + " mined";
    }
    core::Result<bool> known;
    {
      core::ScopedContext cctx(core::WithTimeout(ctx, per_broadcast_timeout_));
      known = bcaster_->KnowsTransaction(cctx.ctx(), swap.DestinationNetwork, *own);
    }
    if (!known) return "payout lookup failed: " + known.error().Message();
    if (*known) {
      *definite = true;
      return "payout " + *own + " in the node's pool";
    }
  }
  // Whatever the raw transaction: the payout's nonce stays held while the swap may go back to a
  // payout, so a used nonce means this payout (or a transaction outside the bridge) took it.
  const std::string sender = resolveReleaseSigning(swap).Sender;
  // Without a reserved nonce, a release sender or a provider this test is skipped, and the result
  // rests on the hash lookups alone.
  if (swap.DestNonce && !sender.empty() && assembler_->Provider != nullptr) {
    core::Result<uint64_t> pending =
        assembler_->Provider->PendingNonce(ctx, swap.DestinationNetwork, sender);
    if (!pending) return "payout nonce lookup failed: " + pending.error().Message();
    // The pending nonce is the next free one. With DestNonce 7, a pending nonce of 7 means 7 is
    // unused, while 8 means it has been taken.
    if (*pending > *swap.DestNonce) {
      *definite = true;
      return "payout nonce " + std::to_string(*swap.DestNonce) + " used on " +
             swap.DestinationNetwork + " (pending nonce " + std::to_string(*pending) + ")";
    }
  }
  return {};
}

// Runs without the swap's lock, so every write checks the stored record again. Up to the
// recording, a failed step goes to rollback, except a balance too small for the gas; after it,
// rollback is no longer called.
void RefundDriver::sendRefund(const core::Context& ctx, const Swap& payout, const Claim& claim,
                              const std::string& wallet_id, const std::string& deposit_addr) {
  const Swap& swap = payout;
  // Stops an attempt that has run too long: once another claim replaced this one, or a refund was
  // recorded, its writes no longer apply.
  auto ours = [&](Swap& s) { return HoldsClaim(s, claim) && s.RefundRawTx.empty(); };
  core::Result<txassembler::BigInt> balance;
  {
    core::ScopedContext bctx(core::WithTimeout(ctx, per_balance_timeout_));
    balance = balance_->Fetch(bctx.ctx(), swap.SourceNetwork, deposit_addr);
  }
  if (!balance) return rollback(ctx, swap, claim, core::Wrap(balance.error(), "fetch balance: "));

  // A missing provider is turned into an ordinary failed result, so it takes the same rollback
  // path as a failed price lookup.
  auto gas_price = assembler_->Provider == nullptr
                       ? core::Result<txassembler::BigInt>(
                             core::Fail(core::New("txassembler: no provider configured")))
                       : assembler_->Provider->SuggestGasPrice(ctx, swap.SourceNetwork);
  if (!gas_price) return rollback(ctx, swap, claim, core::Wrap(gas_price.error(), "gas price: "));

  // At 20 gwei the cost is 20,000,000,000 × 21,000 = 420,000,000,000,000 wei. A balance of
  // 1,000,000,000,000,000 wei then leaves 580,000,000,000,000 to send.
  const txassembler::BigInt gas_cost = *gas_price * kRefundGasLimit;
  const txassembler::BigInt value = *balance - gas_cost;
  // The difference may be negative. A balance that exactly equals the cost gives 0 and also ends
  // here, as there would be nothing to send back.
  if (value <= 0) {
    const std::string balance_wei = balance->str();
    const std::string gas_cost_wei = gas_cost.str();
    // The prefix is what Recover looks for to leave the swap alone. The claim stays on the record,
    // so if this write fails the swap is tried again once the claim is abandoned.
    const std::string text = std::string(kRefundImpossiblePrefix) + "deposit balance " +
                             balance_wei + " wei < gas cost " + gas_cost_wei + " wei";
    (void)PatchIfStatus(store(), ctx, swap.ID, SwapStatus::kRefunding, [&](Swap& s) {
      if (!ours(s)) return false;
      s.LastError = text;
      return true;
    });
    failures_.fetch_add(1, std::memory_order_relaxed);
    log().Warn("refund impossible: balance < gas", "swap_id", swap.ID, "balance_wei", balance_wei,
               "gas_cost_wei", gas_cost_wei);
    return;
  }

  // The value was worked out from this gas price. With a higher one, value plus gas would exceed
  // the balance; with a lower one, some wei would stay behind.
  auto tx = assembler_->PreSignNativeTransfer(ctx, swap.SourceNetwork, deposit_addr, swap.Sender,
                                              value, *gas_price);
  if (!tx) return rollback(ctx, swap, claim, core::Wrap(tx.error(), "preSign refund: "));
  const std::string message =
      "0x" + core::HexEncode(std::span<const uint8_t>(tx->SigHash.data(), tx->SigHash.size()));

  core::Result<mchain::SignResult> signed_;
  {
    // A timeout here can still be rolled back, because this attempt has neither recorded nor sent
    // a transaction yet.
    core::ScopedContext sctx(core::WithTimeout(ctx, per_sign_timeout_));
    signed_ = signer_->SignForWallet(sctx.ctx(), wallet_id, message);
  }
  if (!signed_) {
    return rollback(ctx, swap, claim, core::Wrap(signed_.error(), "MPC sign refund: "));
  }

  auto rsv = txassembler::ParseRSV(signed_->Signature);
  if (!rsv) return rollback(ctx, swap, claim, core::Wrap(rsv.error(), "parse refund signature: "));
  auto raw = txassembler::Finalize(&*tx, rsv->R, rsv->S, rsv->RecoveryID);
  if (!raw) return rollback(ctx, swap, claim, core::Wrap(raw.error(), "finalize refund: "));

  // Recorded before it is sent: from here on this transaction is the swap's refund, followed
  // until it lands (a restart looks it up instead of signing another one).
  auto recorded = PatchIfStatus(store(), ctx, swap.ID, SwapStatus::kRefunding, [&](Swap& s) {
    // Signing may have outlasted the claim, so ownership is checked once more at the last point
    // where the refund can be dropped without having been sent.
    if (!ours(s)) return false;
    s.RefundRawTx = *raw;
    s.RefundNonce = tx->Nonce;
    return true;
  });
  if (!recorded) {
    // The write may have landed: the rollback applies only if it did not.
    return rollback(ctx, swap, claim, core::Wrap(recorded.error(), "record refund: "));
  }
  // The record belongs to someone else now, so the signed transaction is dropped and no rollback
  // is tried.
  if (!recorded->applied) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    log().Warn("refund signed but swap left the claim; not sent", "swap_id", swap.ID, "status",
               recorded->swap.Status);
    return;
  }

  core::Result<broadcast::BroadcastResult> sent;
  {
    core::ScopedContext bctx(core::WithTimeout(ctx, per_broadcast_timeout_));
    // Sends exactly the bytes that were recorded, so the hash followRefund derives later belongs
    // to this transaction.
    sent = bcaster_->Broadcast(bctx.ctx(), swap.SourceNetwork, *raw);
  }
  if (!sent) {
    // The node may have taken it (a timeout) or may take it later: never rolled back, the next
    // tick follows the recorded refund.
    failures_.fetch_add(1, std::memory_order_relaxed);
    log().Warn("refund broadcast failed — following the recorded refund", "swap_id", swap.ID, "err",
               sent.error());
    (void)noteRefundError(ctx, recorded->swap, *raw,
                          std::string(kRefundResendPrefix) +
                              core::ExcerptUtf8(sent.error().Message(), kMaxRefundCauseBytes));
    return;
  }
  // recorded->swap carries the RefundNonce just stored, which finishRefund logs; the older copy in
  // swap lacks it.
  finishRefund(ctx, recorded->swap, *raw, sent->TxHash, value.str(), "sent");
}

void RefundDriver::finishRefund(const core::Context& ctx, const Swap& swap, const std::string& raw,
                                const std::string& tx_hash, const std::string& value_wei,
                                std::string_view how) {
  // The deposit has left. The swap becomes "refunded" only from "refunding" with this refund: one
  // an operator moved meanwhile keeps its status, and the refund's hash goes to the log for them.
  auto done = PatchIfStatus(store(), ctx, swap.ID, SwapStatus::kRefunding, [&](Swap& s) {
    // The recorded transaction is the guard here, not the claim, because a later tick may finish a
    // refund that another process claimed and sent.
    if (s.RefundRawTx != raw) return false;
    s.Status = SwapStatus::kRefunded;
    s.RefundTxHash = tx_hash;
    ClearClaim(s);
    s.LastError.clear();
    s.LastErrorAt = core::Time();
    return true;
  });
  // Counted as a failure although the transfer went out, since the record could not be closed. The
  // status is logged only when the Patch returned a record.
  if (!done || !done->applied) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    log().Error("refund sent but swap left refunding status", "swap_id", swap.ID, "refund_tx_hash",
                tx_hash, "status",
                done ? std::string(StatusText(done->swap.Status)) : std::string(), "err",
                done ? core::Error() : done.error());
    return;
  }
  successes_.fetch_add(1, std::memory_order_relaxed);
  log().Info("refund completed", "swap_id", swap.ID, "refund_tx_hash", tx_hash, "refund_value_wei",
             value_wei, "refund_nonce", swap.RefundNonce.value_or(0), "how", how);
}

bool RefundDriver::noteRefundError(const core::Context& ctx, const Swap& swap,
                                   const std::string& raw, const std::string& text) {
  // Comparing with the listed copy first saves a store write on every tick while the same problem
  // lasts. The guard compares again on the stored record, so true means the text is new, and
  // callers use that to log a lasting problem once.
  if (swap.LastError == text) return false;
  auto noted = PatchIfStatus(store(), ctx, swap.ID, SwapStatus::kRefunding, [&](Swap& s) {
    if (s.RefundRawTx != raw || s.LastError == text) return false;
    s.LastError = text;
    return true;
  });
  return noted && noted->applied;
}

// Goes through the refunding swaps one by one: a recorded refund is followed, a swap waiting for
// an operator or under a live claim is skipped, and an abandoned claim is taken over after the
// payout check.
void RefundDriver::Recover(const core::Context& ctx) {
  SwapFilter filter;
  filter.Status = SwapStatus::kRefunding;
  core::Result<std::vector<Swap>> claimed = store().List(ctx, filter);
  if (!claimed) {
    log().Warn("refund driver: list refunding swaps", "err", claimed.error());
    return;
  }
  const core::Time now = clock_();
  const ClaimOwner owner = Owner(started_at_);
  for (const Swap& swap : *claimed) {
    // Checked between swaps, so a stop request does not start work on the next one.
    if (ctx.Done()) return;
    if (!swap.RefundRawTx.empty()) {
      followRefund(ctx, swap);
      continue;
    }
    // Waiting for an operator, or still being worked on.
    if (swap.LastError.starts_with(kRefundImpossiblePrefix) ||
        swap.LastError.starts_with(kRefundHeldPrefix) ||
        !ClaimAbandoned(swap, owner, now, claim_timeout_)) {
      continue;
    }
    const auto [wallet_id, deposit_addr] = DepositWallet(swap);
    if (wallet_id.empty() || deposit_addr.empty()) continue;
    // The first claim cleared the payout, yet its nonce tells whether it may have been sent.
    bool definite = false;
    if (std::string why = payoutMayLand(ctx, swap, &definite); !why.empty()) {
      // A failed lookup proves nothing, so the record is left as it is and the swap comes up again
      // on the next tick.
      if (!definite) {
        log().Warn("abandoned refund claim: payout lookup failed", "swap_id", swap.ID, "reason",
                   why);
        continue;
      }
      // The prefix makes the following ticks skip this swap, so the hold is counted and logged
      // once.
      const std::string text = std::string(kRefundHeldPrefix) + why +
                               " — the payout may have been sent; waiting for an operator";
      auto held = PatchIfStatus(store(), ctx, swap.ID, SwapStatus::kRefunding, [&](Swap& s) {
        if (!s.RefundRawTx.empty()) return false;
        s.LastError = text;
        return true;
      });
      if (held && held->applied) {
        failures_.fetch_add(1, std::memory_order_relaxed);
        log().Error("abandoned refund claim held: payout may have been sent", "swap_id", swap.ID,
                    "reason", why);
      }
      continue;
    }
    const Claim claim = NewClaim(clock_());
    auto taken = PatchIfStatus(store(), ctx, swap.ID, SwapStatus::kRefunding, [&](Swap& s) {
      // The stored claim must still be the one judged abandoned. If two replicas try this
      // together, the first write replaces the claim and the second finds a different one and
      // gives up.
      if (!s.RefundRawTx.empty() || !SameClaim(s, swap)) return false;
      SetClaim(s, claim);
      return true;
    });
    if (!taken || !taken->applied) continue;
    candidates_.fetch_add(1, std::memory_order_relaxed);
    log().Warn("abandoned refund claim → refunding again", "swap_id", swap.ID, "claimed_at",
               swap.ClaimedAt ? swap.ClaimedAt->UTC().FormatRFC3339Nano() : std::string(),
               "claimed_by", swap.ClaimedBy);
    // taken->swap no longer has a payout transaction, so a rollback of this attempt chooses
    // kBridgeTransferPending.
    sendRefund(ctx, taken->swap, claim, wallet_id, deposit_addr);
  }
}

// Asks for the receipt first, then for the pool, and sends again only when the node knows neither.
// Sending the same bytes again cannot pay twice, because the transaction keeps its nonce and its
// hash.
void RefundDriver::followRefund(const core::Context& ctx, const Swap& swap) {
  const std::string& raw = swap.RefundRawTx;
  const std::optional<std::string> own = rawTxHash(raw);
  // Without a hash nothing can be looked up, and sending the text again would not help, so only
  // the note is written.
  if (!own) {
    if (noteRefundError(ctx, swap, raw,
                        "Recorded refund transaction is not hex — waiting for an operator")) {
      log().Error("recorded refund unreadable", "swap_id", swap.ID);
    }
    return;
  }
  core::Result<std::optional<broadcast::Receipt>> receipt;
  {
    core::ScopedContext cctx(core::WithTimeout(ctx, per_broadcast_timeout_));
    receipt = bcaster_->TransactionReceipt(cctx.ctx(), swap.SourceNetwork, *own);
  }
  // Not knowing is no reason to send again; the next tick asks once more.
  if (!receipt) {
    log().Warn("refund receipt lookup failed", "swap_id", swap.ID, "refund_tx_hash", *own, "err",
               receipt.error());
    return;
  }
  if (receipt->has_value()) {
    if ((*receipt)->Success) return finishRefund(ctx, swap, raw, *own, "", "mined");
    // The swap stays in refunding, so this receipt is read again on later ticks; the return value
    // keeps the failure from being counted each time.
    if (noteRefundError(
            ctx, swap, raw,
            "Refund reverted on the source chain (tx " + *own + ") — waiting for an operator")) {
      failures_.fetch_add(1, std::memory_order_relaxed);
      log().Error("refund reverted", "swap_id", swap.ID, "refund_tx_hash", *own);
    }
    return;
  }
  core::Result<bool> known;
  {
    core::ScopedContext cctx(core::WithTimeout(ctx, per_broadcast_timeout_));
    known = bcaster_->KnowsTransaction(cctx.ctx(), swap.SourceNetwork, *own);
  }
  if (!known) {
    log().Warn("refund lookup failed", "swap_id", swap.ID, "refund_tx_hash", *own, "err",
               known.error());
    return;
  }
  if (*known) {
    log().Debug("refund pending", "swap_id", swap.ID, "refund_tx_hash", *own);
    return;
  }
  // Unknown to the node (never sent, or dropped): the same transaction again.
  log().Warn("recorded refund unknown to the node → sending it again", "swap_id", swap.ID,
             "refund_tx_hash", *own);
  core::Result<broadcast::BroadcastResult> sent;
  {
    core::ScopedContext bctx(core::WithTimeout(ctx, per_broadcast_timeout_));
    sent = bcaster_->Broadcast(bctx.ctx(), swap.SourceNetwork, raw);
  }
  // Uses the hash computed from the recorded bytes, the same one the earlier lookups used. The
  // value is not kept on the swap, so the log gets an empty one.
  if (sent) return finishRefund(ctx, swap, raw, *own, "", "sent again");
  // The node already has the transaction, so this is no failure; a later tick finds it in the pool
  // or mined.
  if (saysAlreadyKnown(sent.error())) return;
  // Counted for each failed send, before the text is compared, so a lasting refusal raises the
  // counter on every tick.
  failures_.fetch_add(1, std::memory_order_relaxed);
  if (saysNonceUsed(sent.error())) {
    // No receipt of its own hash, yet its nonce is used: another transaction of the deposit
    // address took it, and this refund can never be mined.
    if (noteRefundError(ctx, swap, raw,
                        "Refund nonce already used by another transaction (no receipt for tx " +
                            *own + ") — waiting for an operator")) {
      log().Error("refund nonce taken by another transaction", "swap_id", swap.ID, "refund_tx_hash",
                  *own);
    }
    return;
  }
  log().Warn("refund broadcast failed — following the recorded refund", "swap_id", swap.ID, "err",
             sent.error());
  (void)noteRefundError(ctx, swap, raw,
                        std::string(kRefundResendPrefix) +
                            core::ExcerptUtf8(sent.error().Message(), kMaxRefundCauseBytes));
}

void RefundDriver::rollback(const core::Context& ctx, const Swap& payout, const Claim& claim,
                            const core::Error& cause) {
  const std::string& id = payout.ID;
  failures_.fetch_add(1, std::memory_order_relaxed);
  // Decides where the swap returns to. With the old raw transaction at hand the payout can be
  // broadcast again; after a claim taken over by Recover it is empty, and the payout has to be
  // signed anew.
  const bool restore = !payout.DestRawTx.empty();
  log().Warn(restore ? "refund failed — rolling back to broadcasting"
                     : "refund failed — payout to be signed again with its nonce",
             "swap_id", id, "err", cause);
  const std::string text = truncRefundErr(cause);
  (void)PatchIfStatus(store(), ctx, id, SwapStatus::kRefunding, [&](Swap& s) {
    // Makes rollback harmless after an uncertain recording: if the refund did reach the store,
    // RefundRawTx is set and the swap stays in refunding.
    if (!HoldsClaim(s, claim) || !s.RefundRawTx.empty()) return false;
    s.Status = restore ? SwapStatus::kBridgeTransferPendingBroadcasting
                       : SwapStatus::kBridgeTransferPending;
    ClearClaim(s);
    // LastErrorAt is not touched, so the waiting period does not start again. A swap back in
    // broadcasting whose new text still contains "insufficient funds" can qualify on the next
    // tick.
    s.LastError = text;
    s.DestRawTx = payout.DestRawTx;
    s.Signature = payout.Signature;
    return true;
  });
}

// The status is tested first because refund claims use the same ClaimedAt field; only in
// broadcasting does it stand for a payout being sent. A swap without a claim time has no lease.
bool RefundDriver::broadcastLeased(const Swap& swap, const ClaimOwner& owner,
                                   const core::Time& now) const {
  return swap.Status == SwapStatus::kBridgeTransferPendingBroadcasting &&
         swap.ClaimedAt.has_value() && !ClaimAbandoned(swap, owner, now, broadcast_lease_);
}

// For network "base" and "w1###0xAB" the key is "base", a newline and "0xab". The wallet id is
// left out and the case folded, so two spellings of one address share a lane. Without "###" the
// key is empty, and refundOne drops such a swap anyway.
std::string RefundDriver::LaneKey(const Swap& swap) const {
  const size_t at = swap.DepositAddress.find("###");
  if (at == std::string::npos) return {};
  return swap.SourceNetwork + '\n' +
         core::ToLower(std::string_view(swap.DepositAddress).substr(at + 3));
}

}  // namespace bridge
