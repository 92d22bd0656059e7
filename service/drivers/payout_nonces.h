#pragma once
// The payout nonces the signing driver's senders hold: for every sender on every network, which
// nonce each payout holds, read from the swap records once per tick and kept current by the
// driver's own reservations, so that reserving a nonce costs a few map lookups instead of a
// listing of every swap.
//
// A payout holds its "dest_nonce" until no driver can restore it any more (PayoutNonceReleased):
// its swap is "refunded", or "refunding" with its refund transaction recorded (that refund is
// followed until it lands, never rolled back) or held for an operator ("Refund impossible").
// A refund still in progress keeps the nonce held: it may roll back and restore the payout, and
// that payout must not meet another one with the same nonce. Only the signing driver sets
// "dest_nonce", and it records every reservation here, so between two rebuilds the swaps holding
// a nonce change only through status moves of other parties: a refund or an operator reset
// leaves the book holding a nonce that may be free (the next payout skips it until the next
// rebuild: never a duplicate). The book keeps released payouts (Released) so that their owner
// checks them against the store before reusing their nonce (an operator may have reset one).
//
// Thread safety: not synchronised; the owner serialises every call (the signing driver's nonce
// mutex).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/store/payout_nonce_reserver.h"
#include "service/store/swap_store.h"
#include "service/swap/swap.h"

namespace bridge {

// The key of a payout sender: the network and the sender's address, letter case ignored.
std::string PayoutSenderKey(std::string_view network, std::string_view sender);

// The key of `swap`'s payout sender (its destination network and the sender chosen by
// resolveReleaseSigning); empty when the swap has no sender.
std::string PayoutSenderKey(const Swap& swap);

// Whether `swap`'s payout nonce is free for another payout of its sender (see above).
bool PayoutNonceReleased(const Swap& swap);

// The two rules above, for a reserver outside the drivers (pg_nonces.h).
PayoutNonceRules DriverPayoutNonceRules();

class PayoutNonceBook {
 public:
  // Replaces the book's contents with the nonces held by `swaps` (every swap record) and tags it
  // with `generation`.
  void Rebuild(const std::vector<Swap>& swaps, uint64_t generation);

  // Whether the book was built for `generation`.
  bool Fresh(uint64_t generation) const { return built_ && generation_ == generation; }

  // Whether a swap other than `id` holds `nonce` of sender `key`.
  bool HeldByOther(const std::string& key, uint64_t nonce, std::string_view id) const;

  // The lowest nonce of sender `key` from `from` up that no payout holds. O(log n): the held
  // nonces are also kept as runs of consecutive nonces.
  uint64_t FirstUnheld(const std::string& key, uint64_t from);

  // The swaps whose payout with `nonce` of sender `key` was released (PayoutNonceReleased) when
  // the book saw it (and has not been recorded as holding it since).
  std::vector<std::string> Released(const std::string& key, uint64_t nonce) const;

  // Records that swap `id` holds `nonce` of `key`, in place of anything it held before.
  void Hold(const std::string& key, uint64_t nonce, const std::string& id);

 private:
  using Holders = std::map<uint64_t, std::set<std::string>>;  // nonce -> swaps holding it
  struct Sender {
    Holders live;
    Holders released;                   // payouts that PayoutNonceReleased
    std::map<uint64_t, uint64_t> runs;  // first -> one past the last of each run of live nonces
    bool runs_stale = false;            // a live nonce was dropped: runs are rebuilt when next read
  };
  struct Holding {
    std::string key;
    uint64_t nonce = 0;
    bool released = false;
  };

  // Adds `nonce` to the runs of `s` (it just became held).
  static void AddToRuns(Sender& s, uint64_t nonce);
  void Drop(const std::string& id);

  bool built_ = false;
  uint64_t generation_ = 0;
  std::map<std::string, Sender, std::less<>> senders_;  // by PayoutSenderKey
  std::map<std::string, Holding, std::less<>> where_;   // swap id -> its entry in senders_
};

// The reserver of a store only this process works on: one book, read from the store once per
// generation (the signing driver's tick) and kept current by its own reservations; reservations
// run one after another under its mutex, and each writes the nonce with a guarded Patch.
// Thread safety: safe for concurrent use.
class BookNonceReserver final : public PayoutNonceReserver {
 public:
  // REQUIRES: `store` is not null.
  explicit BookNonceReserver(std::shared_ptr<SwapStore> store) : store_(std::move(store)) {}

  core::Result<NonceReservation> Reserve(const core::Context& ctx,
                                         const NonceRequest& req) override;

 private:
  const std::shared_ptr<SwapStore> store_;
  std::mutex mu_;
  PayoutNonceBook book_;  // guarded by mu_
};

}  // namespace bridge
