#pragma once
// The swap record, its states and its JSON form (which is also the form the persistent store
// keeps).
//
// Thread safety: plain values.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/time.h"
#include "internal/json/fields.h"

namespace json {
class Decoder;
class Value;
class Writer;
}  // namespace json

namespace bridge {

// The state of a swap. Its text form (StatusText) is what the JSON form, the stored form, the
// routes' filters and the log lines carry.
enum class SwapStatus : uint8_t {
  // No status yet: a record that was never stored ("", the default of a new record). Create
  // replaces it with kUserDepositPending.
  kUnset,
  // "user_deposit_pending": new swap, waiting for the user's deposit.
  kUserDepositPending,
  // "bridge_transfer_pending": deposit confirmed, waiting for the signing driver.
  kBridgeTransferPending,
  // "bridge_transfer_pending_signing": claimed by the signing driver.
  kBridgeTransferPendingSigning,
  // "bridge_transfer_pending_broadcasting": signed, waiting for the broadcast driver; with
  // "dest_tx_hash" set, accepted by the node and waiting to be mined and confirmed.
  kBridgeTransferPendingBroadcasting,
  // "completed" (final): the destination transaction was mined with success and confirmed.
  kCompleted,
  // "refunding": claimed by the refund driver.
  kRefunding,
  // "refunded" (final): the deposit was sent back.
  kRefunded,
};

// The status's text form ("" for kUnset).
std::string_view StatusText(SwapStatus status);

// The status whose text form is `text`, byte for byte ("Completed" and "completed " are none);
// nullopt for any other text. The empty text is kUnset.
std::optional<SwapStatus> ParseSwapStatus(std::string_view text);

// The text form, for test failure messages.
std::ostream& operator<<(std::ostream& os, SwapStatus status);

struct Swap {
  std::string ID;
  SwapStatus Status = SwapStatus::kUnset;
  double Amount = 0;
  std::string SourceNetwork;
  std::string SourceAsset;
  std::string DestinationNetwork;
  std::string DestinationAsset;
  std::string DestinationAddress;
  std::string Sender;
  bool Refuel = false;
  bool UseDepositAddress = false;
  bool UseTeleporter = false;
  std::string AppName;
  double ReceiveAmount = 0;
  double MinReceiveAmount = 0;
  double ServiceFee = 0;
  std::string DepositAddress;  // signing-service wallet id, "###", address
  std::string ReleaseWalletID;
  std::string ReleaseAddress;
  std::string SourceTxHash;
  double DepositedAmount = 0;
  std::string MPCSessionID;
  std::string Signature;
  std::string DestRawTx;
  std::string DestTxHash;
  // The nonce of the payout signed for this swap (kept across resets so a re-sign replaces the
  // earlier payout instead of adding a second one); unset before the first signing.
  std::optional<uint64_t> DestNonce;
  std::string LastError;
  core::Time LastErrorAt;  // start of the current run of broadcast failures; zero = none
  std::string RefundTxHash;
  // When the signing or refund driver claimed the swap ("bridge_transfer_pending_signing",
  // "refunding"); also the claim's identity: each later step of the claim checks it, so a claim
  // taken over after it went stale (its process died, or it outlasted the claim timeout) can no
  // longer write. In "bridge_transfer_pending_broadcasting" it is the broadcast driver's lease,
  // held while a payout is sent (the refund driver leaves a swap under a live lease alone). Unset
  // outside those statuses and when no lease is held.
  std::optional<core::Time> ClaimedAt;
  // The replica (service process, see --replica-id) that took the claim or lease; empty on
  // records claimed before claims named their owner.
  std::string ClaimedBy;
  // The refund transaction signed for this swap, recorded before it is sent (so a restart follows
  // that transaction instead of signing another one), and its nonce on the deposit address. Never
  // in public answers.
  std::string RefundRawTx;
  std::optional<uint64_t> RefundNonce;
  core::Time CreatedAt;
  core::Time UpdatedAt;
};

}  // namespace bridge

// A status is written as its text form. Reading takes exactly those texts; any other value (a
// text that names no status, or not a text) is an error naming the field.
template <>
struct json::Codec<bridge::SwapStatus> {
  static constexpr std::string_view kTypeName = "SwapStatus";
  static constexpr bool kMayFail = false;
  static void Write(json::Writer& w, const bridge::SwapStatus& status);
  static void Read(const json::Value& v, bridge::SwapStatus* out, json::Decoder& d);
  static bool IsEmpty(const bridge::SwapStatus& status) {
    return status == bridge::SwapStatus::kUnset;
  }
};

// The JSON form of a swap, also its stored form: keys in field order; "sender" and the texts and
// amounts after "use_teleporter" are left out when empty, except "last_error_at" (the zero time
// when unset), "created_at" and "updated_at", which are always written.
template <>
struct json::Fields<bridge::Swap> {
  using S = bridge::Swap;
  static constexpr std::string_view kName = "Swap";
  static constexpr auto kList = std::make_tuple(
      json::Field("id", &S::ID), json::Field("status", &S::Status),
      json::Field("amount", &S::Amount), json::Field("source_network", &S::SourceNetwork),
      json::Field("source_asset", &S::SourceAsset),
      json::Field("destination_network", &S::DestinationNetwork),
      json::Field("destination_asset", &S::DestinationAsset),
      json::Field("destination_address", &S::DestinationAddress),
      json::Field("sender", &S::Sender, json::kOmitEmpty), json::Field("refuel", &S::Refuel),
      json::Field("use_deposit_address", &S::UseDepositAddress),
      json::Field("use_teleporter", &S::UseTeleporter),
      json::Field("app_name", &S::AppName, json::kOmitEmpty),
      json::Field("receive_amount", &S::ReceiveAmount, json::kOmitEmpty),
      json::Field("min_receive_amount", &S::MinReceiveAmount, json::kOmitEmpty),
      json::Field("service_fee", &S::ServiceFee, json::kOmitEmpty),
      json::Field("deposit_address", &S::DepositAddress, json::kOmitEmpty),
      json::Field("release_wallet_id", &S::ReleaseWalletID, json::kOmitEmpty),
      json::Field("release_address", &S::ReleaseAddress, json::kOmitEmpty),
      json::Field("source_tx_hash", &S::SourceTxHash, json::kOmitEmpty),
      json::Field("deposited_amount", &S::DepositedAmount, json::kOmitEmpty),
      json::Field("mpc_session_id", &S::MPCSessionID, json::kOmitEmpty),
      json::Field("signature", &S::Signature, json::kOmitEmpty),
      json::Field("dest_raw_tx", &S::DestRawTx, json::kOmitEmpty),
      json::Field("dest_tx_hash", &S::DestTxHash, json::kOmitEmpty),
      json::Field("dest_nonce", &S::DestNonce, json::kOmitEmpty),
      json::Field("last_error", &S::LastError, json::kOmitEmpty),
      json::Field("last_error_at", &S::LastErrorAt),
      json::Field("refund_tx_hash", &S::RefundTxHash, json::kOmitEmpty),
      json::Field("claimed_at", &S::ClaimedAt, json::kOmitEmpty),
      json::Field("claimed_by", &S::ClaimedBy, json::kOmitEmpty),
      json::Field("refund_raw_tx", &S::RefundRawTx, json::kOmitEmpty),
      json::Field("refund_nonce", &S::RefundNonce, json::kOmitEmpty),
      json::Field("created_at", &S::CreatedAt), json::Field("updated_at", &S::UpdatedAt));
};
