/*
 * Picks a payout nonce for a swap and records it in the swap and in payout_nonces as one database
 * transaction. Reserve hands two callbacks to PatchInTransaction: lock_sender locks the sender's
 * row and fills `held` with the nonces in use, then reserve chooses against that set and edits the
 * swap. The order matters, because a choice made before the sender is locked could equal one being
 * made by another replica. The callbacks pass their results through `held` and `out`, locals of
 * Reserve captured by reference.
 */
#include "service/store/pg_nonces.h"

#include <charconv>
#include <set>
#include <utility>

#include "internal/json/json.h"

namespace bridge {
namespace {

// Accepts only text that is a number from start to end: "12x", an empty text, a minus sign or a
// value above 2^64-1 gives an error, not a partial result.
core::Result<uint64_t> ParseNonce(std::string_view text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return core::Fail(core::New("payout nonce " + std::string(text) + " is not a 64-bit number"));
  }
  return n;
}

}  // namespace

PgNonceReserver::PgNonceReserver(std::shared_ptr<PgStore> store, PayoutNonceRules rules)
    : store_(std::move(store)), rules_(std::move(rules)) {
  // The checks read the members, since the parameters have been moved from by now.
  if (store_ == nullptr) core::Fatal("Assert failed: nonce reserver without a store");
  if (!rules_.sender_key || !rules_.released) {
    core::Fatal("Assert failed: nonce reserver without its rules");
  }
}

core::Result<NonceReservation> PgNonceReserver::Reserve(const core::Context& ctx,
                                                        const NonceRequest& req) {
  if (req.sender_key.empty() || !req.still_ours) {
    return core::Fail(core::New("payout nonces: a reservation needs a sender and a claim check"));
  }
  // The nonces of the sender held by other live payouts, from the pending count up.
  std::set<uint64_t> held;
  auto lock_sender = [&](PgConn& conn) -> core::Error {
    // Makes sure there is a row to lock, as FOR UPDATE locks nothing when no row matches. If the
    // row already exists this affects 0 rows, so a count of 1 below marks the sender's first
    // reservation.
    auto made =
        conn.Exec(ctx, "INSERT INTO payout_senders (sender_key) VALUES ($1) ON CONFLICT DO NOTHING",
                  {req.sender_key});
    if (!made) return core::Wrap(made.error(), "payout nonces: ");
    auto locked = conn.Exec(ctx, "SELECT 1 FROM payout_senders WHERE sender_key = $1 FOR UPDATE",
                            {req.sender_key});
    if (!locked) return core::Wrap(locked.error(), "payout nonces: ");
    if (made->affected() == 1) {
      // The sender's first reservation here: the nonces its swaps reserved before (in a
      // database used without this table) join the table first.
      auto before = conn.Exec(ctx,
                              "SELECT id, record::text FROM swaps WHERE record ? 'dest_nonce' AND "
                              "record->>'destination_network' = $1",
                              {req.network});
      if (!before) return core::Wrap(before.error(), "payout nonces: read earlier nonces: ");
      for (int i = 0; i < before->rows(); ++i) {
        Swap s;
        if (core::Error err = json::Unmarshal(before->text(i, 1), &s)) {
          return core::Wrap(err,
                            "payout nonces: stored swap " + std::string(before->text(i, 0)) + ": ");
        }
        // The query narrows by network only, so swaps of that network paid by another sender are
        // dropped here.
        if (!s.DestNonce || rules_.sender_key(s) != req.sender_key) continue;
        auto copied = conn.Exec(ctx,
                                "INSERT INTO payout_nonces (swap_id, sender_key, nonce) VALUES "
                                "($1, $2, $3) ON CONFLICT (swap_id) DO NOTHING",
                                {s.ID, req.sender_key, std::to_string(*s.DestNonce)});
        if (!copied) return core::Wrap(copied.error(), "payout nonces: ");
      }
    }
    // The swap's own row is left out, so that a nonce it already has does not count as held
    // against itself.
    auto rows = conn.Exec(ctx,
                          "SELECT n.swap_id, n.nonce::text, s.record::text FROM payout_nonces n "
                          "JOIN swaps s ON s.id = n.swap_id "
                          "WHERE n.sender_key = $1 AND n.nonce >= $2 AND n.swap_id <> $3",
                          {req.sender_key, std::to_string(req.pending), req.swap_id});
    if (!rows) return core::Wrap(rows.error(), "payout nonces: read held nonces: ");
    for (int i = 0; i < rows->rows(); ++i) {
      auto nonce = ParseNonce(rows->text(i, 1));
      if (!nonce) return nonce.error();
      Swap s;
      if (core::Error err = json::Unmarshal(rows->text(i, 2), &s)) {
        return core::Wrap(err,
                          "payout nonces: stored swap " + std::string(rows->text(i, 0)) + ": ");
      }
      // The record is the truth: a row counts only while the swap still holds that nonce.
      if (s.DestNonce != *nonce || rules_.sender_key(s) != req.sender_key || rules_.released(s)) {
        continue;
      }
      held.insert(*nonce);
    }
    return {};
  };

  NonceReservation out;
  auto reserve = [&](PgConn& conn, Swap& s) -> core::Error {
    out = NonceReservation{};
    if (!req.still_ours(s)) return {};  // nothing written (the record is stored unchanged)
    // The second callback finds the next free nonce: with 7, 8 and 10 held, a search from 7 steps
    // over 7 and 8 and gives 9.
    auto chosen = ChoosePayoutNonce(
        s.DestNonce, req.pending,
        [&](uint64_t n) -> core::Result<bool> { return held.contains(n); },
        [&](uint64_t from) {
          while (held.contains(from)) ++from;
          return from;
        });
    if (!chosen) return chosen.error();
    out = *chosen;
    // Any other outcome leaves the swap and its payout_nonces row as they are, and reaches the
    // caller through `out`.
    if (out.outcome != NonceReservation::Outcome::kReserved) return {};
    s.DestNonce = out.nonce;
    // A swap has at most one row here, so a newly reserved nonce replaces its earlier one.
    auto noted = conn.Exec(ctx,
                           "INSERT INTO payout_nonces (swap_id, sender_key, nonce) VALUES ($1, "
                           "$2, $3) ON CONFLICT (swap_id) DO UPDATE SET sender_key = "
                           "EXCLUDED.sender_key, nonce = EXCLUDED.nonce",
                           {req.swap_id, req.sender_key, std::to_string(out.nonce)});
    if (!noted) return core::Wrap(noted.error(), "payout nonces: ");
    return {};
  };
  // `out` may already hold a chosen nonce when the patch fails, so the error is checked first and
  // the nonce is not handed out.
  auto stored = store_->PatchInTransaction(ctx, req.swap_id, lock_sender, reserve);
  if (!stored) return core::Fail(stored.error());
  return out;
}

}  // namespace bridge
