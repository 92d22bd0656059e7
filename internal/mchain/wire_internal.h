/*
 * Plain structs hold the request and answer bodies, and a json::Fields specialization for each
 * ties its members to their JSON keys. The structs know nothing of JSON themselves, so a new
 * member is not exchanged until it is also added to the matching kList. The specializations stand
 * outside mchain::internal because they belong to the json namespace's template.
 */
#pragma once
// The JSON shapes exchanged with the signing service. Private to mchain.
//
// Requests are written compact in declaration order; answers are read by the service's decoder
// (unknown keys ignored, missing keys read as empty, case-insensitive fallback).
#include <string>
#include <string_view>
#include <tuple>

#include "internal/json/fields.h"

namespace mchain::internal {

struct keygenRequest {
  std::string OrgID;
  std::string WalletID;
};

struct signRequest {
  std::string Message;
  std::string OrgID;
  std::string WalletID;
};

// Has a separate address member for each of the three families it covers. A missing key and an
// empty value both end up as an empty string, so a reader cannot tell them apart.
struct keygenResult {
  std::string WalletID;
  std::string ECDSAPubKey;
  std::string EdDSAPubKey;
  std::string ETHAddress;
  std::string BTCAddress;
  std::string SOLAddress;
  std::string ResultType;
  std::string Error;
};

// Error travels in the same body as the signature, so one decode serves both a success and a
// reported failure.
struct signResultWire {
  std::string WalletID;
  std::string Signature;
  std::string SessionID;
  std::string ResultType;
  std::string Error;
};

}  // namespace mchain::internal

template <>
struct json::Fields<mchain::internal::keygenRequest> {
  using T = mchain::internal::keygenRequest;
  static constexpr std::string_view kName = "keygenRequest";
  // The order here is the order on the wire: with org "bridge" the body begins
  // {"org_id":"bridge","wallet_id": and then the id.
  static constexpr auto kList =
      std::make_tuple(json::Field("org_id", &T::OrgID), json::Field("wallet_id", &T::WalletID));
};

template <>
struct json::Fields<mchain::internal::signRequest> {
  using T = mchain::internal::signRequest;
  static constexpr std::string_view kName = "signRequest";
  static constexpr auto kList =
      std::make_tuple(json::Field("message", &T::Message), json::Field("org_id", &T::OrgID),
                      json::Field("wallet_id", &T::WalletID));
};

template <>
struct json::Fields<mchain::internal::keygenResult> {
  using T = mchain::internal::keygenResult;
  static constexpr std::string_view kName = "keygenResult";
  static constexpr auto kList = std::make_tuple(
      json::Field("wallet_id", &T::WalletID), json::Field("ecdsa_pub_key", &T::ECDSAPubKey),
      json::Field("eddsa_pub_key", &T::EdDSAPubKey), json::Field("eth_address", &T::ETHAddress),
      json::Field("btc_address", &T::BTCAddress), json::Field("sol_address", &T::SOLAddress),
      json::Field("result_type", &T::ResultType), json::Field("error", &T::Error));
};

template <>
struct json::Fields<mchain::internal::signResultWire> {
  using T = mchain::internal::signResultWire;
  static constexpr std::string_view kName = "signResultWire";
  static constexpr auto kList = std::make_tuple(
      json::Field("wallet_id", &T::WalletID), json::Field("signature", &T::Signature),
      json::Field("session_id", &T::SessionID), json::Field("result_type", &T::ResultType),
      json::Field("error", &T::Error));
};
