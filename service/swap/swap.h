#pragma once
// The swap record, its states and its JSON form (which is also the form the persistent store
// keeps).
//
// Thread safety: plain values.
#include <string>
#include <string_view>
#include <tuple>

#include "core/time.h"
#include "internal/json/fields.h"

namespace bridge {

// The state of a swap (one of the constants below). Compared byte for byte.
using SwapStatus = std::string;

// New swap, waiting for the user's deposit (also the default of a record created without one).
inline constexpr std::string_view kStatusUserDepositPending = "user_deposit_pending";
// Deposit confirmed, waiting for the signing driver.
inline constexpr std::string_view kStatusBridgeTransferPending = "bridge_transfer_pending";
// Claimed by the signing driver.
inline constexpr std::string_view kStatusBridgeTransferPendingSigning =
    "bridge_transfer_pending_signing";
// Signed, waiting for the broadcast driver.
inline constexpr std::string_view kStatusBridgeTransferPendingBroadcasting =
    "bridge_transfer_pending_broadcasting";
// Final: the destination transaction was accepted.
inline constexpr std::string_view kStatusCompleted = "completed";
// Claimed by the refund driver.
inline constexpr std::string_view kStatusRefunding = "refunding";
// Final: the deposit was sent back.
inline constexpr std::string_view kStatusRefunded = "refunded";

struct Swap {
  std::string ID;
  SwapStatus Status;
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
  std::string LastError;
  core::Time LastErrorAt;  // start of the current run of broadcast failures; zero = none
  std::string RefundTxHash;
  core::Time CreatedAt;
  core::Time UpdatedAt;
};

}  // namespace bridge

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
      json::Field("last_error", &S::LastError, json::kOmitEmpty),
      json::Field("last_error_at", &S::LastErrorAt),
      json::Field("refund_tx_hash", &S::RefundTxHash, json::kOmitEmpty),
      json::Field("created_at", &S::CreatedAt), json::Field("updated_at", &S::UpdatedAt));
};
