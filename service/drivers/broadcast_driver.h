#pragma once
// The broadcast driver: sends each signed raw destination transaction ("dest_raw_tx") of a swap
// in "bridge_transfer_pending_broadcasting" to the destination chain and, once the node accepts
// it, records the transaction hash and marks the swap "completed" (accepted into the node's pool;
// no receipt is awaited).
//
// Per swap: no raw transaction yet -> counted under skipped_no_raw_tx, left alone. Otherwise one
// broadcast under a per-broadcast timeout. A failure keeps the swap in its status (the same raw
// transaction is sent again next tick) and, through a guarded Patch, writes an operator summary
// of the error into "last_error" (humanizeBroadcastErr) and, only when "last_error" was empty,
// the current UTC time into "last_error_at" (the start of the current run of failures, which the
// refund driver reads). Success, through a Patch guarded by the status, stores "dest_tx_hash",
// sets "completed" and clears "last_error"/"last_error_at". Both patches change nothing once the
// swap has left "bridge_transfer_pending_broadcasting" (refund claim, operator reset).
//
// Order: a tick may send payouts of different swaps at once (DriverLoop::SetConcurrency), but the
// payouts of one sender (destination network and release address) that the node has not accepted
// yet ("dest_nonce" set, no "dest_tx_hash") go out one after another, in nonce order, so the node
// never sees a later nonce of a sender before an earlier one of the same tick.
//
// Against the refund driver: the swap's lock (swap_locks.h, shared with the refund driver) is held
// from a fresh status check right before the broadcast until its result is stored, so a swap the
// refund driver claimed is never paid out as well.
//
// Thread safety: see driver_loop.h. The broadcaster must be safe for concurrent use (the refund
// driver shares it).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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

// Submits a signed raw transaction on a network and returns the node's transaction hash.
// Thread safety: implementations are safe for concurrent use.
class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  virtual core::Result<broadcast::BroadcastResult> Broadcast(const core::Context& ctx,
                                                             std::string_view network,
                                                             std::string_view raw_tx_hex) const = 0;
};

// The broadcaster over the service's broadcast client. REQUIRES: `client` is not null.
std::shared_ptr<const Broadcaster> NewBroadcaster(std::shared_ptr<const broadcast::Client> client);

// The driver's counters; JSON keys in this order.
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

class BroadcastDriver final : public DriverLoop {
 public:
  // A non-positive `interval` becomes kDefaultBroadcastInterval, a non-positive
  // `per_broadcast_timeout` kPerBroadcastTimeout. `clock` gives the failure times (stored in
  // UTC). `locks` are the per-swap locks shared with the refund driver; null: locks of its own.
  // A noop `logger` logs nothing. REQUIRES: `store` and `bcaster` are not null, `clock` is
  // callable.
  BroadcastDriver(std::shared_ptr<SwapStore> store, std::shared_ptr<const Broadcaster> bcaster,
                  core::Duration interval, logging::Logger logger,
                  core::Duration per_broadcast_timeout = kPerBroadcastTimeout,
                  core::Clock clock = core::Now, std::shared_ptr<SwapLocks> locks = nullptr);

  BroadcastDriverStats Stats() const;
  std::string StatsJSON() const override;

 protected:
  void ProcessOne(const core::Context& ctx, const Swap& swap) override;
  // First sends of payouts with a nonce go out one after another per sender, lowest nonce first.
  std::string LaneKey(const Swap& swap) const override;
  bool LaneBefore(const Swap& a, const Swap& b) const override;

 private:
  void recordFailure(const core::Context& ctx, const Swap& swap, const core::Error& err);
  void complete(const core::Context& ctx, const Swap& swap, const std::string& tx_hash);

  const std::shared_ptr<const Broadcaster> bcaster_;
  const core::Duration per_broadcast_timeout_;
  const core::Clock clock_;
  const std::shared_ptr<SwapLocks> locks_;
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
