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
  char buf[400];  // enough for any double in fixed notation
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

}  // namespace

ReleaseSigning resolveReleaseSigning(const Swap& swap) {
  if (!swap.ReleaseWalletID.empty() && !swap.ReleaseAddress.empty()) {
    return {swap.ReleaseWalletID, swap.ReleaseAddress};
  }
  const size_t at = swap.DepositAddress.find("###");
  if (at == std::string::npos) return {"", swap.DepositAddress};
  return {swap.DepositAddress.substr(0, at), swap.DepositAddress.substr(at + 3)};
}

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
      started_at_(clock_ ? clock_() : core::Time()) {
  if (signer_ == nullptr) core::Fatal("Assert failed: signing driver without a signer");
  if (!clock_) core::Fatal("Assert failed: signing driver without a clock");
}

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
  if (who.WalletID.empty()) return;
  attempts_.fetch_add(1, std::memory_order_relaxed);

  // The asset paid out. One that cannot be paid as named is never paid as anything else: the
  // swap stays where it is with the reason, for an operator.
  std::string asset;
  if (assembler_ != nullptr && !who.Sender.empty()) {
    std::optional<std::string> payable = payoutAsset(swap);
    if (!payable) {
      const std::string why = unpayableAssetText(swap);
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

  // Claim. A swap someone else claimed first is not taken over. The claim's time is its identity:
  // every later write of this attempt checks that the record still carries it.
  const core::Time claimed_at = clock_();
  auto claim =
      PatchIfStatus(store(), ctx, swap.ID, SwapStatus::kBridgeTransferPending, [&](Swap& s) {
        s.Status = SwapStatus::kBridgeTransferPendingSigning;
        s.ClaimedAt = claimed_at;
      });
  if (!claim || !claim->applied) return;
  auto ours = [&](Swap& s) { return HoldsClaim(s, claimed_at); };

  // The payout transaction, when one can be built.
  std::optional<txassembler::Unsigned> tx;
  std::string message;
  if (assembler_ != nullptr && !who.Sender.empty()) {
    // The payout's nonce, reserved in the record before anything is signed. Allocation is
    // serialised: the next one must see this reservation. The node's pending count is only the
    // floor of the search (the reservations decide which nonce is free), so it is asked for
    // outside the lock, beside the other swaps of the tick.
    core::Result<uint64_t> pending =
        assembler_->Provider == nullptr
            ? core::Result<uint64_t>(core::Fail(core::New("no nonce provider")))
            : assembler_->Provider->PendingNonce(ctx, swap.DestinationNetwork, who.Sender);
    core::Result<uint64_t> nonce;
    if (!pending) {
      nonce = core::Fail(core::Wrap(pending.error(), "PendingNonce: "));
    } else {
      std::lock_guard lock(nonce_mu_);
      nonce = allocateNonce(ctx, swap, who.Sender, *pending);
      if (nonce) {
        auto reserved = PatchIfStatus(store(), ctx, swap.ID,
                                      SwapStatus::kBridgeTransferPendingSigning, [&](Swap& s) {
                                        if (!ours(s)) return false;
                                        s.DestNonce = *nonce;
                                        return true;
                                      });
        // A failed write may still have landed: the nonce counts as held either way (at worst
        // it is skipped until the book is read again).
        if (!reserved || reserved->applied) {
          nonces_.Hold(PayoutSenderKey(swap.DestinationNetwork, who.Sender), *nonce, swap.ID);
        }
        if (!reserved || !reserved->applied) {
          failures_.fetch_add(1, std::memory_order_relaxed);
          log().Warn("reserve payout nonce", "swap_id", swap.ID, "err",
                     reserved ? core::New("swap left signing status") : reserved.error());
          return;
        }
      }
    }
    if (!nonce) {
      failures_.fetch_add(1, std::memory_order_relaxed);
      log().Warn(nonce.error().Is(ErrEarlierPayoutNonceUsed) ? "payout nonce unavailable"
                                                             : "tx assembler PreSign failed",
                 "swap_id", swap.ID, "err", nonce.error());
      giveBack(ctx, swap.ID, claimed_at,
               nonce.error().Is(ErrEarlierPayoutNonceUsed) ? nonce.error().Message()
                                                           : std::string(kSigningBuildFailedText));
      return;
    }
    const txassembler::SwapIntent intent{
        .DestinationNetwork = swap.DestinationNetwork,
        .DestinationAsset = asset,
        .DestinationAddress = swap.DestinationAddress,
        .Amount = swap.ReceiveAmount > 0 ? swap.ReceiveAmount : swap.Amount,
        .SenderAddress = who.Sender,
        .Nonce = *nonce,
    };
    auto built = assembler_->PreSign(ctx, intent);
    if (!built) {
      failures_.fetch_add(1, std::memory_order_relaxed);
      log().Warn("tx assembler PreSign failed", "swap_id", swap.ID, "err", built.error());
      giveBack(ctx, swap.ID, claimed_at, kSigningBuildFailedText);
      return;
    }
    tx = std::move(*built);
    message =
        "0x" + core::HexEncode(std::span<const uint8_t>(tx->SigHash.data(), tx->SigHash.size()));
  } else {
    message = buildSigningMessage(swap);
  }

  core::Result<mchain::SignResult> signed_;
  {
    core::ScopedContext sign_ctx(core::WithTimeout(ctx, per_sign_timeout_));
    signed_ = signer_->SignForWallet(sign_ctx.ctx(), who.WalletID, message);
  }
  if (!signed_) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    log().Warn("signing ceremony failed", "swap_id", swap.ID, "wallet_id", who.WalletID, "err",
               signed_.error());
    giveBack(ctx, swap.ID, claimed_at, kSigningCeremonyFailedText);
    return;
  }

  std::string raw_tx;
  if (tx) {
    auto rsv = txassembler::ParseRSV(signed_->Signature);
    if (!rsv) {
      failures_.fetch_add(1, std::memory_order_relaxed);
      log().Warn("parse MPC signature failed", "swap_id", swap.ID, "err", rsv.error());
      giveBack(ctx, swap.ID, claimed_at, "");
      return;
    }
    auto raw = txassembler::Finalize(&*tx, rsv->R, rsv->S, rsv->RecoveryID);
    if (!raw) {
      failures_.fetch_add(1, std::memory_order_relaxed);
      log().Warn("tx assembler Finalize failed", "swap_id", swap.ID, "err", raw.error());
      giveBack(ctx, swap.ID, claimed_at, "");
      return;
    }
    raw_tx = std::move(*raw);
  }

  auto persisted =
      PatchIfStatus(store(), ctx, swap.ID, SwapStatus::kBridgeTransferPendingSigning, [&](Swap& s) {
        if (!ours(s)) return false;
        s.Signature = signed_->Signature;
        s.MPCSessionID = signed_->SessionID;
        if (!raw_tx.empty()) s.DestRawTx = raw_tx;
        s.Status = SwapStatus::kBridgeTransferPendingBroadcasting;
        s.ClaimedAt.reset();
        s.LastError.clear();
        s.LastErrorAt = core::Time();
        return true;
      });
  if (!persisted) {
    log().Warn("persist signature", "swap_id", swap.ID, "err", persisted.error());
    failures_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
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

core::Result<uint64_t> SigningDriver::allocateNonce(const core::Context& ctx, const Swap& swap,
                                                    const std::string& sender, uint64_t pending) {
  if (!nonces_.Fresh(ticks())) {
    core::Result<std::vector<Swap>> all = store().List(ctx, SwapFilter{});
    if (!all) return core::Fail(core::Wrap(all.error(), "list swaps for nonces: "));
    nonces_.Rebuild(*all, ticks());
  }
  const std::string key = PayoutSenderKey(swap.DestinationNetwork, sender);
  core::Error store_err;
  auto taken = [&](uint64_t n) {
    if (nonces_.HeldByOther(key, n, swap.ID)) return true;
    // A payout seen released left its nonce free, unless an operator has restored it since.
    for (const std::string& id : nonces_.Released(key, n)) {
      if (id == swap.ID) continue;
      core::Result<Swap> now = store().Get(ctx, id);
      if (!now) {
        store_err = core::Wrap(now.error(), "read refunded payout for nonces: ");
        return true;
      }
      if (!PayoutNonceReleased(*now) && now->DestNonce == n && PayoutSenderKey(*now) == key) {
        nonces_.Hold(key, n, id);
        return true;
      }
    }
    return false;
  };
  // A swap signed before keeps its nonce: a second payout could only replace the first.
  if (swap.DestNonce) {
    if (*swap.DestNonce < pending) {
      return core::Fail(
          core::Error::Wrapping(earlierNonceUsedText(*swap.DestNonce), ErrEarlierPayoutNonceUsed));
    }
    const bool own_taken = taken(*swap.DestNonce);
    if (store_err) return core::Fail(store_err);
    if (!own_taken) return *swap.DestNonce;
  }
  uint64_t n = nonces_.FirstUnheld(key, pending);
  while (taken(n)) {
    if (store_err) return core::Fail(store_err);
    n = nonces_.FirstUnheld(key, n + 1);
  }
  return n;
}

std::optional<std::string> SigningDriver::payoutAsset(const Swap& swap) const {
  if (swap.DestinationAsset.empty()) return std::string();
  if (!assembler_->Tokens) return std::nullopt;
  std::optional<txassembler::TokenInfo> token =
      assembler_->Tokens(swap.DestinationNetwork, swap.DestinationAsset);
  if (!token) return std::nullopt;
  return swap.DestinationAsset;
}

std::string earlierNonceUsedText(uint64_t nonce) {
  return "Earlier payout nonce " + std::to_string(nonce) +
         " already used on the destination chain — check the payout; waiting for an operator";
}

std::string unpayableAssetText(const Swap& swap) {
  return "Destination asset " + swap.DestinationAsset + " has no payout on " +
         swap.DestinationNetwork + " — waiting for an operator";
}

void SigningDriver::giveBack(const core::Context& ctx, const std::string& id,
                             const core::Time& claim, std::string_view last_error) {
  (void)store().Patch(ctx, id, [&](Swap& s) {
    if (s.Status == SwapStatus::kBridgeTransferPendingSigning && HoldsClaim(s, claim)) {
      s.Status = SwapStatus::kBridgeTransferPending;
      s.ClaimedAt.reset();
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
  const core::Time now = clock_();
  for (const Swap& swap : *claimed) {
    if (ctx.Done()) return;
    if (!ClaimAbandoned(swap.ClaimedAt, started_at_, now, claim_timeout_)) continue;
    // Only the claim seen here is released: one taken again meanwhile is live.
    auto released = PatchIfStatus(store(), ctx, swap.ID, SwapStatus::kBridgeTransferPendingSigning,
                                  [&](Swap& s) {
                                    if (s.ClaimedAt.has_value() != swap.ClaimedAt.has_value())
                                      return false;
                                    if (s.ClaimedAt && !s.ClaimedAt->Equal(*swap.ClaimedAt))
                                      return false;
                                    s.Status = SwapStatus::kBridgeTransferPending;
                                    s.ClaimedAt.reset();
                                    return true;
                                  });
    if (!released) {
      log().Warn("release abandoned signing claim", "swap_id", swap.ID, "err", released.error());
      continue;
    }
    if (!released->applied) continue;
    log().Warn("abandoned signing claim → signing again", "swap_id", swap.ID, "claimed_at",
               swap.ClaimedAt ? swap.ClaimedAt->UTC().FormatRFC3339Nano() : std::string(),
               "dest_nonce", swap.DestNonce ? std::to_string(*swap.DestNonce) : std::string());
  }
}

}  // namespace bridge
