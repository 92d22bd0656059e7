/*
 * Takes each pending swap through a filter, one deposit check and, when the answer is true, one
 * conditional write to the store. ProcessOne does the filtering and checking, advance() the
 * writing, and the base loop supplies the ticks and the swaps. The swap handed in is a snapshot
 * that may be stale by the time the check ends, so the patch compares the stored swap with it
 * again. Three atomic counters record the outcomes, and Stats() joins them with the two the base
 * keeps.
 */
#include "service/drivers/deposit_watcher.h"

#include <utility>

#include "internal/json/encode.h"
#include "service/store/patch_if_status.h"

namespace bridge {
namespace {

constexpr DriverShape kWatcherShape{
    .status = SwapStatus::kUserDepositPending,
    .started = "deposit watcher started",
    .stopped = "deposit watcher stopped",
    .list_failed = "deposit watcher: list pending swaps",
    .tick = "deposit watcher tick",
    .tick_count_key = "pending",
    .setting_key = "per_check_timeout",
    .running_key = "deposit_watcher",
    .stats_key = "watcher_stats",
};

// Adds no locking of its own, so concurrent checks rest on the client's thread safety.
class ClientChecker final : public DepositChecker {
 public:
  explicit ClientChecker(std::shared_ptr<const depositcheck::Client> client)
      : client_(std::move(client)) {}
  core::Result<bool> Check(const core::Context& ctx,
                           const depositcheck::CheckParams& params) const override {
    return client_->Check(ctx, params);
  }

 private:
  const std::shared_ptr<const depositcheck::Client> client_;
};

}  // namespace

std::shared_ptr<const DepositChecker> NewDepositChecker(
    std::shared_ptr<const depositcheck::Client> client) {
  // Caught here because Check dereferences the client without testing it.
  if (client == nullptr) core::Fatal("Assert failed: deposit checker without a client");
  return std::make_shared<ClientChecker>(std::move(client));
}

// The result is a view into `stored` and must not outlive it. For "w###" the separator is at 1, so
// substr(4) on a 4-character text gives an empty view.
std::string_view extractDepositAddress(std::string_view stored) {
  size_t at = stored.find("###");
  return at == std::string_view::npos ? stored : stored.substr(at + 3);
}

// The base and per_check_timeout_ get the same normalised limit, so the value logged at start is
// the one checks run under: 0 becomes 8 s in both.
DepositWatcher::DepositWatcher(std::shared_ptr<SwapStore> store,
                               std::shared_ptr<const DepositChecker> checker,
                               core::Duration interval, logging::Logger logger,
                               core::Duration per_check_timeout)
    : DriverLoop(std::move(store), PositiveOr(interval, kDefaultWatcherInterval), std::move(logger),
                 kWatcherShape, PositiveOr(per_check_timeout, kPerCheckTimeout)),
      checker_(std::move(checker)),
      per_check_timeout_(PositiveOr(per_check_timeout, kPerCheckTimeout)) {
  if (checker_ == nullptr) core::Fatal("Assert failed: deposit watcher without a checker");
}

// Each counter is loaded separately, so a call during a tick can see a check whose outcome is not
// counted yet.
WatcherStats DepositWatcher::Stats() const {
  return WatcherStats{
      .Ticks = ticks(),
      .Checks = checks_.load(std::memory_order_relaxed),
      .Advances = advances_.load(std::memory_order_relaxed),
      .CheckErrors = check_errors_.load(std::memory_order_relaxed),
      .ListErrors = list_errors(),
  };
}

std::string DepositWatcher::StatsJSON() const { return json::Marshal(Stats()); }

void DepositWatcher::ProcessOne(const core::Context& ctx, const Swap& swap) {
  std::string_view address = extractDepositAddress(swap.DepositAddress);
  // NaN is not positive either.
  if (address.empty() || swap.SourceNetwork.empty() || swap.SourceAsset.empty() ||
      !(swap.Amount > 0)) {
    // Skipped before counting, so an incomplete swap shows up in no counter but stays pending.
    return;
  }
  // Counted before the outcome is known: a failed check raises both Checks and CheckErrors.
  checks_.fetch_add(1, std::memory_order_relaxed);

  depositcheck::CheckParams params{
      .NetworkInternalName = swap.SourceNetwork,
      .Address = std::string(address),
      .Asset = swap.SourceAsset,
      .RequiredAmount = swap.Amount,
  };
  core::Result<bool> enough;
  {
    // The block ends the timed context before advance() runs, so the patch uses the caller's ctx
    // and not what is left of the check's time.
    core::ScopedContext check_ctx(core::WithTimeout(ctx, per_check_timeout_));
    enough = checker_->Check(check_ctx.ctx(), params);
  }
  if (!enough) {
    check_errors_.fetch_add(1, std::memory_order_relaxed);
    log().Debug("deposit check failed", "swap_id", swap.ID, "network", swap.SourceNetwork,
                "address", address, "err", enough.error());
    return;
  }
  // A false answer leaves no trace but the Checks count.
  if (*enough) advance(ctx, swap);
}

void DepositWatcher::advance(const core::Context& ctx, const Swap& swap) {
  // The terms that were checked; the stored swap must still have them.
  const std::string network = swap.SourceNetwork;
  const std::string asset = swap.SourceAsset;
  // Compared in its stored form, so a change to the part before "###" also stops the advance.
  const std::string deposit_address = swap.DepositAddress;
  const double amount = swap.Amount;
  // A swap already moved on by someone else (e.g. a reset to "bridge_transfer_pending") is no
  // advance of ours.
  auto updated =
      PatchIfStatus(store(), ctx, swap.ID, SwapStatus::kUserDepositPending, [&](Swap& s) {
        // Exact comparison of doubles works here because both are the stored value with no
        // arithmetic in between, and ProcessOne has already turned NaN away.
        if (s.SourceNetwork != network || s.SourceAsset != asset ||
            s.DepositAddress != deposit_address || s.Amount != amount) {
          return false;
        }
        s.Status = SwapStatus::kBridgeTransferPending;
        // The checker answers only yes or no, so this is the required amount, not the balance
        // found.
        s.DepositedAmount = amount;
        s.LastError.clear();
        s.LastErrorAt = core::Time();
        return true;
      });
  if (!updated) {
    log().Warn("advance swap state", "swap_id", swap.ID, "err", updated.error());
    return;
  }
  // The swap changed in the meantime, which is neither an error nor an advance, so nothing is
  // logged or counted.
  if (!updated->applied) return;
  advances_.fetch_add(1, std::memory_order_relaxed);
  log().Info("deposit confirmed → advanced", "swap_id", swap.ID, "network", swap.SourceNetwork,
             "asset", swap.SourceAsset, "amount", swap.Amount);
}

}  // namespace bridge
