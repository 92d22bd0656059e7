#pragma once
// The refund driver: sends a user's deposit back to them when the payout cannot land because the
// release address lacks gas money on the destination chain.
//
// A swap qualifies (shouldRefund) while it is "bridge_transfer_pending_broadcasting" with an
// "insufficient funds" error (any case) whose run of failures began at least `refund_after` ago
// ("last_error_at"), and it has a sender and a deposit address. The driver claims it
// ("refunding", guarded), reads the deposit address's balance on the source network, and sends
// balance − 21000 × gas price back to the sender: a native transfer from the deposit address,
// signed by the deposit wallet, broadcast on the source network. Success marks the swap
// "refunded" with "refund_tx_hash". A balance that does not cover the gas keeps the swap in
// "refunding" with the "Refund impossible" text for an operator. Any other failure rolls the swap
// back to broadcasting with "Refund attempt failed (retrying): <cause>" (truncRefundErr); it
// qualifies again when the cause still reads "insufficient funds".
//
// The claim is taken under the swap's lock shared with the broadcast driver (swap_locks.h), and
// the claim's Patch checks the qualification again on the stored record: a payout in flight in
// this process is waited for, one in flight in another process (its broadcast lease, see
// broadcast_driver.h) is left alone, and a swap whose latest broadcast failure is no longer the
// definite insufficient-funds refusal (a timeout may have landed) is not refunded.
//
// Only EVM source networks of the assembler's table and their native coin (by the assembler's token
// lookup) are refunded, and never a swap whose payout the node accepted ("dest_tx_hash"). The
// claim clears "dest_raw_tx" and "signature" (a rollback restores them); the final "refunded"
// patch applies only while the swap is still "refunding", else the refund's hash is logged at
// error level. The refund's value and its transaction use one gas price.
//
// Sending exactly once, across restarts: before the claim, the payout is looked up on the
// destination chain (the receipt and pool of the raw transaction's own hash, and the release
// address's pending nonce against "dest_nonce"); a payout that may land is never refunded. The
// claim records its time and replica ("claimed_at", "claimed_by"), and every later write of the
// attempt checks it. The signed refund is recorded on the swap ("refund_raw_tx", "refund_nonce")
// before it is sent, and from then on the swap is never rolled back: a failed send keeps it
// "refunding" with kRefundResendPrefix + the cause in "last_error". At the start of every tick
// (Recover), each "refunding" swap with a recorded refund is followed by that transaction's
// receipt: mined -> "refunded"; in the node's pool -> wait; unknown to the node -> the same raw
// transaction again (accepted -> "refunded"); its nonce used by another transaction, or reverted ->
// "last_error" for an operator. A "refunding" swap without a recorded refund whose claim is
// abandoned (ClaimAbandoned: older than the claim timeout, or from an earlier process on a store no
// other process shares) is claimed again and refunded from the balance step on, unless it waits for
// an operator ("Refund impossible", kRefundHeldPrefix). Its payout was cleared by the first claim,
// so a rollback of such a swap sends it back to "bridge_transfer_pending" to be signed again with
// its reserved nonce.
//
// The payout nonce stays held while the refund may still roll back (payout_nonces.h), so a
// rolled-back payout never meets another payout with its nonce.
//
// Thread safety: see driver_loop.h. The signer, broadcaster, assembler and HTTP client must be
// safe for concurrent use (other drivers and handlers share them).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "core/context.h"
#include "core/time.h"
#include "internal/httpc/client.h"
#include "internal/json/fields.h"
#include "internal/txassembler/assembler.h"
#include "service/drivers/broadcast_driver.h"
#include "service/drivers/driver_loop.h"
#include "service/drivers/mpc_signer.h"
#include "service/drivers/refund_balance.h"
#include "service/store/swap_locks.h"

namespace bridge {

inline constexpr core::Duration kDefaultRefundInterval = std::chrono::seconds(15);
inline constexpr core::Duration kDefaultRefundAfter = std::chrono::seconds(90);
inline constexpr core::Duration kRefundPerSignTimeout = std::chrono::seconds(75);
inline constexpr core::Duration kRefundPerBroadcastTimeout = std::chrono::seconds(15);
inline constexpr core::Duration kRefundPerBalanceTimeout = std::chrono::seconds(8);
inline constexpr core::Duration kRefundHTTPTimeout = std::chrono::seconds(8);
inline constexpr uint64_t kRefundGasLimit = 21000;

inline constexpr core::Duration kRefundClaimTimeout = std::chrono::minutes(10);

// The prefix of "last_error" after a rolled-back refund attempt.
inline constexpr std::string_view kRefundRetryPrefix = "Refund attempt failed (retrying): ";
// The prefix of "last_error" of a swap whose deposit does not cover the refund's gas.
inline constexpr std::string_view kRefundImpossiblePrefix = "Refund impossible: ";
// The prefix of "last_error" of a recorded refund whose sending failed (it is sent again).
inline constexpr std::string_view kRefundResendPrefix =
    "Refund sending failed (the same refund is sent again): ";
// The prefix of "last_error" of a swap claimed again after a restart whose payout may have been
// sent: no refund, an operator decides.
inline constexpr std::string_view kRefundHeldPrefix = "Refund held: ";

// The driver's counters; JSON keys in this order.
struct RefundDriverStats {
  uint64_t Ticks = 0;
  uint64_t Candidates = 0;
  uint64_t Successes = 0;
  uint64_t Failures = 0;
  uint64_t ListErrors = 0;
  bool operator==(const RefundDriverStats&) const = default;
};

// Everything but the collaborators; zero or negative durations take the defaults above.
struct RefundSettings {
  core::Duration interval{0};
  core::Duration refund_after{0};
  // Network to URL; replaces the built-in balance endpoints (entries with an empty URL ignored).
  std::map<std::string, std::string> rpc_overrides;
  // The balance query's client; null: a client of the driver's own with an 8-second timeout.
  std::shared_ptr<const httpc::Client> http_client;
  // Where balances are read; null: a BalanceQuery over `http_client` and `rpc_overrides`.
  std::shared_ptr<const BalanceReader> balances;
  core::Duration per_sign_timeout{0};
  core::Duration per_broadcast_timeout{0};
  core::Duration per_balance_timeout{0};
  // The current time for the grace period; empty: core::Now.
  core::Clock clock;
  // The per-swap locks shared with the broadcast driver; null: locks of its own.
  std::shared_ptr<SwapLocks> locks;
  // The age after which a claim without a recorded refund counts as abandoned.
  core::Duration claim_timeout{0};
  // The broadcast driver's lease (its --broadcast-lease): a swap whose payout is being sent under
  // a lease younger than this is not claimed.
  core::Duration broadcast_lease{0};
};

// Does `swap` qualify for a refund at `now`? (See the header comment.)
bool shouldRefund(const Swap& swap, const core::Time& now, core::Duration refund_after);

// kRefundRetryPrefix + the cause's text cut to 120 bytes (on a character boundary) plus "…"
// when longer.
std::string truncRefundErr(const core::Error& cause);

class RefundDriver final : public DriverLoop {
 public:
  // A noop `logger` logs nothing.
  // REQUIRES: `store`, `signer`, `bcaster` and `assembler` are not null.
  RefundDriver(std::shared_ptr<SwapStore> store, std::shared_ptr<const MPCSigner> signer,
               std::shared_ptr<const Broadcaster> bcaster,
               std::shared_ptr<const txassembler::Assembler> assembler, RefundSettings settings,
               logging::Logger logger);

  RefundDriverStats Stats() const;
  std::string StatsJSON() const override;

 protected:
  void ProcessOne(const core::Context& ctx, const Swap& swap) override;
  // Refunds from one deposit address (on one network) are sent one after another: each reads the
  // address's balance and nonce, which a refund beside it would spend too.
  std::string LaneKey(const Swap& swap) const override;
  // Follows recorded refunds and claims abandoned ones again (see the header comment).
  void Recover(const core::Context& ctx) override;

 private:
  void refundOne(const core::Context& ctx, const Swap& swap, const core::Time& now);
  // The refund of a claimed swap from the balance step on. `payout` is the record as it was
  // before the claim (what a rollback restores); `claim` the claim's time.
  void sendRefund(const core::Context& ctx, const Swap& payout, const Claim& claim,
                  const std::string& wallet_id, const std::string& deposit_addr);
  // Why `swap`'s payout may still land (its own hash mined or in the pool, or its nonce used on
  // the destination chain); empty when it cannot. `definite` tells a chain answer from a failed
  // lookup (which also counts as "may land").
  std::string payoutMayLand(const core::Context& ctx, const Swap& swap, bool* definite) const;
  // Follows the recorded refund of a "refunding" swap.
  void followRefund(const core::Context& ctx, const Swap& swap);
  // Marks a swap still "refunding" with the recorded refund `raw` "refunded" with `tx_hash`;
  // `value_wei` (empty when not known) and `how` go to the log line.
  void finishRefund(const core::Context& ctx, const Swap& swap, const std::string& raw,
                    const std::string& tx_hash, const std::string& value_wei, std::string_view how);
  // Writes `text` into "last_error" of a swap still "refunding" with the recorded refund `raw`
  // (nothing when it is there already); true when it wrote.
  bool noteRefundError(const core::Context& ctx, const Swap& swap, const std::string& raw,
                       const std::string& text);
  // Whether the swap's deposit is the native coin of an EVM network the assembler knows.
  bool refundable(const Swap& swap) const;
  // Counts a failure, logs it and puts a swap still "refunding" under `claim` without a recorded
  // refund back to broadcasting with truncRefundErr(cause) and the payout (raw transaction,
  // signature) of `payout`, the record as it was before the claim; without a payout to restore
  // (a claim taken again after a restart) back to "bridge_transfer_pending", to be signed again
  // with its reserved nonce. A failure of that Patch is ignored.
  void rollback(const core::Context& ctx, const Swap& payout, const Claim& claim,
                const core::Error& cause);
  // Whether `swap` is in broadcasting under a live broadcast lease (of any replica).
  bool broadcastLeased(const Swap& swap, const ClaimOwner& owner, const core::Time& now) const;

  const std::shared_ptr<const MPCSigner> signer_;
  const std::shared_ptr<const Broadcaster> bcaster_;
  const std::shared_ptr<const txassembler::Assembler> assembler_;
  const core::Duration refund_after_;
  const core::Duration per_sign_timeout_;
  const core::Duration per_broadcast_timeout_;
  const core::Duration per_balance_timeout_;
  const core::Clock clock_;
  const std::shared_ptr<const BalanceReader> balance_;
  const std::shared_ptr<SwapLocks> locks_;
  const core::Duration claim_timeout_;
  const core::Duration broadcast_lease_;
  const core::Time started_at_;
  std::atomic<uint64_t> candidates_{0};
  std::atomic<uint64_t> successes_{0};
  std::atomic<uint64_t> failures_{0};
};

}  // namespace bridge

template <>
struct json::Fields<bridge::RefundDriverStats> {
  using S = bridge::RefundDriverStats;
  static constexpr std::string_view kName = "RefundDriverStats";
  static constexpr auto kList = std::make_tuple(
      json::Field("ticks", &S::Ticks), json::Field("candidates", &S::Candidates),
      json::Field("successes", &S::Successes), json::Field("failures", &S::Failures),
      json::Field("list_errors", &S::ListErrors));
};
