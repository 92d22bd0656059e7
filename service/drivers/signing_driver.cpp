/*
 * Signs the payout of each pending swap and moves the swap on to broadcasting, one step short of
 * sending anything. DriverLoop supplies the ticks and hands pending swaps to ProcessOne, which
 * claims a swap, reserves a nonce, builds the transaction, has it signed and stores the result.
 * Swaps handled side by side share only atomic counters and the nonce reserver; everything else an
 * attempt must remember lives in the swap record. Because the record can change during the slow
 * calls in between, the claim, the release and the final write each recheck its status inside the
 * patch. Recover uses the same claim data to free swaps whose attempt never finished.
 */
#include "service/drivers/signing_driver.h"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "core/hex.h"
#include "core/sha256.h"
#include "core/strings.h"
#include "internal/json/encode.h"
#include "internal/txassembler/signature.h"
#include "internal/txassembler/transaction.h"
#include "service/store/patch_if_status.h"

namespace bridge {
namespace {

// The status here selects the swaps the loop works on, and it must stay the status that ProcessOne
// claims from; otherwise each claim would find the wrong status and do nothing.
constexpr DriverShape kSigningShape{
    .status = SwapStatus::kBridgeTransferPending,
    .started = "signing driver started",
    .stopped = "signing driver stopped",
    .list_failed = "signing driver: list bridge_transfer_pending swaps",
    .tick = "signing driver tick",
    .tick_count_key = "pending_sign",
    .setting_key = "per_sign_timeout",
    .running_key = "signing_driver",
    .stats_key = "signing_stats",
};

// Plain decimal notation, shortest text that reads back to `v` (0.5, 100, 0.000001).
std::string PlainDecimal(double v) {
  // The longest results come from tiny values: a negative number near 1e-308 with 17 significant
  // digits takes about 327 characters, more than the 309 digits of the largest double.
  char buf[400];  // enough for any double in fixed notation
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

}  // namespace

// A half-filled release pair is ignored as a whole, so a wallet is never combined with an address
// from the other source. Only the first separator splits: "a###b###c" gives wallet "a" and sender
// "b###c".
ReleaseSigning resolveReleaseSigning(const Swap& swap) {
  if (!swap.ReleaseWalletID.empty() && !swap.ReleaseAddress.empty()) {
    return {swap.ReleaseWalletID, swap.ReleaseAddress};
  }
  const size_t at = swap.DepositAddress.find("###");
  if (at == std::string::npos) return {"", swap.DepositAddress};
  // The 3 is the length of "###". A deposit address that starts with the separator gives an empty
  // wallet id, which ProcessOne treats as having no wallet.
  return {swap.DepositAddress.substr(0, at), swap.DepositAddress.substr(at + 3)};
}

// The signed text depends on field order, separators and number format, so changing one of them
// changes the hash. With id "swap-1", address "0xabc", amount 0.5, network "BASE_SEPOLIA" and
// asset "ETH", the hashed text is "swap-1|0xabc|0.5|BASE_SEPOLIA|ETH".
std::string buildSigningMessage(const Swap& swap) {
  std::string text = swap.ID;
  text += '|';
  text += swap.DestinationAddress;
  text += '|';
  text += PlainDecimal(swap.Amount);
  text += '|';
  text += swap.DestinationNetwork;
  text += '|';
  text += swap.DestinationAsset;
  const core::Sha256Digest digest = core::Sha256(text);
  return "0x" + core::HexEncode(std::span<const uint8_t>(digest.data(), digest.size()));
}

// The arguments are moved into the base and the members, so later initialisers must read the
// members: the default reserver takes store_ptr() because store has already been moved from. The
// checks in the body run after all initialisers, which is why started_at_ tests the clock before
// calling it.
SigningDriver::SigningDriver(std::shared_ptr<SwapStore> store,
                             std::shared_ptr<const MPCSigner> signer, core::Duration interval,
                             logging::Logger logger,
                             std::shared_ptr<const txassembler::Assembler> assembler,
                             core::Duration per_sign_timeout, core::Duration claim_timeout,
                             core::Clock clock)
    : DriverLoop(std::move(store), PositiveOr(interval, kDefaultSigningInterval), std::move(logger),
                 kSigningShape, PositiveOr(per_sign_timeout, kPerSignTimeout)),
      signer_(std::move(signer)),
      assembler_(std::move(assembler)),
      per_sign_timeout_(PositiveOr(per_sign_timeout, kPerSignTimeout)),
      claim_timeout_(PositiveOr(claim_timeout, kSigningClaimTimeout)),
      clock_(std::move(clock)),
      started_at_(clock_ ? clock_() : core::Time()),
      nonces_(std::make_shared<BookNonceReserver>(store_ptr())) {
  if (signer_ == nullptr) core::Fatal("Assert failed: signing driver without a signer");
  if (!clock_) core::Fatal("Assert failed: signing driver without a clock");
}

// Each counter is read on its own, so a snapshot taken during a tick may show an attempt whose
// outcome is not counted yet.
SigningDriverStats SigningDriver::Stats() const {
  return SigningDriverStats{
      .Ticks = ticks(),
      .Attempts = attempts_.load(std::memory_order_relaxed),
      .Successes = successes_.load(std::memory_order_relaxed),
      .Failures = failures_.load(std::memory_order_relaxed),
      .ListErrors = list_errors(),
  };
}

std::string SigningDriver::StatsJSON() const { return json::Marshal(Stats()); }

void SigningDriver::ProcessOne(const core::Context& ctx, const Swap& swap) {
  const ReleaseSigning who = resolveReleaseSigning(swap);
  // Returning before the counter keeps swaps without a wallet out of the statistics; otherwise
  // they would add an attempt on every tick.
  if (who.WalletID.empty()) return;
  attempts_.fetch_add(1, std::memory_order_relaxed);

  // The asset paid out. One that cannot be paid as named is never paid as anything else: the
  // swap stays where it is with the reason, for an operator.
  std::string asset;
  // The same condition decides further down whether a transaction is built. Without an assembler
  // or a sender the asset stays empty and the legacy message is signed.
  if (assembler_ != nullptr && !who.Sender.empty()) {
    std::optional<std::string> payable = payoutAsset(swap);
    if (!payable) {
      const std::string why = unpayableAssetText(swap);
      // The swap stays pending and comes back each tick, so the record and the log are written
      // only when the reason changes. The failure counter still rises every time.
      if (swap.LastError != why) {
        (void)PatchIfStatus(store(), ctx, swap.ID, SwapStatus::kBridgeTransferPending,
                            [&](Swap& s) { s.LastError = why; });
        log().Error("destination asset cannot be paid; swap left for an operator", "swap_id",
                    swap.ID, "network", swap.DestinationNetwork, "asset", swap.DestinationAsset);
      }
      failures_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    asset = std::move(*payable);

    // A swap signed before whose payout nonce the chain has used (its payout may have been paid)
    // is not claimed again: it stays with the reason, for an operator.
    if (swap.DestNonce && assembler_->Provider != nullptr) {
      core::Result<uint64_t> pending =
          assembler_->Provider->PendingNonce(ctx, swap.DestinationNetwork, who.Sender);
      // The pending count is the next unused nonce, so a lower stored nonce is spent: with pending
      // 3, nonce 2 is refused while 3 or 7 may still be used. A failed query does not refuse the
      // swap here; the query after the claim decides then.
      if (pending && *pending > *swap.DestNonce) {
        const std::string why = earlierNonceUsedText(*swap.DestNonce);
        if (swap.LastError != why) {
          (void)PatchIfStatus(store(), ctx, swap.ID, SwapStatus::kBridgeTransferPending,
                              [&](Swap& s) { s.LastError = why; });
          log().Error("payout nonce unavailable", "swap_id", swap.ID, "nonce", *swap.DestNonce,
                      "pending_nonce", *pending);
        }
        failures_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
  }

  // Claim. A swap someone else claimed first is not taken over. The claim (its time and this
  // replica) is its identity: every later write of this attempt checks that the record still
  // carries it.
  const Claim claim = NewClaim(clock_());
  auto claimed =
      PatchIfStatus(store(), ctx, swap.ID, SwapStatus::kBridgeTransferPending, [&](Swap& s) {
        s.Status = SwapStatus::kBridgeTransferPendingSigning;
        SetClaim(s, claim);
      });
  // A store error and a swap that has left the pending status both end here. Such an attempt
  // counts as neither a success nor a failure.
  if (!claimed || !claimed->applied) return;
  // Given to the reserver so that it can check the record as it stands at reservation time, not as
  // it was when claimed.
  auto ours = [&](const Swap& s) {
    return s.Status == SwapStatus::kBridgeTransferPendingSigning && HoldsClaim(s, claim);
  };

  // The payout transaction, when one can be built.
  std::optional<txassembler::Unsigned> tx;
  std::string message;
  if (assembler_ != nullptr && !who.Sender.empty()) {
    // The payout's nonce, reserved in the record before anything is signed (the reserver
    // serialises reservations of one sender). The node's pending count is only the floor of the
    // search (the reservations decide which nonce is free), so it is asked for outside that,
    // beside the other swaps of the tick.
    core::Result<uint64_t> pending =
        assembler_->Provider == nullptr
            ? core::Result<uint64_t>(core::Fail(core::New("no nonce provider")))
            : assembler_->Provider->PendingNonce(ctx, swap.DestinationNetwork, who.Sender);
    if (!pending) {
      failures_.fetch_add(1, std::memory_order_relaxed);
      log().Warn("tx assembler PreSign failed", "swap_id", swap.ID, "err",
                 core::Wrap(pending.error(), "PendingNonce: "));
      giveBack(ctx, swap.ID, claim, kSigningBuildFailedText);
      return;
    }
    // The swap's own nonce comes from the claim's result because the listed copy may be older. An
    // earlier attempt that was given back leaves its nonce in the record, and passing it as own
    // lets the new attempt reuse it.
    core::Result<NonceReservation> reserved = nonces_->Reserve(
        ctx, NonceRequest{.swap_id = swap.ID,
                          .network = swap.DestinationNetwork,
                          .sender_key = PayoutSenderKey(swap.DestinationNetwork, who.Sender),
                          .pending = *pending,
                          .own = claimed->swap.DestNonce,
                          .still_ours = ours,
                          .generation = ticks()});
    if (!reserved) {
      failures_.fetch_add(1, std::memory_order_relaxed);
      log().Warn("reserve payout nonce", "swap_id", swap.ID, "err", reserved.error());
      giveBack(ctx, swap.ID, claim, kSigningBuildFailedText);
      return;
    }
    // There is no giveBack here: the record no longer carries this claim, so its status is not
    // this attempt's to change.
    if (reserved->outcome == NonceReservation::Outcome::kLeftClaim) {
      failures_.fetch_add(1, std::memory_order_relaxed);
      log().Warn("reserve payout nonce", "swap_id", swap.ID, "err",
                 core::New("swap left signing status"));
      return;
    }
    // The check before the claim does not make this one redundant, since the chain can use the
    // nonce between the two.
    if (reserved->outcome == NonceReservation::Outcome::kEarlierNonceUsed) {
      const std::string why = earlierNonceUsedText(reserved->nonce);
      failures_.fetch_add(1, std::memory_order_relaxed);
      log().Warn("payout nonce unavailable", "swap_id", swap.ID, "err",
                 core::Error::Wrapping(why, ErrEarlierPayoutNonceUsed));
      giveBack(ctx, swap.ID, claim, why);
      return;
    }
    const uint64_t nonce = reserved->nonce;
    // The amount is ReceiveAmount when it is positive, else the full Amount. With Amount 1 of an
    // 18-decimal coin, a ReceiveAmount of 0.98 pays 980000000000000000 wei and a ReceiveAmount of
    // 0 pays 1000000000000000000.
    const txassembler::SwapIntent intent{
        .DestinationNetwork = swap.DestinationNetwork,
        .DestinationAsset = asset,
        .DestinationAddress = swap.DestinationAddress,
        .Amount = swap.ReceiveAmount > 0 ? swap.ReceiveAmount : swap.Amount,
        .SenderAddress = who.Sender,
        .Nonce = nonce,
    };
    auto built = assembler_->PreSign(ctx, intent);
    if (!built) {
      failures_.fetch_add(1, std::memory_order_relaxed);
      log().Warn("tx assembler PreSign failed", "swap_id", swap.ID, "err", built.error());
      giveBack(ctx, swap.ID, claim, kSigningBuildFailedText);
      return;
    }
    tx = std::move(*built);
    // The signer gets the hash of this exact transaction, so tx must stay unchanged until Finalize
    // joins it with the signature.
    message =
        "0x" + core::HexEncode(std::span<const uint8_t>(tx->SigHash.data(), tx->SigHash.size()));
  } else {
    message = buildSigningMessage(swap);
  }

  core::Result<mchain::SignResult> signed_;
  {
    // The inner scope ends the timeout context with the call. The store writes below use the outer
    // ctx, so a signing call that ran out of time can still give its swap back.
    core::ScopedContext sign_ctx(core::WithTimeout(ctx, per_sign_timeout_));
    signed_ = signer_->SignForWallet(sign_ctx.ctx(), who.WalletID, message);
  }
  if (!signed_) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    log().Warn("signing ceremony failed", "swap_id", swap.ID, "wallet_id", who.WalletID, "err",
               signed_.error());
    giveBack(ctx, swap.ID, claim, kSigningCeremonyFailedText);
    return;
  }

  std::string raw_tx;
  if (tx) {
    auto rsv = txassembler::ParseRSV(signed_->Signature);
    if (!rsv) {
      failures_.fetch_add(1, std::memory_order_relaxed);
      log().Warn("parse MPC signature failed", "swap_id", swap.ID, "err", rsv.error());
      // The empty text keeps whatever last_error the swap already had; the cause goes to the log
      // only.
      giveBack(ctx, swap.ID, claim, "");
      return;
    }
    auto raw = txassembler::Finalize(&*tx, rsv->R, rsv->S, rsv->RecoveryID);
    if (!raw) {
      failures_.fetch_add(1, std::memory_order_relaxed);
      log().Warn("tx assembler Finalize failed", "swap_id", swap.ID, "err", raw.error());
      giveBack(ctx, swap.ID, claim, "");
      return;
    }
    raw_tx = std::move(*raw);
  }

  // Signature, raw transaction and new status go into one patch, so a swap still in signing status
  // has no half-stored result of this attempt.
  auto persisted =
      PatchIfStatus(store(), ctx, swap.ID, SwapStatus::kBridgeTransferPendingSigning, [&](Swap& s) {
        // The status alone is not enough: after a takeover the swap is in signing status again,
        // but under another claim. Returning false leaves the record as it is and applied false.
        if (!HoldsClaim(s, claim)) return false;
        s.Signature = signed_->Signature;
        s.MPCSessionID = signed_->SessionID;
        if (!raw_tx.empty()) s.DestRawTx = raw_tx;
        s.Status = SwapStatus::kBridgeTransferPendingBroadcasting;
        ClearClaim(s);
        s.LastError.clear();
        s.LastErrorAt = core::Time();
        return true;
      });
  // Nothing is given back after a failed write. If the record still carries the claim, the swap
  // waits until Recover finds that claim abandoned.
  if (!persisted) {
    log().Warn("persist signature", "swap_id", swap.ID, "err", persisted.error());
    failures_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Counted before the applied check, so a signature that arrives after the swap has moved on
  // still counts as a success.
  successes_.fetch_add(1, std::memory_order_relaxed);
  if (!persisted->applied) {
    // An operator moved the swap while it was being signed, or the claim went stale and was
    // taken over: the signature is dropped (nothing was sent), and the log must not claim an
    // advance that did not happen.
    log().Warn("signature received but swap left signing status", "swap_id", swap.ID, "status",
               persisted->swap.Status, "session_id", signed_->SessionID);
    return;
  }
  log().Info("signature received → advanced to broadcasting", "swap_id", swap.ID, "wallet_id",
             who.WalletID, "session_id", signed_->SessionID, "raw_tx_assembled", !raw_tx.empty());
}

// An engaged but empty string means the native coin, while nullopt means do not pay; callers must
// keep the two apart. The asset is returned as the swap spells it, so "usdc" stays "usdc".
std::optional<std::string> SigningDriver::payoutAsset(const Swap& swap) const {
  if (swap.DestinationAsset.empty()) return std::string();
  // Without a lookup no named asset can be confirmed, so even "ETH" is refused; only an empty
  // asset passes.
  if (!assembler_->Tokens) return std::nullopt;
  std::optional<txassembler::TokenInfo> token =
      assembler_->Tokens(swap.DestinationNetwork, swap.DestinationAsset);
  if (!token) return std::nullopt;
  return swap.DestinationAsset;
}

// ProcessOne compares this text with last_error to avoid repeated writes, so it must be the same
// for the same nonce. A time or a changing count in it would cause a write and a log line every
// tick.
std::string earlierNonceUsedText(uint64_t nonce) {
  return "Earlier payout nonce " + std::to_string(nonce) +
         " already used on the destination chain — check the payout; waiting for an operator";
}

std::string unpayableAssetText(const Swap& swap) {
  return "Destination asset " + swap.DestinationAsset + " has no payout on " +
         swap.DestinationNetwork + " — waiting for an operator";
}

// The nonce in the record is left alone, so the next attempt offers it to the reserver as its own.
void SigningDriver::giveBack(const core::Context& ctx, const std::string& id, const Claim& claim,
                             std::string_view last_error) {
  (void)store().Patch(ctx, id, [&](Swap& s) {
    // Both tests are needed: a swap that was moved on, or claimed again by another attempt, keeps
    // its status and its claim.
    if (s.Status == SwapStatus::kBridgeTransferPendingSigning && HoldsClaim(s, claim)) {
      s.Status = SwapStatus::kBridgeTransferPending;
      ClearClaim(s);
    }
    if (!last_error.empty()) s.LastError = std::string(last_error);
  });
}

void SigningDriver::Recover(const core::Context& ctx) {
  SwapFilter filter;
  filter.Status = SwapStatus::kBridgeTransferPendingSigning;
  core::Result<std::vector<Swap>> claimed = store().List(ctx, filter);
  if (!claimed) {
    log().Warn("signing driver: list bridge_transfer_pending_signing swaps", "err",
               claimed.error());
    return;
  }
  // One reading serves the whole pass, so all claims are judged against the same moment.
  const core::Time now = clock_();
  const ClaimOwner owner = Owner(started_at_);
  for (const Swap& swap : *claimed) {
    // Stopping between swaps leaves no partial change; the remaining claims are looked at in a
    // later pass.
    if (ctx.Done()) return;
    // With the default timeout of 10 minutes, a claim aged 9 minutes 59 seconds is live and one
    // aged exactly 10 minutes is abandoned. A claim without a time also counts as abandoned.
    if (!ClaimAbandoned(swap, owner, now, claim_timeout_)) continue;
    // Only the claim seen here is released: one taken again meanwhile is live.
    auto released = PatchIfStatus(store(), ctx, swap.ID, SwapStatus::kBridgeTransferPendingSigning,
                                  [&](Swap& s) {
                                    // Compares the record now with the copy that was listed, since
                                    // the claim may have been released and taken again after the
                                    // listing.
                                    if (!SameClaim(s, swap)) return false;
                                    s.Status = SwapStatus::kBridgeTransferPending;
                                    ClearClaim(s);
                                    return true;
                                  });
    if (!released) {
      log().Warn("release abandoned signing claim", "swap_id", swap.ID, "err", released.error());
      // A failed release affects this swap only; it keeps its claim and the others are still
      // tried.
      continue;
    }
    if (!released->applied) continue;
    log().Warn("abandoned signing claim → signing again", "swap_id", swap.ID, "claimed_at",
               swap.ClaimedAt ? swap.ClaimedAt->UTC().FormatRFC3339Nano() : std::string(),
               "claimed_by", swap.ClaimedBy, "dest_nonce",
               swap.DestNonce ? std::to_string(*swap.DestNonce) : std::string());
  }
}

}  // namespace bridge
