#include "service/drivers/broadcast_driver.h"

#include <array>
#include <utility>

#include "core/strings.h"
#include "internal/json/encode.h"
#include "service/drivers/payout_nonces.h"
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
                                 std::shared_ptr<SwapLocks> locks)
    : DriverLoop(std::move(store), PositiveOr(interval, kDefaultBroadcastInterval),
                 std::move(logger), kBroadcastShape,
                 PositiveOr(per_broadcast_timeout, kPerBroadcastTimeout)),
      bcaster_(std::move(bcaster)),
      per_broadcast_timeout_(PositiveOr(per_broadcast_timeout, kPerBroadcastTimeout)),
      clock_(std::move(clock)),
      locks_(locks ? std::move(locks) : std::make_shared<SwapLocks>()) {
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

void BroadcastDriver::ProcessOne(const core::Context& ctx, const Swap& swap) {
  if (swap.DestRawTx.empty()) {
    skipped_no_raw_tx_.fetch_add(1, std::memory_order_relaxed);
    log().Debug("broadcast driver: skipping — DestRawTx empty (tx assembler pending)", "swap_id",
                swap.ID, "network", swap.DestinationNetwork);
    return;
  }
  // From here until the result is stored no refund can claim the swap; a swap claimed (or
  // otherwise moved on) since the list is not sent.
  const SwapLocks::Held held = locks_->Lock(swap.ID);
  auto fresh = store().Get(ctx, swap.ID);
  if (!fresh || fresh->Status != SwapStatus::kBridgeTransferPendingBroadcasting ||
      fresh->DestRawTx != swap.DestRawTx) {
    return;
  }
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
    recordFailure(ctx, swap, result.error());
    return;
  }
  complete(ctx, swap, result->TxHash);
}

void BroadcastDriver::recordFailure(const core::Context& ctx, const Swap& swap,
                                    const core::Error& err) {
  const std::string summary = humanizeBroadcastErr(err);
  const core::Time now = clock_().UTC();
  // A swap that left the status meanwhile (claimed for a refund, reset, finished) keeps its own
  // "last_error": a late broadcast failure must not overwrite a refund's explanation.
  // A failure of this Patch is ignored: the next tick sends the raw transaction again.
  (void)PatchIfStatus(store(), ctx, swap.ID, SwapStatus::kBridgeTransferPendingBroadcasting,
                      [&](Swap& s) {
                        if (s.LastError.empty()) s.LastErrorAt = now;
                        s.LastError = summary;
                      });
}

void BroadcastDriver::complete(const core::Context& ctx, const Swap& swap,
                               const std::string& tx_hash) {
  auto updated = PatchIfStatus(store(), ctx, swap.ID,
                               SwapStatus::kBridgeTransferPendingBroadcasting, [&](Swap& s) {
                                 s.DestTxHash = tx_hash;
                                 s.Status = SwapStatus::kCompleted;
                                 s.LastError.clear();
                                 s.LastErrorAt = core::Time();
                               });
  if (!updated) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    log().Warn("persist DestTxHash", "swap_id", swap.ID, "err", updated.error());
    return;
  }
  successes_.fetch_add(1, std::memory_order_relaxed);
  log().Info("broadcast confirmed → swap completed", "swap_id", swap.ID, "network",
             swap.DestinationNetwork, "tx_hash", tx_hash);
  if (!updated->applied) {
    // The node accepted the payout, yet the swap moved on meanwhile (e.g. claimed for a refund):
    // the hash is not stored on the record, so operators must see it here.
    log().Warn("broadcast accepted but swap left broadcasting status", "swap_id", swap.ID, "status",
               updated->swap.Status, "tx_hash", tx_hash);
  }
}

std::string BroadcastDriver::LaneKey(const Swap& swap) const {
  if (!swap.DestNonce || !swap.DestTxHash.empty() || swap.DestRawTx.empty()) return {};
  return PayoutSenderKey(swap);
}

bool BroadcastDriver::LaneBefore(const Swap& a, const Swap& b) const {
  return a.DestNonce.value_or(0) < b.DestNonce.value_or(0);
}

}  // namespace bridge
