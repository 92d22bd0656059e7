#include "service/drivers/broadcast_driver.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "core/hex.h"
#include "core/strings.h"
#include "internal/json/encode.h"
#include "internal/txassembler/keccak.h"
#include "service/drivers/payout_nonces.h"
#include "service/drivers/signing_driver.h"
#include "service/store/patch_if_status.h"

namespace bridge {
namespace {

constexpr DriverShape kBroadcastShape{
    .status = SwapStatus::kBridgeTransferPendingBroadcasting,
    .started = "broadcast driver started",
    .stopped = "broadcast driver stopped",
    .list_failed = "broadcast driver: list broadcasting swaps",
    .tick = "broadcast driver tick",
    .tick_count_key = "broadcasting",
    .setting_key = "per_broadcast_timeout",
    .running_key = "broadcast_driver",
    .stats_key = "broadcast_stats",
};

constexpr size_t kMaxRawErrBytes = 160;

// How many held-back payouts the broadcast driver remembers before it forgets those whose wait
// is over.
constexpr size_t kMaxHeldBack = 1024;

// How nodes refuse a transaction they already hold (in their pool or mined), in lower case.
constexpr std::string_view kAlreadyKnownPhrases[] = {"already known", "known transaction"};
// How nodes refuse a transaction whose nonce the sender has used: "nonce too low", and the local
// test node's "the tx doesn't have the correct nonce. account has nonce of: N tx has nonce of: M".
constexpr std::string_view kNonceUsedPhrases[] = {"nonce too low", "correct nonce"};

struct Summary {
  std::array<std::string_view, 3> needles;  // any of them (empty entries unused)
  std::string_view text;
};

constexpr std::array<Summary, 5> kSummaries{{
    {{"insufficient funds"},
     "Insufficient funds in release address — fund the MPC address with destination-chain gas "
     "tokens"},
    {{"nonce too low"},
     "Nonce stale — release address already has a tx with this nonce; bridge will catch up"},
    {{"invalid sender"},
     "Destination chain rejected the signature (invalid sender) — possible MPC pubkey mismatch"},
    {{"http 502", "http 503", "http 504"},
     "Destination RPC unreachable (gateway error) — retrying"},
    {{"context deadline exceeded", "timeout"}, "Destination RPC timed out — retrying"},
}};

class ClientBroadcaster final : public Broadcaster {
 public:
  explicit ClientBroadcaster(std::shared_ptr<const broadcast::Client> client)
      : client_(std::move(client)) {}
  core::Result<broadcast::BroadcastResult> Broadcast(const core::Context& ctx,
                                                     std::string_view network,
                                                     std::string_view raw_tx_hex) const override {
    return client_->Broadcast(ctx, network, raw_tx_hex);
  }
  core::Result<std::optional<broadcast::Receipt>> TransactionReceipt(
      const core::Context& ctx, std::string_view network, std::string_view tx_hash) const override {
    return client_->TransactionReceipt(ctx, network, tx_hash);
  }
  core::Result<uint64_t> BlockNumber(const core::Context& ctx,
                                     std::string_view network) const override {
    return client_->BlockNumber(ctx, network);
  }
  core::Result<bool> KnowsTransaction(const core::Context& ctx, std::string_view network,
                                      std::string_view tx_hash) const override {
    return client_->KnowsTransaction(ctx, network, tx_hash);
  }

 private:
  const std::shared_ptr<const broadcast::Client> client_;
};

}  // namespace

std::shared_ptr<const Broadcaster> NewBroadcaster(std::shared_ptr<const broadcast::Client> client) {
  if (client == nullptr) core::Fatal("Assert failed: broadcaster without a client");
  return std::make_shared<ClientBroadcaster>(std::move(client));
}

std::string humanizeBroadcastErr(const core::Error& err) {
  const std::string& text = err.Message();
  const std::string lower = core::ToLower(text);
  for (const Summary& s : kSummaries) {
    for (std::string_view needle : s.needles) {
      if (!needle.empty() && lower.find(needle) != std::string::npos) return std::string(s.text);
    }
  }
  return core::ExcerptUtf8(text, kMaxRawErrBytes);
}

BroadcastDriver::BroadcastDriver(std::shared_ptr<SwapStore> store,
                                 std::shared_ptr<const Broadcaster> bcaster,
                                 core::Duration interval, logging::Logger logger,
                                 core::Duration per_broadcast_timeout, core::Clock clock,
                                 std::shared_ptr<SwapLocks> locks, uint64_t confirmations,
                                 core::Duration lease)
    : DriverLoop(std::move(store), PositiveOr(interval, kDefaultBroadcastInterval),
                 std::move(logger), kBroadcastShape,
                 PositiveOr(per_broadcast_timeout, kPerBroadcastTimeout)),
      bcaster_(std::move(bcaster)),
      per_broadcast_timeout_(PositiveOr(per_broadcast_timeout, kPerBroadcastTimeout)),
      clock_(std::move(clock)),
      locks_(locks ? std::move(locks) : std::make_shared<SwapLocks>()),
      confirmations_(std::max<uint64_t>(confirmations, 1)),
      lease_(PositiveOr(lease, kDefaultBroadcastLease)),
      started_at_(clock_ ? clock_() : core::Time()) {
  if (bcaster_ == nullptr) core::Fatal("Assert failed: broadcast driver without a broadcaster");
  if (!clock_) core::Fatal("Assert failed: broadcast driver without a clock");
}

BroadcastDriverStats BroadcastDriver::Stats() const {
  return BroadcastDriverStats{
      .Ticks = ticks(),
      .Attempts = attempts_.load(std::memory_order_relaxed),
      .Successes = successes_.load(std::memory_order_relaxed),
      .Failures = failures_.load(std::memory_order_relaxed),
      .SkippedNoRawTx = skipped_no_raw_tx_.load(std::memory_order_relaxed),
      .ListErrors = list_errors(),
  };
}

std::string BroadcastDriver::StatsJSON() const { return json::Marshal(Stats()); }

void BroadcastDriver::ProcessOne(const core::Context& ctx, const Swap& listed) {
  if (listed.DestRawTx.empty()) {
    skipped_no_raw_tx_.fetch_add(1, std::memory_order_relaxed);
    log().Debug("broadcast driver: skipping — DestRawTx empty (tx assembler pending)", "swap_id",
                listed.ID, "network", listed.DestinationNetwork);
    return;
  }
  // From here until the result is stored no refund can claim the swap; a swap claimed (or
  // otherwise moved on) since the list is not sent.
  const SwapLocks::Held held = locks_->Lock(listed.ID);
  auto fresh = store().Get(ctx, listed.ID);
  if (!fresh || fresh->Status != SwapStatus::kBridgeTransferPendingBroadcasting ||
      fresh->DestRawTx != listed.DestRawTx) {
    return;
  }
  const Swap& swap = *fresh;
  if (!swap.DestTxHash.empty()) {
    // Accepted: no refund takes it any more, so following it (and sending the same transaction
    // again when it was dropped) needs no lease.
    (void)follow(ctx, swap, swap.DestTxHash, /*resend=*/true);
    return;
  }
  // Another replica is sending it right now.
  if (leasedByOther(swap, clock_())) {
    log().Debug("payout being sent by another replica", "swap_id", swap.ID, "claimed_by",
                swap.ClaimedBy);
    return;
  }
  // A process that died after the node's answer, before storing it, left a payout the chain has
  // already: the first time this process meets a payout it looks up the payout's own hash before
  // sending it, and adopts a payout the chain has. (A node that refuses the same transaction
  // again as "already known" or "nonce too low" is resolved by the same hash in refused(), but
  // not every node refuses it: a local test node mines it a second time.)
  const std::optional<std::string> own = rawTxHash(swap.DestRawTx);
  if (own && alreadySent(ctx, swap, *own)) {
    log().Info("payout found on the chain before sending", "swap_id", swap.ID, "network",
               swap.DestinationNetwork, "tx_hash", *own);
    if (accepted(ctx, swap, *own)) (void)follow(ctx, swap, *own, /*resend=*/false);
    return;
  }
  // No nonce gap: an earlier payout of the sender goes first.
  if (pending_nonce_ && swap.DestNonce) {
    const std::string sender = resolveReleaseSigning(swap).Sender;
    core::Result<uint64_t> pending;
    if (!sender.empty()) {
      core::ScopedContext cctx(core::WithTimeout(ctx, per_broadcast_timeout_));
      pending = pending_nonce_(cctx.ctx(), swap.DestinationNetwork, sender);
    }
    if (!sender.empty() && pending && *swap.DestNonce > *pending && holdBack(swap.ID)) {
      log().Debug("payout waits for an earlier nonce of its sender", "swap_id", swap.ID, "nonce",
                  *swap.DestNonce, "pending_nonce", *pending);
      return;
    }
    std::lock_guard lock(looked_up_mu_);
    held_since_.erase(swap.ID);
  }
  // The lease, on a store other processes share: from here until the node's answer is stored no
  // refund claims the swap, in any process, and no other replica sends it. (In one process the
  // swap's lock held here is enough.)
  std::optional<Swap> leased;
  if (store().Shared()) {
    leased = takeLease(ctx, swap);
    if (!leased) return;
  } else {
    leased = swap;
  }
  const Swap& mine = *leased;
  bool completed = false;
  core::Result<broadcast::BroadcastResult> result = send(ctx, mine);
  if (!result) {
    refused(ctx, mine, result.error());
  } else {
    if (own && !core::EqualFold(*own, result->TxHash)) {
      log().Warn("node's tx hash differs from the raw transaction's hash", "swap_id", swap.ID,
                 "network", swap.DestinationNetwork, "tx_hash", result->TxHash, "own_hash", *own);
    }
    if (accepted(ctx, mine, result->TxHash)) {
      completed = follow(ctx, mine, result->TxHash, /*resend=*/false);
    }
  }
  if (!completed && mine.ClaimedAt && mine.ClaimedBy == replica_id() && store().Shared()) {
    releaseLease(ctx, mine);
  }
}

bool BroadcastDriver::holdBack(const std::string& id) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(looked_up_mu_);
  // Payouts sent by another replica, or refunded, while held here leave their entries: past a
  // bound, entries whose wait is over go (such a payout, still behind a gap, waits once more).
  if (held_since_.size() >= kMaxHeldBack) {
    std::erase_if(held_since_, [&](const auto& e) { return now - e.second >= kNonceGapWait; });
  }
  auto [it, first] = held_since_.try_emplace(id, now);
  return now - it->second < kNonceGapWait;
}

bool BroadcastDriver::leasedByOther(const Swap& swap, const core::Time& now) const {
  if (!swap.ClaimedAt || swap.ClaimedBy == replica_id()) return false;
  return !ClaimAbandoned(swap, Owner(started_at_), now, lease_);
}

bool BroadcastDriver::leaseIntact(const Swap& stored, const Swap& seen) const {
  if (!seen.ClaimedAt || seen.ClaimedBy != replica_id()) return true;  // written under no lease
  return HoldsClaim(stored, Claim{.at = *seen.ClaimedAt, .by = seen.ClaimedBy});
}

std::optional<Swap> BroadcastDriver::takeLease(const core::Context& ctx, const Swap& swap) {
  const core::Time now = clock_();
  const Claim lease = NewClaim(now);
  auto taken = PatchIfStatus(
      store(), ctx, swap.ID, SwapStatus::kBridgeTransferPendingBroadcasting, [&](Swap& s) {
        if (s.DestRawTx != swap.DestRawTx || !s.DestTxHash.empty() || leasedByOther(s, now)) {
          return false;
        }
        SetClaim(s, lease);
        return true;
      });
  if (!taken) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    log().Warn("take broadcast lease", "swap_id", swap.ID, "err", taken.error());
    return std::nullopt;
  }
  if (!taken->applied) return std::nullopt;  // moved on, or another replica took it first
  return std::move(taken->swap);
}

void BroadcastDriver::releaseLease(const core::Context& ctx, const Swap& mine) {
  const Claim lease{.at = *mine.ClaimedAt, .by = mine.ClaimedBy};
  // A failure leaves the lease to run out.
  auto released = PatchIfStatus(store(), ctx, mine.ID,
                                SwapStatus::kBridgeTransferPendingBroadcasting, [&](Swap& s) {
                                  if (!HoldsClaim(s, lease)) return false;
                                  ClearClaim(s);
                                  return true;
                                });
  if (!released) {
    log().Warn("release broadcast lease", "swap_id", mine.ID, "err", released.error());
  }
}

core::Result<broadcast::BroadcastResult> BroadcastDriver::send(const core::Context& ctx,
                                                               const Swap& swap) {
  attempts_.fetch_add(1, std::memory_order_relaxed);
  core::Result<broadcast::BroadcastResult> result;
  {
    core::ScopedContext bctx(core::WithTimeout(ctx, per_broadcast_timeout_));
    result = bcaster_->Broadcast(bctx.ctx(), swap.DestinationNetwork, swap.DestRawTx);
  }
  if (!result) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    log().Warn("broadcast failed", "swap_id", swap.ID, "network", swap.DestinationNetwork, "err",
               result.error());
  }
  return result;
}

namespace {

template <class Phrases>
bool Says(const core::Error& err, const Phrases& phrases) {
  const std::string lower = core::ToLower(err.Message());
  return std::any_of(std::begin(phrases), std::end(phrases),
                     [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

}  // namespace

bool saysAlreadyKnown(const core::Error& err) { return Says(err, kAlreadyKnownPhrases); }
bool saysNonceUsed(const core::Error& err) { return Says(err, kNonceUsedPhrases); }

void BroadcastDriver::refused(const core::Context& ctx, const Swap& swap, const core::Error& err) {
  const bool known = saysAlreadyKnown(err);
  const bool nonce_low = saysNonceUsed(err);
  const std::optional<std::string> own = rawTxHash(swap.DestRawTx);
  if ((!known && !nonce_low) || !own) {
    recordFailure(ctx, swap, err);
    return;
  }
  // The node has seen a transaction with this nonce: this one (mined, or in its pool), or
  // another one. The receipt of this transaction's own hash tells which.
  core::Result<std::optional<broadcast::Receipt>> receipt;
  {
    core::ScopedContext cctx(core::WithTimeout(ctx, per_broadcast_timeout_));
    receipt = bcaster_->TransactionReceipt(cctx.ctx(), swap.DestinationNetwork, *own);
  }
  if (!receipt) {
    log().Warn("payout receipt lookup failed", "swap_id", swap.ID, "network",
               swap.DestinationNetwork, "tx_hash", *own, "err", receipt.error());
    recordFailure(ctx, swap, receipt.error());
    return;
  }
  if (receipt->has_value() || known) {
    log().Info("payout already with the node", "swap_id", swap.ID, "network",
               swap.DestinationNetwork, "tx_hash", *own, "mined", receipt->has_value());
    if (accepted(ctx, swap, *own)) follow(ctx, swap, *own, /*resend=*/false);
    return;
  }
  // "nonce too low" and no receipt: another transaction of the sender used this nonce, so this
  // payout can never be mined. Sent again each tick (a lagging node may still show its receipt).
  if (recordError(ctx, swap, nonceTakenText(*own))) {
    log().Error("payout nonce taken by another transaction", "swap_id", swap.ID, "network",
                swap.DestinationNetwork, "tx_hash", *own);
  }
}

bool BroadcastDriver::alreadySent(const core::Context& ctx, const Swap& swap,
                                  const std::string& own) {
  {
    std::lock_guard lock(looked_up_mu_);
    if (!looked_up_.insert(swap.ID).second) return false;
  }
  core::Result<std::optional<broadcast::Receipt>> receipt;
  {
    core::ScopedContext cctx(core::WithTimeout(ctx, per_broadcast_timeout_));
    receipt = bcaster_->TransactionReceipt(cctx.ctx(), swap.DestinationNetwork, own);
  }
  if (receipt && receipt->has_value()) return true;
  core::Result<bool> known;
  if (receipt) {
    core::ScopedContext cctx(core::WithTimeout(ctx, per_broadcast_timeout_));
    known = bcaster_->KnowsTransaction(cctx.ctx(), swap.DestinationNetwork, own);
  }
  if (receipt && known) return *known;
  // The lookup failed: the next tick asks again before sending.
  std::lock_guard lock(looked_up_mu_);
  looked_up_.erase(swap.ID);
  return false;
}

bool BroadcastDriver::accepted(const core::Context& ctx, const Swap& swap,
                               const std::string& tx_hash) {
  bool first = false;
  auto updated = PatchIfStatus(store(), ctx, swap.ID,
                               SwapStatus::kBridgeTransferPendingBroadcasting, [&](Swap& s) {
                                 if (s.DestRawTx != swap.DestRawTx || !leaseIntact(s, swap)) {
                                   return false;
                                 }
                                 if (!s.DestTxHash.empty() && s.DestTxHash != tx_hash) return false;
                                 first = s.DestTxHash.empty();
                                 s.DestTxHash = tx_hash;
                                 s.LastError.clear();
                                 s.LastErrorAt = core::Time();
                                 return true;
                               });
  if (!updated) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    log().Warn("persist DestTxHash", "swap_id", swap.ID, "err", updated.error());
    return false;
  }
  if (!updated->applied) {
    // The node accepted the payout, yet the swap moved on meanwhile (e.g. claimed for a refund):
    // the hash is not stored on the record, so operators must see it here.
    log().Warn("broadcast accepted but swap left broadcasting status", "swap_id", swap.ID, "status",
               updated->swap.Status, "tx_hash", tx_hash);
    return false;
  }
  {
    std::lock_guard lock(looked_up_mu_);
    looked_up_.erase(swap.ID);
  }
  if (first) {
    log().Info("broadcast accepted → awaiting receipt", "swap_id", swap.ID, "network",
               swap.DestinationNetwork, "tx_hash", tx_hash);
  }
  return true;
}

bool BroadcastDriver::follow(const core::Context& ctx, const Swap& swap, const std::string& tx_hash,
                             bool resend) {
  core::Result<std::optional<broadcast::Receipt>> receipt;
  {
    core::ScopedContext cctx(core::WithTimeout(ctx, per_broadcast_timeout_));
    receipt = bcaster_->TransactionReceipt(cctx.ctx(), swap.DestinationNetwork, tx_hash);
  }
  if (!receipt) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    log().Warn("payout receipt lookup failed", "swap_id", swap.ID, "network",
               swap.DestinationNetwork, "tx_hash", tx_hash, "err", receipt.error());
    recordFailure(ctx, swap, receipt.error());
    return false;
  }
  if (!receipt->has_value()) {
    core::Result<bool> known;
    {
      core::ScopedContext cctx(core::WithTimeout(ctx, per_broadcast_timeout_));
      known = bcaster_->KnowsTransaction(cctx.ctx(), swap.DestinationNetwork, tx_hash);
    }
    if (!known) {
      failures_.fetch_add(1, std::memory_order_relaxed);
      log().Warn("payout lookup failed", "swap_id", swap.ID, "network", swap.DestinationNetwork,
                 "tx_hash", tx_hash, "err", known.error());
      recordFailure(ctx, swap, known.error());
      return false;
    }
    if (*known || !resend) {
      log().Debug("payout pending", "swap_id", swap.ID, "network", swap.DestinationNetwork,
                  "tx_hash", tx_hash, "known", *known);
      return false;
    }
    // Dropped from the node's pool: the same raw transaction again, so the same hash.
    log().Warn("payout dropped → sending it again", "swap_id", swap.ID, "network",
               swap.DestinationNetwork, "tx_hash", tx_hash);
    core::Result<broadcast::BroadcastResult> again = send(ctx, swap);
    if (!again) {
      refused(ctx, swap, again.error());
      return false;
    }
    if (!core::EqualFold(again->TxHash, tx_hash)) {
      log().Warn("node's tx hash differs from the raw transaction's hash", "swap_id", swap.ID,
                 "network", swap.DestinationNetwork, "tx_hash", again->TxHash, "own_hash", tx_hash);
      return false;
    }
    return follow(ctx, swap, tx_hash, /*resend=*/false);
  }
  const broadcast::Receipt& r = **receipt;
  if (!r.Success) {
    if (recordError(ctx, swap, revertedText(tx_hash))) {
      failures_.fetch_add(1, std::memory_order_relaxed);
      log().Error("payout reverted", "swap_id", swap.ID, "network", swap.DestinationNetwork,
                  "tx_hash", tx_hash, "block", r.BlockNumber);
    }
    return false;
  }
  if (confirmations_ > 1) {
    core::Result<uint64_t> head;
    {
      core::ScopedContext cctx(core::WithTimeout(ctx, per_broadcast_timeout_));
      head = bcaster_->BlockNumber(cctx.ctx(), swap.DestinationNetwork);
    }
    if (!head) {
      failures_.fetch_add(1, std::memory_order_relaxed);
      log().Warn("payout confirmations lookup failed", "swap_id", swap.ID, "network",
                 swap.DestinationNetwork, "tx_hash", tx_hash, "err", head.error());
      recordFailure(ctx, swap, head.error());
      return false;
    }
    const uint64_t have = *head >= r.BlockNumber ? *head - r.BlockNumber + 1 : 0;
    if (have < confirmations_) {
      log().Debug("payout awaiting confirmations", "swap_id", swap.ID, "network",
                  swap.DestinationNetwork, "tx_hash", tx_hash, "confirmations", have, "required",
                  confirmations_);
      return false;
    }
  }
  return complete(ctx, swap, tx_hash);
}

void BroadcastDriver::recordFailure(const core::Context& ctx, const Swap& swap,
                                    const core::Error& err) {
  // A failure of this Patch is ignored: the next tick tries again.
  (void)recordError(ctx, swap, humanizeBroadcastErr(err));
}

bool BroadcastDriver::recordError(const core::Context& ctx, const Swap& swap,
                                  const std::string& text) {
  // Already there (a reverted payout seen again): no write at all, not even of "updated_at".
  if (swap.LastError == text) return false;
  const core::Time now = clock_().UTC();
  // A swap that left the status meanwhile (claimed for a refund, reset, finished) keeps its own
  // "last_error": a late broadcast failure must not overwrite a refund's explanation.
  auto updated = PatchIfStatus(store(), ctx, swap.ID,
                               SwapStatus::kBridgeTransferPendingBroadcasting, [&](Swap& s) {
                                 if (s.LastError == text || !leaseIntact(s, swap)) return false;
                                 if (s.LastError.empty()) s.LastErrorAt = now;
                                 s.LastError = text;
                                 return true;
                               });
  return updated && updated->applied;
}

bool BroadcastDriver::complete(const core::Context& ctx, const Swap& swap,
                               const std::string& tx_hash) {
  auto updated = PatchIfStatus(
      store(), ctx, swap.ID, SwapStatus::kBridgeTransferPendingBroadcasting, [&](Swap& s) {
        if (s.DestRawTx != swap.DestRawTx || s.DestTxHash != tx_hash || !leaseIntact(s, swap)) {
          return false;
        }
        s.Status = SwapStatus::kCompleted;
        // Nothing is sent for it any more: no lease stays on it.
        ClearClaim(s);
        s.LastError.clear();
        s.LastErrorAt = core::Time();
        return true;
      });
  if (!updated) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    log().Warn("persist payout completion", "swap_id", swap.ID, "err", updated.error());
    return false;
  }
  if (!updated->applied) {
    log().Warn("payout confirmed but swap left broadcasting status", "swap_id", swap.ID, "status",
               updated->swap.Status, "tx_hash", tx_hash);
    return false;
  }
  successes_.fetch_add(1, std::memory_order_relaxed);
  log().Info("broadcast confirmed → swap completed", "swap_id", swap.ID, "network",
             swap.DestinationNetwork, "tx_hash", tx_hash);
  return true;
}

std::optional<std::string> rawTxHash(std::string_view raw_tx_hex) {
  if (raw_tx_hex.starts_with("0x") || raw_tx_hex.starts_with("0X")) raw_tx_hex.remove_prefix(2);
  core::Result<std::vector<uint8_t>> bytes = core::HexDecode(raw_tx_hex);
  if (!bytes || bytes->empty()) return std::nullopt;
  return "0x" + core::HexEncode(std::span<const uint8_t>(txassembler::Keccak256(*bytes)));
}

std::string revertedText(std::string_view tx_hash) {
  return "Payout reverted on the destination chain (receipt status 0, tx " + std::string(tx_hash) +
         ") — not retried; waiting for an operator";
}

std::string nonceTakenText(std::string_view tx_hash) {
  return "Payout nonce already used by another transaction (no receipt for tx " +
         std::string(tx_hash) + ") — this payout cannot be mined; waiting for an operator";
}

std::string BroadcastDriver::LaneKey(const Swap& swap) const {
  if (!swap.DestNonce || !swap.DestTxHash.empty() || swap.DestRawTx.empty()) return {};
  return PayoutSenderKey(swap);
}

bool BroadcastDriver::LaneBefore(const Swap& a, const Swap& b) const {
  return a.DestNonce.value_or(0) < b.DestNonce.value_or(0);
}

}  // namespace bridge
