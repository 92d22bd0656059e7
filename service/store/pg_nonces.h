#pragma once
// Payout nonces reserved in the PostgreSQL database, so that replicas sharing it never give two
// payouts of one sender the same nonce.
//
// One reservation is one transaction (PgStore::PatchInTransaction): the sender's row of
// `payout_senders` is locked (FOR UPDATE; made on the sender's first reservation, which also
// copies in the nonces its swaps reserved before the table existed), the nonces held from the
// pending count up are read from `payout_nonces` joined with the swaps' records (a row counts
// only while its record still holds that nonce, for that sender, not released), then the swap's
// row is locked, checked against the caller's claim, and its "dest_nonce" and its row of
// `payout_nonces` are written. Reservations of one sender thus run one after another across
// every process; those of different senders in parallel. The sender's row is always locked
// before a swap's row, and no other statement locks a sender row, so the locks never wait on
// each other in a circle.
//
// Thread safety: safe for concurrent use (each reservation has a connection of its own).
#include <memory>

#include "service/store/payout_nonce_reserver.h"
#include "service/store/pg_store.h"

namespace bridge {

class PgNonceReserver final : public PayoutNonceReserver {
 public:
  // REQUIRES: `store` is not null; both rules are callable.
  PgNonceReserver(std::shared_ptr<PgStore> store, PayoutNonceRules rules);

  core::Result<NonceReservation> Reserve(const core::Context& ctx,
                                         const NonceRequest& req) override;

 private:
  const std::shared_ptr<PgStore> store_;
  const PayoutNonceRules rules_;
};

}  // namespace bridge
