#pragma once
// The records and pure helpers of the operator routes: the on-demand deposit check
// (POST /v1/bridge/check-deposit) and the two administrative repairs of a stuck swap
// (POST /admin/swaps/:id/reset, POST /admin/swaps/:id/inject-raw-tx). The handlers are members
// of `API` (api.h) and live in ops_routes.cpp; the administrative ones run behind
// RequireOperator (operator_auth.h).
//
// Answer shapes: the deposit check answers errors with {"error", "detail"} and success with a
// bare object; the administrative routes answer errors with {"error"} only and success with
// {"data": serverSwap}. The deposit check reads only; the administrative changes go through the
// store's Patch, so they are atomic with respect to the drivers' own changes.
//
// Thread safety: plain values and pure functions.
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.h"
#include "internal/json/fields.h"
#include "service/api/error_answer.h"
#include "service/store/swap_store.h"

namespace bridge {

// The body of POST /v1/bridge/check-deposit.
struct checkDepositReq {
  std::string Network;  // network internal name
  std::string Address;
  std::string Asset;  // symbol; may be empty
  double Amount = 0;  // the required amount, whole units
};

// The answer of a deposit check (keys in this order).
struct checkDepositResp {
  std::string Address;
  std::string Asset;
  bool Confirmed = false;
  std::string Network;
  double RequiredAmount = 0;
};

// The body of POST /admin/swaps/:id/inject-raw-tx.
struct adminInjectRawTxReq {
  std::string DestRawTx;  // the signed destination transaction, hexadecimal, taken as given
};

// The administrative routes' error body: {"error": text}.
struct adminError {
  std::string Error;
};

// The answer for a failed deposit check: 501 "unsupported_network" when `err` is or wraps the
// checker's ErrUnsupportedNetwork or ErrSubstrateNotImplemented, else 502 "upstream_failed";
// the detail is the error's text.
errorAnswer depositCheckErrToHTTP(const core::Error& err);

// The store changes of the two administrative routes, whatever the swap's current status.
// Reset: back to bridge_transfer_pending without session, signature, raw transaction or hash
// (errors, deposit and release fields stay). Inject: the given raw transaction, no hash,
// bridge_transfer_pending_broadcasting.
void resetSwapChange(Swap& s);
SwapChange injectRawTxChange(std::string raw_tx);

}  // namespace bridge

template <>
struct json::Fields<bridge::checkDepositReq> {
  using R = bridge::checkDepositReq;
  static constexpr std::string_view kName = "checkDepositReq";
  static constexpr auto kList =
      std::make_tuple(json::Field("network", &R::Network), json::Field("address", &R::Address),
                      json::Field("asset", &R::Asset), json::Field("amount", &R::Amount));
};

template <>
struct json::Fields<bridge::checkDepositResp> {
  using R = bridge::checkDepositResp;
  static constexpr std::string_view kName = "checkDepositResp";
  static constexpr auto kList =
      std::make_tuple(json::Field("address", &R::Address), json::Field("asset", &R::Asset),
                      json::Field("confirmed", &R::Confirmed), json::Field("network", &R::Network),
                      json::Field("required_amount", &R::RequiredAmount));
};

template <>
struct json::Fields<bridge::adminInjectRawTxReq> {
  static constexpr std::string_view kName = "adminInjectRawTxReq";
  static constexpr auto kList =
      std::make_tuple(json::Field("dest_raw_tx", &bridge::adminInjectRawTxReq::DestRawTx));
};

template <>
struct json::Fields<bridge::adminError> {
  static constexpr std::string_view kName = "adminError";
  static constexpr auto kList = std::make_tuple(json::Field("error", &bridge::adminError::Error));
};
