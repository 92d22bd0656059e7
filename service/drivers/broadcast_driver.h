#pragma once
// The broadcast driver: sends each signed raw destination transaction ("dest_raw_tx") of a swap
// in "bridge_transfer_pending_broadcasting" to the destination chain, follows it until it is
// mined, and marks the swap "completed" only once its receipt shows success with the configured
// number of confirmations (1: the receipt's block itself).
//
// Per swap: no raw transaction yet -> counted under skipped_no_raw_tx, left alone. Otherwise:
// - not yet accepted ("dest_tx_hash" empty): one broadcast under a per-broadcast timeout. The
//   node's acceptance stores "dest_tx_hash" (status unchanged, "last_error"/"last_error_at"
//   cleared) and the receipt is looked at at once. A refusal "nonce too low" or "already known"
//   (or a node's own words for them, see broadcast_driver.cpp) is resolved by the receipt of the
//   transaction's own hash (Keccak-256 of the raw bytes): a receipt, or for "already known" the
//   node's pool, adopts that hash as accepted; "nonce too low" without one means another
//   transaction took the nonce (nonceTakenText, waits for an operator, sent again each tick in
//   case a receipt appears). Any other failure keeps the swap
//   in its status (the same raw transaction is sent again next tick) and writes an operator
//   summary (humanizeBroadcastErr) into "last_error" and, only when "last_error" was empty, the
//   current UTC time into "last_error_at" (the start of the current run of failures, which the
//   refund driver reads).
// - accepted ("dest_tx_hash" set): the receipt of that hash. Success with enough confirmations
//   -> "completed" ("last_error"/"last_error_at" cleared). Status 0 (reverted) -> revertedText in
//   "last_error"; never sent again, never completed: an operator decides. No receipt while the
//   node knows the transaction -> wait. No receipt and the node no longer knows it (dropped) ->
//   the same raw transaction is sent again (so the same hash).
// Recovery: the first time a process meets a payout not yet accepted, it looks up the payout's
// own hash (receipt, then pool) before sending it: a process that died after the node took the
// payout, before storing the answer, left a payout the chain has, which is adopted as accepted
// instead of being sent again.
// Every patch is guarded by the status (and by the raw transaction and hash it is about), so it
// changes nothing once the swap has left "bridge_transfer_pending_broadcasting" (refund claim,
// operator reset or injection).
//
// Order: a tick may send payouts of different swaps at once (DriverLoop::SetConcurrency), but the
// payouts of one sender (destination network and release address) that the node has not accepted
// yet ("dest_nonce" set, no "dest_tx_hash") go out one after another, in nonce order, so the node
// never sees a later nonce of a sender before an earlier one of the same tick.
//
// Against the refund driver: the swap's lock (swap_locks.h, shared with the refund driver) is held
// from a fresh status check right before the chain calls until their result is stored, so a swap
// the refund driver of this process claimed is never paid out as well; a swap with "dest_tx_hash"
// is never refunded. Across processes (replicas sharing a store: SwapStore::Shared), the first send
// of a payout is made under a lease on the swap ("claimed_at", "claimed_by" in broadcasting, taken
// with a guarded patch right before the send): the refund driver of every replica leaves a swap
// under a live lease alone, no other replica sends it meanwhile, every write about the send applies
// only while the record still carries the lease, and the lease is dropped once the answer is stored
// (or runs out after `lease` when its process died). A lease counts as live as a claim does
// (ClaimAbandoned, with the lease's length as timeout).
//
// Thread safety: see driver_loop.h. The broadcaster must be safe for concurrent use (the refund
// driver shares it).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "internal/broadcast/client.h"
#include "internal/json/fields.h"
#include "service/drivers/driver_loop.h"
#include "service/store/swap_locks.h"

namespace bridge {

inline constexpr core::Duration kDefaultBroadcastInterval = std::chrono::seconds(5);
inline constexpr core::Duration kPerBroadcastTimeout = std::chrono::seconds(15);
// How long a broadcast lease lasts (--broadcast-lease): well above the per-broadcast timeout,
// which bounds the send it covers.
inline constexpr core::Duration kDefaultBroadcastLease = std::chrono::minutes(1);
// How long a first send above its sender's pending nonce waits for the earlier ones (see
// SetPendingNonceLookup).
inline constexpr std::chrono::steady_clock::duration kNonceGapWait = std::chrono::seconds(10);
// Confirmations a payout's receipt needs before its swap is "completed" (--payout-confirmations).
inline constexpr uint64_t kDefaultPayoutConfirmations = 1;

// Submits a signed raw transaction on a network and returns the node's transaction hash; and
// follows a sent transaction (its receipt, the chain's head, whether the node knows it), as
// broadcast::Client does.
// Thread safety: implementations are safe for concurrent use.
class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  virtual core::Result<broadcast::BroadcastResult> Broadcast(const core::Context& ctx,
                                                             std::string_view network,
                                                             std::string_view raw_tx_hex) const = 0;
  // nullopt while the node has no receipt.
  virtual core::Result<std::optional<broadcast::Receipt>> TransactionReceipt(
      const core::Context& ctx, std::string_view network, std::string_view tx_hash) const = 0;
  virtual core::Result<uint64_t> BlockNumber(const core::Context& ctx,
                                             std::string_view network) const = 0;
  virtual core::Result<bool> KnowsTransaction(const core::Context& ctx, std::string_view network,
                                              std::string_view tx_hash) const = 0;
};

// The broadcaster over the service's broadcast client. REQUIRES: `client` is not null.
std::shared_ptr<const Broadcaster> NewBroadcaster(std::shared_ptr<const broadcast::Client> client);

// The driver's counters; JSON keys in this order. Attempts counts every sending of a raw
// transaction (resends of a dropped payout too), Successes the swaps completed, Failures every
// refusal, failed lookup or store write and every payout first seen reverted.
struct BroadcastDriverStats {
  uint64_t Ticks = 0;
  uint64_t Attempts = 0;
  uint64_t Successes = 0;
  uint64_t Failures = 0;
  uint64_t SkippedNoRawTx = 0;
  uint64_t ListErrors = 0;
  bool operator==(const BroadcastDriverStats&) const = default;
};

// The operator summary of a broadcast error stored in "last_error": a fixed sentence for the
// known causes (insufficient funds, stale nonce, invalid sender, gateway errors 502/503/504,
// timeouts; matched in the lower-cased text, first match wins), else the text itself, cut to its
// first 160 bytes plus "…" when longer (the cut backs off to a UTF-8 character boundary).
std::string humanizeBroadcastErr(const core::Error& err);

// The hash of a raw transaction ("0x" and 64 lowercase hex digits): Keccak-256 of its bytes.
// nullopt when `raw_tx_hex` (optional "0x"/"0X") is not hex.
std::optional<std::string> rawTxHash(std::string_view raw_tx_hex);

// Whether a node's refusal says it already holds the transaction ("already known" and the like).
bool saysAlreadyKnown(const core::Error& err);
// Whether a node's refusal says the sender has used the transaction's nonce ("nonce too low" and
// the like).
bool saysNonceUsed(const core::Error& err);

// The "last_error" of a payout mined with receipt status 0.
std::string revertedText(std::string_view tx_hash);
// The "last_error" of a payout refused with "nonce too low" whose own hash has no receipt.
std::string nonceTakenText(std::string_view tx_hash);

class BroadcastDriver final : public DriverLoop {
 public:
  // A non-positive `interval` becomes kDefaultBroadcastInterval, a non-positive
  // `per_broadcast_timeout` kPerBroadcastTimeout (it bounds each chain call). `clock` gives the
  // failure times (stored in UTC). `locks` are the per-swap locks shared with the refund driver;
  // null: locks of its own. `confirmations` (0 is taken as 1) is how many blocks, the receipt's
  // own included, must hold a successful payout before its swap is "completed". `lease`
  // (non-positive: kDefaultBroadcastLease) is how long a broadcast lease lasts. A noop `logger`
  // logs nothing. REQUIRES: `store` and `bcaster` are not null, `clock` is callable.
  BroadcastDriver(std::shared_ptr<SwapStore> store, std::shared_ptr<const Broadcaster> bcaster,
                  core::Duration interval, logging::Logger logger,
                  core::Duration per_broadcast_timeout = kPerBroadcastTimeout,
                  core::Clock clock = core::Now, std::shared_ptr<SwapLocks> locks = nullptr,
                  uint64_t confirmations = kDefaultPayoutConfirmations,
                  core::Duration lease = kDefaultBroadcastLease);

  BroadcastDriverStats Stats() const;
  std::string StatsJSON() const override;

  // The node's pending transaction count of a sender on a network.
  using PendingNonceLookup = std::function<core::Result<uint64_t>(
      const core::Context&, std::string_view network, std::string_view sender)>;
  // With a lookup, the first send of a payout whose nonce is above its sender's pending count
  // waits (the next tick looks again), for up to kNonceGapWait from the first time this process
  // held it back: an earlier payout of the sender has not reached the node yet (being signed, or
  // sent by another replica) and should go first, as a node handed a nonce gap queues the later
  // payout (a local test node even holds its answer). After that wait it is sent as before, so
  // that a gap that does not fill (an earlier payout refused for want of funds) still gives this
  // payout its own answer (and its refund). A failed lookup does not hold the send back.
  // REQUIRES: called before Run.
  void SetPendingNonceLookup(PendingNonceLookup lookup) { pending_nonce_ = std::move(lookup); }

 protected:
  void ProcessOne(const core::Context& ctx, const Swap& swap) override;
  // First sends of payouts with a nonce go out one after another per sender, lowest nonce first.
  std::string LaneKey(const Swap& swap) const override;
  bool LaneBefore(const Swap& a, const Swap& b) const override;

 private:
  // What one chain call under the per-broadcast timeout answered.
  core::Result<broadcast::BroadcastResult> send(const core::Context& ctx, const Swap& swap);
  // A refusal of `swap`'s raw transaction: "nonce too low" and "already known" are resolved by
  // the transaction's own hash, anything else is recorded as a failure.
  void refused(const core::Context& ctx, const Swap& swap, const core::Error& err);
  // Whether the chain already has `swap`'s payout under its own hash `own` (mined or in the pool):
  // asked once per process and payout, before its first send; false when the lookup fails (asked
  // again next time) or once asked.
  bool alreadySent(const core::Context& ctx, const Swap& swap, const std::string& own);
  // Stores `tx_hash` as the accepted payout of `swap`; false when the swap moved on meanwhile.
  bool accepted(const core::Context& ctx, const Swap& swap, const std::string& tx_hash);
  // Judges the payout `tx_hash` of `swap` (accepted) by its receipt; `resend` allows sending
  // the raw transaction again when the node no longer knows it.
  // True when it completed the swap.
  bool follow(const core::Context& ctx, const Swap& swap, const std::string& tx_hash, bool resend);
  void recordFailure(const core::Context& ctx, const Swap& swap, const core::Error& err);
  // Writes `text` into "last_error" (and "last_error_at" when it was empty) unless it is there
  // already; true when it wrote.
  bool recordError(const core::Context& ctx, const Swap& swap, const std::string& text);
  // True when it stored the completion.
  bool complete(const core::Context& ctx, const Swap& swap, const std::string& tx_hash);
  // Whether the first send of `id` is still held back for a nonce gap (see
  // SetPendingNonceLookup); the first call for an id starts its wait.
  bool holdBack(const std::string& id);
  // Whether another replica holds a live broadcast lease on `swap` at `now`.
  bool leasedByOther(const Swap& swap, const core::Time& now) const;
  // Whether a write about `seen` may apply to `stored`: when `seen` carries this replica's lease,
  // only while `stored` still carries it.
  bool leaseIntact(const Swap& stored, const Swap& seen) const;
  // Takes the broadcast lease of `swap` (still broadcasting the same raw transaction, not yet
  // accepted, under no live lease of another replica); the record as stored with it, or nullopt.
  std::optional<Swap> takeLease(const core::Context& ctx, const Swap& swap);
  // Drops the lease `mine` carries, if the record still carries it.
  void releaseLease(const core::Context& ctx, const Swap& mine);

  const std::shared_ptr<const Broadcaster> bcaster_;
  const core::Duration per_broadcast_timeout_;
  const core::Clock clock_;
  const std::shared_ptr<SwapLocks> locks_;
  const uint64_t confirmations_;
  const core::Duration lease_;
  const core::Time started_at_;
  PendingNonceLookup pending_nonce_;  // set before Run; may be empty
  std::mutex looked_up_mu_;
  // Guarded by looked_up_mu_: the payouts not yet accepted whose own hash this process has looked
  // up (dropped once the payout is accepted).
  std::set<std::string> looked_up_;
  // Guarded by looked_up_mu_: since when this process holds back the first send of each payout
  // (dropped once it is sent).
  std::map<std::string, std::chrono::steady_clock::time_point> held_since_;
  std::atomic<uint64_t> attempts_{0};
  std::atomic<uint64_t> successes_{0};
  std::atomic<uint64_t> failures_{0};
  std::atomic<uint64_t> skipped_no_raw_tx_{0};
};

}  // namespace bridge

template <>
struct json::Fields<bridge::BroadcastDriverStats> {
  using S = bridge::BroadcastDriverStats;
  static constexpr std::string_view kName = "BroadcastDriverStats";
  static constexpr auto kList = std::make_tuple(
      json::Field("ticks", &S::Ticks), json::Field("attempts", &S::Attempts),
      json::Field("successes", &S::Successes), json::Field("failures", &S::Failures),
      json::Field("skipped_no_raw_tx", &S::SkippedNoRawTx),
      json::Field("list_errors", &S::ListErrors));
};
