/*
 * Pairs a plain aggregate with a compile-time table that gives each of its members a JSON key, so
 * the generic reader and writer can handle it without code of its own. The table is constexpr and
 * the struct holds only values, so no state is shared. A key or omission rule is changed in the
 * table alone, while a new member needs an entry there as well.
 */
#pragma once
// Records shared by the JSON tests and benchmarks: the service's swap record, as stored.
#include <string>

#include "core/time.h"
#include "internal/json/fields.h"

namespace jsontest {

struct Swap {
  std::string ID;
  std::string Status;
  double Amount = 0;
  std::string SourceNetwork;
  std::string SourceAsset;
  std::string DestinationNetwork;
  std::string DestinationAsset;
  std::string DestinationAddress;
  std::string Sender;
  // Flags carry no kOmitEmpty below, so false is written out rather than dropped.
  bool Refuel = false;
  bool UseDepositAddress = false;
  bool UseTeleporter = false;
  std::string AppName;
  // Zero counts as empty for a number, so this key disappears from the output at 0, unlike Amount,
  // which is written even then.
  double ReceiveAmount = 0;
  double MinReceiveAmount = 0;
  double ServiceFee = 0;
  std::string DepositAddress;
  std::string ReleaseWalletID;
  std::string ReleaseAddress;
  std::string SourceTxHash;
  double DepositedAmount = 0;
  std::string MPCSessionID;
  std::string Signature;
  std::string DestRawTx;
  std::string DestTxHash;
  std::string LastError;
  core::Time LastErrorAt;
  std::string RefundTxHash;
  core::Time CreatedAt;
  core::Time UpdatedAt;
};

}  // namespace jsontest

template <>
struct json::Fields<jsontest::Swap> {
  using S = jsontest::Swap;
  // TypeName returns this in error messages; without it the record would be called "object".
  static constexpr std::string_view kName = "Swap";
  // MayFail walks this tuple by member type: the double entries make it true for the whole record,
  // so Marshal returns a Result here.
  static constexpr auto kList = std::make_tuple(
      Field("id", &S::ID), Field("status", &S::Status), Field("amount", &S::Amount),
      Field("source_network", &S::SourceNetwork), Field("source_asset", &S::SourceAsset),
      Field("destination_network", &S::DestinationNetwork),
      Field("destination_asset", &S::DestinationAsset),
      Field("destination_address", &S::DestinationAddress), Field("sender", &S::Sender, kOmitEmpty),
      Field("refuel", &S::Refuel), Field("use_deposit_address", &S::UseDepositAddress),
      Field("use_teleporter", &S::UseTeleporter), Field("app_name", &S::AppName, kOmitEmpty),
      Field("receive_amount", &S::ReceiveAmount, kOmitEmpty),
      Field("min_receive_amount", &S::MinReceiveAmount, kOmitEmpty),
      Field("service_fee", &S::ServiceFee, kOmitEmpty),
      Field("deposit_address", &S::DepositAddress, kOmitEmpty),
      Field("release_wallet_id", &S::ReleaseWalletID, kOmitEmpty),
      Field("release_address", &S::ReleaseAddress, kOmitEmpty),
      Field("source_tx_hash", &S::SourceTxHash, kOmitEmpty),
      Field("deposited_amount", &S::DepositedAmount, kOmitEmpty),
      Field("mpc_session_id", &S::MPCSessionID, kOmitEmpty),
      Field("signature", &S::Signature, kOmitEmpty),
      Field("dest_raw_tx", &S::DestRawTx, kOmitEmpty),
      Field("dest_tx_hash", &S::DestTxHash, kOmitEmpty),
      Field("last_error", &S::LastError, kOmitEmpty), Field("last_error_at", &S::LastErrorAt),
      Field("refund_tx_hash", &S::RefundTxHash, kOmitEmpty), Field("created_at", &S::CreatedAt),
      Field("updated_at", &S::UpdatedAt));
};
