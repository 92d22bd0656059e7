#pragma once
// The answers of the read-only catalogue routes (networks, tokens, exchanges, limits), computed
// from the configuration and the route's query values. A handler passes the query values in and
// writes the result out: `auto a = NetworksAnswer(cfg, c.Query("version"));
// return c.JSON(a.Status, a.Body);`. The catalogue routes never fail: Status is always 200, and
// the bodies of a loaded Config always have a JSON form (its floats are finite).
//
// Thread safety: pure functions of a Config that is read-only after start-up.
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/json/fields.h"
#include "service/config/config.h"

namespace bridge {

// A token as listed under its network: status and booleans always written, with defaults.
struct apiCurrency {
  std::string Asset;
  std::string Name;
  std::string Logo;
  int64_t Decimals = 0;
  std::string ContractAddress;
  std::string Status;
  bool IsDepositEnabled = false;
  bool IsWithdrawalEnabled = false;
  bool IsRefuelEnabled = false;
};

// A network in its JSON form followed by "currencies" (never null: [] when it has no tokens).
struct apiNetwork : Network {
  std::vector<apiCurrency> Currencies;
};

// {"data": ...}, the wrapper of most API answers.
template <class T>
struct envelope {
  T Data;
};

// What a catalogue route answers: the status and the object written as the JSON body.
template <class T>
struct CatalogueAnswer {
  int Status = 200;
  T Body;
};

// The token under its network: asset, name, logo, decimals and contract copied; an empty status
// becomes "active"; deposit and withdrawal default to true, refuel to false when unset.
apiCurrency normalizeCurrency(const Token& token);

// GET networks?version=V. V is compared ignoring case: empty selects every network, "testnet" or
// "devnet" the test networks, any other value the others. Each selected network, in file order,
// gets "active" for an empty status and, as currencies, every token whose network equals its
// internal name byte for byte, in file order.
CatalogueAnswer<envelope<std::vector<apiNetwork>>> NetworksAnswer(const Config& cfg,
                                                                  std::string_view version);

// GET tokens?network=N. Empty N: the configured list as it stands (null when the file has no
// tokens key); else the tokens whose network equals N byte for byte, in file order ([] when none).
CatalogueAnswer<std::optional<std::vector<Token>>> TokensAnswer(const Config& cfg,
                                                                std::string_view network);

// GET exchanges: the configured list as it stands (null when the file has no exchanges key).
CatalogueAnswer<std::optional<std::vector<Exchange>>> ExchangesAnswer(const Config& cfg);

// GET limits: the configured limits ("Per" null when the file has no per key).
CatalogueAnswer<Limits> LimitsAnswer(const Config& cfg);

}  // namespace bridge

template <>
struct json::Fields<bridge::apiCurrency> {
  using C = bridge::apiCurrency;
  static constexpr std::string_view kName = "apiCurrency";
  static constexpr auto kList = std::make_tuple(
      json::Field("asset", &C::Asset), json::Field("name", &C::Name),
      json::Field("logo", &C::Logo, json::kOmitEmpty), json::Field("decimals", &C::Decimals),
      json::Field("contract_address", &C::ContractAddress, json::kOmitEmpty),
      json::Field("status", &C::Status), json::Field("is_deposit_enabled", &C::IsDepositEnabled),
      json::Field("is_withdrawal_enabled", &C::IsWithdrawalEnabled),
      json::Field("is_refuel_enabled", &C::IsRefuelEnabled));
};

// Every key of a Network, then "currencies".
template <>
struct json::Fields<bridge::apiNetwork> {
  static constexpr std::string_view kName = "apiNetwork";
  static constexpr auto kList =
      std::tuple_cat(json::Fields<bridge::Network>::kList,
                     std::make_tuple(json::Field("currencies", &bridge::apiNetwork::Currencies)));
};

template <class T>
struct json::Fields<bridge::envelope<T>> {
  static constexpr auto kList = std::make_tuple(json::Field("data", &bridge::envelope<T>::Data));
};
