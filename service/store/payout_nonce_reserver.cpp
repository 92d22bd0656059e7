/*
 * Settles on a nonce by trying the swap's own first, then the candidates of `first_unheld`, each
 * confirmed through `taken`.
 */
#include "service/store/payout_nonce_reserver.h"

namespace bridge {

core::Result<NonceReservation> ChoosePayoutNonce(
    std::optional<uint64_t> own, uint64_t pending,
    const std::function<core::Result<bool>(uint64_t)>& taken,
    const std::function<uint64_t(uint64_t)>& first_unheld) {
  using Outcome = NonceReservation::Outcome;
  if (own) {
    // Own 5 with pending 7 ends here, before `taken` is asked.
    if (*own < pending)
      return NonceReservation{.outcome = Outcome::kEarlierNonceUsed, .nonce = *own};
    core::Result<bool> held = taken(*own);
    if (!held) return core::Fail(held.error());
    if (!*held) return NonceReservation{.outcome = Outcome::kReserved, .nonce = *own};
  }
  uint64_t n = first_unheld(pending);
  for (;;) {
    core::Result<bool> held = taken(n);
    if (!held) return core::Fail(held.error());
    if (!*held) return NonceReservation{.outcome = Outcome::kReserved, .nonce = n};
    // Starting at n + 1 keeps the search moving: if 7 is taken, the next candidate is sought from
    // 8.
    n = first_unheld(n + 1);
  }
}

}  // namespace bridge
