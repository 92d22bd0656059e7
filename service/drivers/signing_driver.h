#pragma once
// The signing driver: turns a swap whose deposit is confirmed ("bridge_transfer_pending") into a
// signed payout waiting for the broadcast driver ("bridge_transfer_pending_broadcasting").
//
// Nonces: every payout of one sender on one network gets its own nonce, in order, reserved in the
// swap record ("dest_nonce") right after the claim, so payouts signed before earlier ones are
// broadcast never share one and a restart continues the sequence from the records. Reservations
// go through a PayoutNonceReserver: by default the in-process book (serialised, reading the
// nonces held from the records once per tick, payout_nonces.h); with a store shared by several
// processes the database's, serialised per sender across processes (pg_nonces.h).
//
// Per swap: choose the signing wallet and sender (resolveReleaseSigning); a swap with no wallet is
// left alone. Otherwise claim it ("bridge_transfer_pending" -> "bridge_transfer_pending_signing",
// guarded), build the payout of the swap's destination asset on the destination network with the
// assembler (when there is one and a sender: the native coin for an empty asset or the network's
// native entry, an ERC-20 transfer for a registered token; an asset the token lookup does not know
// is never paid, the swap stays unclaimed with unpayableAssetText in "last_error"), have the
// signing service sign its hash (or, without a transaction, the legacy signing message) under a
// per-sign timeout, assemble the raw transaction, and store signature, session id and raw
// transaction while moving on to broadcasting. Every failure puts the swap back to
// "bridge_transfer_pending" (next tick retries from the start with a fresh nonce and gas price);
// building and signing failures also write an operator summary into "last_error".
//
// Claims: the claim records its time and replica ("claimed_at", "claimed_by"), and every later
// step of the attempt writes only while the record still carries that claim. A swap left in
// "bridge_transfer_pending_signing" whose claim is abandoned (ClaimAbandoned: older than the claim
// timeout, or, on a store no other process shares, taken before this driver was made) goes back
// to "bridge_transfer_pending" at the start of a tick (Recover) and is
// signed again in the same tick with the nonce its record reserved: nothing of a claimed attempt
// has been sent (the raw transaction is stored only together with the move to broadcasting), and
// a second signature over the same nonce can only replace the first.
//
// Thread safety: see driver_loop.h. The signer and the assembler must be safe for concurrent use.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/context.h"
#include "internal/json/fields.h"
#include "internal/txassembler/assembler.h"
#include "service/drivers/driver_loop.h"
#include "service/drivers/mpc_signer.h"
#include "service/drivers/payout_nonces.h"

namespace bridge {

inline constexpr core::Duration kDefaultSigningInterval = std::chrono::seconds(10);
inline constexpr core::Duration kPerSignTimeout = std::chrono::seconds(75);
// How old a signing claim may get before it counts as abandoned (well above the per-sign timeout
// plus the building of the payout).
inline constexpr core::Duration kSigningClaimTimeout = std::chrono::minutes(10);

// The operator summaries the driver writes into "last_error".
inline constexpr std::string_view kSigningBuildFailedText =
    "Destination RPC unreachable while building tx — retrying";
inline constexpr std::string_view kSigningCeremonyFailedText =
    "MPC signing ceremony failed — retrying";

// The driver's counters; JSON keys in this order.
struct SigningDriverStats {
  uint64_t Ticks = 0;
  uint64_t Attempts = 0;
  uint64_t Successes = 0;
  uint64_t Failures = 0;
  uint64_t ListErrors = 0;
  bool operator==(const SigningDriverStats&) const = default;
};

// The wallet that signs a swap's payout and the address that sends it.
struct ReleaseSigning {
  std::string WalletID;  // empty: the swap cannot be signed
  std::string Sender;
};

// The release wallet when both its id and address are set; else the deposit wallet (the text
// before the first "###" of "deposit_address", the address after it); without "###" no wallet
// and the whole "deposit_address" as sender.
ReleaseSigning resolveReleaseSigning(const Swap& swap);

// A swap re-signed after a reset whose earlier payout nonce the chain has already used (that
// payout may have been paid): it is not signed again.
inline const core::Error ErrEarlierPayoutNonceUsed =
    core::Error::New("signing: earlier payout nonce already used");

// The "last_error" of a swap re-signed after a reset whose earlier payout nonce the chain used.
std::string earlierNonceUsedText(uint64_t nonce);

// The "last_error" of a swap whose destination asset has no known payout on its network.
std::string unpayableAssetText(const Swap& swap);

// The legacy message signed when no transaction can be built: "0x" + lowercase hex of SHA-256 over
// id|destination address|amount|destination network|destination asset, the amount in plain
// decimal notation with the fewest digits that read back to the same double.
std::string buildSigningMessage(const Swap& swap);

class SigningDriver final : public DriverLoop {
 public:
  // A non-positive `interval` becomes kDefaultSigningInterval, a non-positive `per_sign_timeout`
  // kPerSignTimeout. A null `assembler` signs every swap through the legacy message. A noop
  // `logger` logs nothing. `claim_timeout` (non-positive: kSigningClaimTimeout) is the age after
  // which a claim counts as abandoned; `clock` gives claim times, and its reading at construction
  // is the driver's start: on a store no other process shares, claims from before it are from an
  // earlier process (see ClaimAbandoned).
  // REQUIRES: `store` and `signer` are not null, `clock` is callable.
  SigningDriver(std::shared_ptr<SwapStore> store, std::shared_ptr<const MPCSigner> signer,
                core::Duration interval, logging::Logger logger,
                std::shared_ptr<const txassembler::Assembler> assembler,
                core::Duration per_sign_timeout = kPerSignTimeout,
                core::Duration claim_timeout = kSigningClaimTimeout, core::Clock clock = core::Now);

  SigningDriverStats Stats() const;
  std::string StatsJSON() const override;

  // Where payout nonces are reserved: by default an in-process book over the store (enough when
  // no other process works on it); a shared store needs one that serialises across processes
  // (pg_nonces.h). REQUIRES: `reserver` is not null; called before Run.
  void SetNonceReserver(std::shared_ptr<PayoutNonceReserver> reserver) {
    nonces_ = std::move(reserver);
  }

 protected:
  void ProcessOne(const core::Context& ctx, const Swap& swap) override;
  // Puts abandoned signing claims back to "bridge_transfer_pending" (see the header comment).
  void Recover(const core::Context& ctx) override;

 private:
  // Puts a claimed swap back to "bridge_transfer_pending"; writes `last_error` when non-empty
  // (whatever the status). A failure of this Patch is ignored: the swap stays claimed and waits
  // for an operator.
  // The asset to pass to the assembler: empty (the native coin) for an empty destination asset,
  // the asset itself when the token lookup knows it on the destination network (native entry or
  // token contract); nullopt when it cannot be paid (unknown, or no token lookup configured).
  // REQUIRES: assembler_ is not null.
  std::optional<std::string> payoutAsset(const Swap& swap) const;

  void giveBack(const core::Context& ctx, const std::string& id, const Claim& claim,
                std::string_view last_error);

  const std::shared_ptr<const MPCSigner> signer_;
  const std::shared_ptr<const txassembler::Assembler> assembler_;
  const core::Duration per_sign_timeout_;
  const core::Duration claim_timeout_;
  const core::Clock clock_;
  const core::Time started_at_;
  // Chooses and records payout nonces; set before Run, read-only while running.
  std::shared_ptr<PayoutNonceReserver> nonces_;
  std::atomic<uint64_t> attempts_{0};
  std::atomic<uint64_t> successes_{0};
  std::atomic<uint64_t> failures_{0};
};

}  // namespace bridge

template <>
struct json::Fields<bridge::SigningDriverStats> {
  using S = bridge::SigningDriverStats;
  static constexpr std::string_view kName = "SigningDriverStats";
  static constexpr auto kList = std::make_tuple(
      json::Field("ticks", &S::Ticks), json::Field("attempts", &S::Attempts),
      json::Field("successes", &S::Successes), json::Field("failures", &S::Failures),
      json::Field("list_errors", &S::ListErrors));
};
