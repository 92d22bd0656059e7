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

constexpr size_t kMaxRefundCauseBytes = 120;

bool ContainsInsufficientFunds(std::string_view text) {
  return core::ToLower(text).find("insufficient funds") != std::string::npos;
}

std::shared_ptr<const httpc::Client> OwnClient(std::shared_ptr<const httpc::Client> given) {
  if (given != nullptr) return given;
  return std::make_shared<const httpc::Client>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(kRefundHTTPTimeout));
}

}  // namespace

bool shouldRefund(const Swap& swap, const core::Time& now, core::Duration refund_after) {
  // A payout the node accepted ("dest_tx_hash") may land: such a swap is never refunded as well.
  return swap.Status == SwapStatus::kBridgeTransferPendingBroadcasting && swap.DestTxHash.empty() &&
         !swap.LastError.empty() && !swap.LastErrorAt.IsZero() &&
         ContainsInsufficientFunds(swap.LastError) && now.Sub(swap.LastErrorAt) >= refund_after &&
         !swap.Sender.empty() && !swap.DepositAddress.empty();
}

std::string truncRefundErr(const core::Error& cause) {
  return std::string(kRefundRetryPrefix) + core::ExcerptUtf8(cause.Message(), kMaxRefundCauseBytes);
}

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
      locks_(settings.locks ? std::move(settings.locks) : std::make_shared<SwapLocks>()) {
  if (signer_ == nullptr) core::Fatal("Assert failed: refund driver without a signer");
  if (bcaster_ == nullptr) core::Fatal("Assert failed: refund driver without a broadcaster");
  if (assembler_ == nullptr) core::Fatal("Assert failed: refund driver without an assembler");
}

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
  if (!shouldRefund(swap, now, refund_after_)) return;
  // Only the native coin of a network the assembler can build for is sent back (the refund is a
  // native transfer of the deposit address's balance).
  if (!refundable(swap)) {
    log().Debug("refund skipped: not a native deposit on a known EVM network", "swap_id", swap.ID,
                "network", swap.SourceNetwork, "asset", swap.SourceAsset);
    return;
  }
  candidates_.fetch_add(1, std::memory_order_relaxed);
  refundOne(ctx, swap, now);
}

bool RefundDriver::refundable(const Swap& swap) const {
  if (!assembler_->Networks.contains(swap.SourceNetwork)) return false;
  if (chains::AddressTypeFor(swap.SourceNetwork) != chains::kAddressTypeETH) return false;
  if (!assembler_->Tokens || swap.SourceAsset.empty()) return false;
  std::optional<txassembler::TokenInfo> token =
      assembler_->Tokens(swap.SourceNetwork, swap.SourceAsset);
  return token && token->Contract.empty();
}

void RefundDriver::refundOne(const core::Context& ctx, const Swap& swap, const core::Time& now) {
  const size_t at = swap.DepositAddress.find("###");
  if (at == std::string::npos) return;
  const std::string wallet_id = swap.DepositAddress.substr(0, at);
  const std::string deposit_addr = swap.DepositAddress.substr(at + 3);
  if (wallet_id.empty() || deposit_addr.empty()) return;

  core::Result<GuardedPatch> claim;
  {
    const SwapLocks::Held held = locks_->Lock(swap.ID);
    claim = PatchIfStatus(
        store(), ctx, swap.ID, SwapStatus::kBridgeTransferPendingBroadcasting, [&](Swap& s) {
          // Still qualifying, and with the refund terms read from the list.
          if (!shouldRefund(s, now, refund_after_) || s.DepositAddress != swap.DepositAddress ||
              s.Sender != swap.Sender || s.SourceNetwork != swap.SourceNetwork) {
            return false;
          }
          s.Status = SwapStatus::kRefunding;
          // The payout can no longer be sent by anyone once the deposit goes back; a rollback
          // restores it.
          s.DestRawTx.clear();
          s.Signature.clear();
          return true;
        });
  }
  if (!claim || !claim->applied) return;
  log().Info("refund triggered", "swap_id", swap.ID, "deposit_addr", deposit_addr, "sender",
             swap.Sender, "elapsed_since_last_error", now.Sub(swap.LastErrorAt));

  core::Result<txassembler::BigInt> balance;
  {
    core::ScopedContext bctx(core::WithTimeout(ctx, per_balance_timeout_));
    balance = balance_->Fetch(bctx.ctx(), swap.SourceNetwork, deposit_addr);
  }
  if (!balance) return rollback(ctx, swap, core::Wrap(balance.error(), "fetch balance: "));

  auto gas_price = assembler_->Provider == nullptr
                       ? core::Result<txassembler::BigInt>(
                             core::Fail(core::New("txassembler: no provider configured")))
                       : assembler_->Provider->SuggestGasPrice(ctx, swap.SourceNetwork);
  if (!gas_price) return rollback(ctx, swap, core::Wrap(gas_price.error(), "gas price: "));

  const txassembler::BigInt gas_cost = *gas_price * kRefundGasLimit;
  const txassembler::BigInt value = *balance - gas_cost;
  if (value <= 0) {
    const std::string balance_wei = balance->str();
    const std::string gas_cost_wei = gas_cost.str();
    const std::string text = "Refund impossible: deposit balance " + balance_wei +
                             " wei < gas cost " + gas_cost_wei + " wei";
    (void)store().Patch(ctx, swap.ID, [&](Swap& s) { s.LastError = text; });
    failures_.fetch_add(1, std::memory_order_relaxed);
    log().Warn("refund impossible: balance < gas", "swap_id", swap.ID, "balance_wei", balance_wei,
               "gas_cost_wei", gas_cost_wei);
    return;
  }

  auto tx = assembler_->PreSignNativeTransfer(ctx, swap.SourceNetwork, deposit_addr, swap.Sender,
                                              value, *gas_price);
  if (!tx) return rollback(ctx, swap, core::Wrap(tx.error(), "preSign refund: "));
  const std::string message =
      "0x" + core::HexEncode(std::span<const uint8_t>(tx->SigHash.data(), tx->SigHash.size()));

  core::Result<mchain::SignResult> signed_;
  {
    core::ScopedContext sctx(core::WithTimeout(ctx, per_sign_timeout_));
    signed_ = signer_->SignForWallet(sctx.ctx(), wallet_id, message);
  }
  if (!signed_) return rollback(ctx, swap, core::Wrap(signed_.error(), "MPC sign refund: "));

  auto rsv = txassembler::ParseRSV(signed_->Signature);
  if (!rsv) return rollback(ctx, swap, core::Wrap(rsv.error(), "parse refund signature: "));
  auto raw = txassembler::Finalize(&*tx, rsv->R, rsv->S, rsv->RecoveryID);
  if (!raw) return rollback(ctx, swap, core::Wrap(raw.error(), "finalize refund: "));

  core::Result<broadcast::BroadcastResult> sent;
  {
    core::ScopedContext bctx(core::WithTimeout(ctx, per_broadcast_timeout_));
    sent = bcaster_->Broadcast(bctx.ctx(), swap.SourceNetwork, *raw);
  }
  if (!sent) return rollback(ctx, swap, core::Wrap(sent.error(), "broadcast refund: "));

  // The deposit has left. The swap becomes "refunded" only from "refunding": one an operator
  // moved meanwhile keeps its status, and the refund's hash goes to the log for them.
  const std::string tx_hash = sent->TxHash;
  auto done = PatchIfStatus(store(), ctx, swap.ID, SwapStatus::kRefunding, [&](Swap& s) {
    s.Status = SwapStatus::kRefunded;
    s.RefundTxHash = tx_hash;
    s.LastError.clear();
    s.LastErrorAt = core::Time();
  });
  if (!done || !done->applied) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    log().Error("refund sent but swap left refunding status", "swap_id", swap.ID, "refund_tx_hash",
                tx_hash, "refund_value_wei", value.str(), "status",
                done ? std::string(StatusText(done->swap.Status)) : std::string(), "err",
                done ? core::Error() : done.error());
    return;
  }
  successes_.fetch_add(1, std::memory_order_relaxed);
  log().Info("refund completed", "swap_id", swap.ID, "refund_tx_hash", tx_hash, "refund_value_wei",
             value.str());
}

void RefundDriver::rollback(const core::Context& ctx, const Swap& payout,
                            const core::Error& cause) {
  const std::string& id = payout.ID;
  failures_.fetch_add(1, std::memory_order_relaxed);
  log().Warn("refund failed — rolling back to broadcasting", "swap_id", id, "err", cause);
  const std::string text = truncRefundErr(cause);
  (void)PatchIfStatus(store(), ctx, id, SwapStatus::kRefunding, [&](Swap& s) {
    s.Status = SwapStatus::kBridgeTransferPendingBroadcasting;
    s.LastError = text;
    s.DestRawTx = payout.DestRawTx;
    s.Signature = payout.Signature;
  });
}

std::string RefundDriver::LaneKey(const Swap& swap) const {
  const size_t at = swap.DepositAddress.find("###");
  if (at == std::string::npos) return {};
  return swap.SourceNetwork + '\n' +
         core::ToLower(std::string_view(swap.DepositAddress).substr(at + 3));
}

}  // namespace bridge
