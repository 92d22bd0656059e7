#pragma once
// Reserving the nonce of a payout: every payout of one sender (a network and a release address)
// gets a nonce no other live payout of that sender holds, written into its swap ("dest_nonce")
// in the same step, so that two payouts never share one, also when several service processes
// sign at once.
//
// Two implementations: the signing driver's in-process book (payout_nonces.h in the drivers),
// which is enough when one process works on the store, and the PostgreSQL one (pg_nonces.h),
// which serialises the reservations of one sender across processes under a row lock.
//
// The choice of nonce is the same in both: a swap keeps the nonce it reserved earlier (a second
// payout over it can only replace the first) unless another live payout holds it; else it gets
// the lowest nonce from the node's pending count up that no live payout of the sender holds. A
// swap whose earlier nonce the chain has already used (below the pending count) is refused: its
// payout may have been paid.
//
// Thread safety: implementations are safe for concurrent use.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "service/swap/swap.h"

namespace bridge {

// What the reserver needs to know about the records: who sends a swap's payout and whether its
// nonce is free again. The drivers own both rules; the PostgreSQL reserver is given them.
struct PayoutNonceRules {
  // The sender key of a swap's payout (network and address); empty when it has none.
  std::function<std::string(const Swap&)> sender_key;
  // Whether a swap's payout nonce is free for another payout of its sender.
  std::function<bool(const Swap&)> released;
};

struct NonceRequest {
  std::string swap_id;
  std::string network;     // the swap's destination network
  std::string sender_key;  // PayoutNonceRules::sender_key of the swap
  uint64_t pending = 0;    // the node's pending transaction count of the sender: the floor
  // The swap's earlier nonce as the caller's claim read it (the PostgreSQL reserver reads it
  // again under its lock).
  std::optional<uint64_t> own;
  // Whether the stored record is still the caller's to change (its status and claim); checked on
  // the record read under the reservation's lock. REQUIRES: callable.
  std::function<bool(const Swap&)> still_ours;
  // The caller's pass (the driver's tick): the in-process book reads the holdings from the store
  // once per generation.
  uint64_t generation = 0;
};

struct NonceReservation {
  enum class Outcome {
    kReserved,          // `nonce` is written into the swap
    kLeftClaim,         // the record is no longer the caller's: nothing written
    kEarlierNonceUsed,  // the swap's own earlier nonce (`nonce`) is below the pending count
  };
  Outcome outcome = Outcome::kLeftClaim;
  uint64_t nonce = 0;
};

class PayoutNonceReserver {
 public:
  virtual ~PayoutNonceReserver() = default;
  // Chooses and records the nonce of `req`'s swap (see above). Errors: the store's; a failed
  // write may still have landed (the nonce then counts as held, never as free).
  virtual core::Result<NonceReservation> Reserve(const core::Context& ctx,
                                                 const NonceRequest& req) = 0;
};

// The nonce choice shared by the reservers: `own` the swap's earlier nonce, `taken(n)` whether
// another live payout holds n (it may fail: the error is returned). Never loops past the first
// free nonce.
core::Result<NonceReservation> ChoosePayoutNonce(
    std::optional<uint64_t> own, uint64_t pending,
    const std::function<core::Result<bool>(uint64_t)>& taken,
    const std::function<uint64_t(uint64_t)>& first_unheld);

}  // namespace bridge
