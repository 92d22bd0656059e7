#pragma once
// The records and pure helpers of the quote and swap routes: the request body of swap creation,
// the quote answer, the public view of a swap, the routes' error answers, the mapping of
// signing-service failures to answers, and the parsing of query values. The route handlers
// themselves are members of `API` (api.h) and live in swaps_handler.cpp.
//
// Error answers of the routes are errorAnswer values (error_answer.h).
//
// Thread safety: plain values and pure functions.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.h"
#include "internal/json/fields.h"
#include "internal/json/value.h"
#include "service/api/error_answer.h"
#include "service/config/config.h"
#include "service/quote/quote_engine.h"
#include "service/store/swap_store.h"

namespace mivo {
class Ctx;
}  // namespace mivo

namespace bridge {

// The body of POST /v1/bridge/swaps. No validation rules: Bind only decodes, the route checks.
struct createSwapReq {
  double Amount = 0;
  std::string SourceNetwork;
  std::string SourceAsset;
  std::string DestinationNetwork;
  std::string DestinationAsset;
  std::string DestinationAddress;
  std::string Sender;  // optional: the destination address stands in when empty
  bool Refuel = false;
  bool UseDepositAddress = false;
  bool UseTeleporter = false;  // accepted, never honoured: created swaps do not teleport
  std::string AppName;
};

// The quote answer; every key always written.
struct serverQuote {
  double ReceiveAmount = 0;
  double MinReceiveAmount = 0;
  double BlockchainFee = 0;  // always 0
  double ServiceFee = 0;
  std::string AvgCompletion;
  double TotalFee = 0;
  double TotalFeeInUsd = 0;  // always 0
  double Slippage = 0;
};

// The "data" of a quote answer: the quote, "refuel": null and "reward": {}.
struct quoteData {
  serverQuote Quote;
  json::RawMessage Refuel{"null"};
  json::RawMessage Reward{"{}"};
};

// The public view of a swap, used by every route that answers with a swap. Every key but "id" is
// left out when empty; internal fields (release wallet id, session id, amounts other than the
// quoted receive amount, times) are never shown.
struct serverSwap {
  std::string ID;
  SwapStatus Status;
  std::string SourceNetwork;
  std::string DestinationNetwork;
  std::string DepositAddress;
  std::string ReleaseAddress;
  double ReceiveAmount = 0;
  std::string Signature;
  std::string SourceTxHash;
  std::string DestTxHash;
  std::string DestRawTx;
  std::string LastError;
  std::string RefundTxHash;
};

// Every answer field of the record (the operator routes' view).
serverSwap toServerSwap(const Swap& s);
// The public routes' view: as toServerSwap, with "dest_raw_tx" only once the swap is
// "completed" (a signed payout still waiting must not reach anyone who could send it later).
serverSwap toPublicSwap(const Swap& s);
serverQuote toServerQuote(const QuoteResult& q);

// The answer for a failure of the signing service (or the release wallet store) during
// `operation` ("createSwap", "createSwap_release"):
// 1. ErrSubstrateNotImplemented (or wrapping it): 501 {operation + "_unsupported_chain", text};
// 2. an MPCError in the chain: its HTTPStatus when that is an error status (400..599), else 502
//    (no answer, or a 2xx answer that could not be used); {operation + "_keygen_failed", the
//    MPCError's Message};
// 3. anything else (context ended, persist failure): 502 {operation + "_keygen_failed", text}.
// The signing client never puts its bearer token into these texts.
errorAnswer mpcErrToHTTP(std::string_view operation, const core::Error& err);

// The answer for a failed quote: 503 "price_unknown" when `err` wraps ErrPriceUnknown, else 400
// "quote_failed"; the detail is the error's text.
errorAnswer quoteErrToHTTP(const core::Error& err);

// Which side of a swap an asset is checked for.
enum class AssetSide { kSource, kDestination };

// 400 "unsupported_source_asset" / "unsupported_destination_asset" when the catalogue lists
// networks, `network` is one of them, and `asset` (compared ignoring ASCII case) is neither the
// network's native currency nor one of the tokens listed under it. A source network whose deposit
// check reads only the native balance (every family but "eth") accepts its native currency only.
// An empty destination asset stands for the native coin; an empty source asset is refused too.
// nullopt otherwise (no catalogue, or a network it does not list: checkCatalogueNetwork's part).
std::optional<errorAnswer> checkCatalogueAsset(const Config& cfg, AssetSide side,
                                               std::string_view network, std::string_view asset);

// 400 "bad_address" when the catalogue lists networks and `address` is not a valid address of
// `network`'s address family ("eth": "0x" and 40 hex digits); other families are not checked
// here. `field` names the request value ("destination_address").
std::optional<errorAnswer> checkAddress(const Config& cfg, std::string_view field,
                                        std::string_view network, std::string_view address);

// 400 "unknown_network" when the catalogue lists networks and none has `network` as its internal
// name (byte for byte); nullopt otherwise. `field` names the request value ("source_network").
// A catalogue without networks (the built-in configuration) accepts every name.
std::optional<errorAnswer> checkCatalogueNetwork(const Config& cfg, std::string_view field,
                                                 std::string_view network);

// The quote route's amount: a decimal floating-point number (exponent notation allowed, one
// optional leading sign) that is finite and greater than 0; nullopt otherwise ("abc", "0", "-1",
// "inf", "nan", out of range, trailing bytes).
std::optional<double> parseQuoteAmount(std::string_view text);

// The quote route's refuel flag: "1", or "true" in any letter case.
bool parseRefuel(std::string_view text);

// The list route's limit: a decimal integer; a value that does not parse, does not fit or is not
// positive means no limit (0).
int parseLimit(std::string_view text);

}  // namespace bridge

template <>
struct json::Fields<bridge::createSwapReq> {
  using R = bridge::createSwapReq;
  static constexpr std::string_view kName = "createSwapReq";
  static constexpr auto kList = std::make_tuple(
      json::Field("amount", &R::Amount), json::Field("source_network", &R::SourceNetwork),
      json::Field("source_asset", &R::SourceAsset),
      json::Field("destination_network", &R::DestinationNetwork),
      json::Field("destination_asset", &R::DestinationAsset),
      json::Field("destination_address", &R::DestinationAddress), json::Field("sender", &R::Sender),
      json::Field("refuel", &R::Refuel), json::Field("use_deposit_address", &R::UseDepositAddress),
      json::Field("use_teleporter", &R::UseTeleporter), json::Field("app_name", &R::AppName));
};

template <>
struct json::Fields<bridge::serverQuote> {
  using Q = bridge::serverQuote;
  static constexpr std::string_view kName = "serverQuote";
  static constexpr auto kList = std::make_tuple(
      json::Field("receive_amount", &Q::ReceiveAmount),
      json::Field("min_receive_amount", &Q::MinReceiveAmount),
      json::Field("blockchain_fee", &Q::BlockchainFee), json::Field("service_fee", &Q::ServiceFee),
      json::Field("avg_completion_time", &Q::AvgCompletion), json::Field("total_fee", &Q::TotalFee),
      json::Field("total_fee_in_usd", &Q::TotalFeeInUsd), json::Field("slippage", &Q::Slippage));
};

template <>
struct json::Fields<bridge::quoteData> {
  using D = bridge::quoteData;
  static constexpr std::string_view kName = "quoteData";
  static constexpr auto kList =
      std::make_tuple(json::Field("quote", &D::Quote), json::Field("refuel", &D::Refuel),
                      json::Field("reward", &D::Reward));
};

template <>
struct json::Fields<bridge::serverSwap> {
  using S = bridge::serverSwap;
  static constexpr std::string_view kName = "serverSwap";
  static constexpr auto kList = std::make_tuple(
      json::Field("id", &S::ID), json::Field("status", &S::Status, json::kOmitEmpty),
      json::Field("source_network", &S::SourceNetwork, json::kOmitEmpty),
      json::Field("destination_network", &S::DestinationNetwork, json::kOmitEmpty),
      json::Field("deposit_address", &S::DepositAddress, json::kOmitEmpty),
      json::Field("release_address", &S::ReleaseAddress, json::kOmitEmpty),
      json::Field("receive_amount", &S::ReceiveAmount, json::kOmitEmpty),
      json::Field("signature", &S::Signature, json::kOmitEmpty),
      json::Field("source_tx_hash", &S::SourceTxHash, json::kOmitEmpty),
      json::Field("dest_tx_hash", &S::DestTxHash, json::kOmitEmpty),
      json::Field("dest_raw_tx", &S::DestRawTx, json::kOmitEmpty),
      json::Field("last_error", &S::LastError, json::kOmitEmpty),
      json::Field("refund_tx_hash", &S::RefundTxHash, json::kOmitEmpty));
};
