#pragma once
// The service's catalogue file (networks.yaml): branding, the networks the bridge serves, the
// tokens on each network, published per-amount limits and a list of exchanges.
//
// Thread safety: `LoadConfig` and `ParseConfig` are reentrant. A `Config` is read once at start-up
// and read-only afterwards, so any number of threads may read it without locking.
//
// Invariants of a loaded `Config`: every float is finite (the file is refused otherwise, so the
// catalogue can always be written as JSON); texts hold the file's scalars exactly as written
// (a chain id `1` is the text "1"); values the file does not give are zero/empty/unset. The
// catalogue is descriptive only: quoting and swap creation do not consult it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "internal/json/fields.h"

namespace bridge {

// Branding of the web front. Written as JSON (the front's environment script) with the field
// names as keys.
struct Brand {
  std::string Name;
  std::string Title;
  std::string LogoURL;
  std::string IconURL;
  std::string BrandHost;
};

struct Network {
  std::string InternalName;  // e.g. ETHEREUM_MAINNET: the name used everywhere in the service
  std::string DisplayName;
  std::string NativeCurrency;
  bool IsTestnet = false;
  bool IsFeatured = false;
  std::string Logo;
  std::string ChainID;  // kept as text, not a number
  std::string Type;
  std::string AvgCompletion;
  std::string TxExplorerTpl;
  std::string AddrExplorerTpl;
  std::string Status;
};

struct Token {
  std::string Asset;  // symbol
  std::string Name;
  std::string Logo;
  int64_t Decimals = 0;
  std::string Contract;
  std::string Network;  // a network's InternalName; never written as JSON
  std::string Status;
  // Unset (nullopt) is distinct from an explicit false.
  std::optional<bool> IsDepositEnabled;
  std::optional<bool> IsWithdrawalEnabled;
  std::optional<bool> IsRefuelEnabled;
};

struct Caps {
  double MinUSD = 0;
  double MaxUSD = 0;
};

struct Limits {
  double MinUSD = 0;
  double MaxUSD = 0;
  std::optional<std::map<std::string, Caps>> Per;  // nullopt: the file has no "per" (JSON null)
};

struct Exchange {
  std::string InternalName;
  std::string DisplayName;
  std::string Logo;
  std::string URL;
};

struct Config {
  bridge::Brand Brand;
  std::vector<Network> Networks;
  // nullopt when the file has no (or a null) "tokens" / "exchanges" key: the catalogue then
  // answers JSON null, while an empty list in the file answers [].
  std::optional<std::vector<Token>> Tokens;
  bridge::Limits Limits;
  std::optional<std::vector<Exchange>> Exchanges;
};

// The configuration used when no file is given or the file does not exist: brand "Orvo Bridge"
// (name and title) with "/logo.svg" and "/icon.svg", no brand host, no networks, tokens or
// exchanges, zero limits.
Config BuiltinConfig();

// Files larger than this are refused with a read error (a catalogue of a thousand tokens is about
// 150 KiB; the parser needs a few hundred bytes of memory per YAML node, so the limit also bounds
// memory).
inline constexpr size_t kMaxConfigFileBytes = 1 << 20;

// Loads the catalogue file at `path`.
// - empty path, or no file at `path`: BuiltinConfig(), no error;
// - any other read failure (permission, a directory, a file over kMaxConfigFileBytes):
//   "read <path>: <cause>", the cause kept;
// - a file that is not valid YAML or does not fit the schema: "parse <path>: <cause>".
// YAML keys match exactly (case-sensitive); unknown keys are ignored; absent keys leave zero
// values; a parsed file is taken as it is (an empty file gives an empty brand).
core::Result<Config> LoadConfig(const std::string& path);

// Parses the text of a catalogue file (the "parse" step of LoadConfig; errors carry no path).
// Errors name the line, the column and the key path: "line 4, column 16: networks[0].isTestnet:
// expected a boolean, got \"maybe\"".
core::Result<Config> ParseConfig(std::string_view text);

}  // namespace bridge

// JSON forms. Brand, Limits, Caps and Exchange have no keys of their own: their field names are
// the keys.
template <>
struct json::Fields<bridge::Brand> {
  using B = bridge::Brand;
  static constexpr std::string_view kName = "Brand";
  static constexpr auto kList =
      std::make_tuple(json::Field("Name", &B::Name), json::Field("Title", &B::Title),
                      json::Field("LogoURL", &B::LogoURL), json::Field("IconURL", &B::IconURL),
                      json::Field("BrandHost", &B::BrandHost));
};

template <>
struct json::Fields<bridge::Network> {
  using N = bridge::Network;
  static constexpr std::string_view kName = "Network";
  static constexpr auto kList = std::make_tuple(
      json::Field("internal_name", &N::InternalName), json::Field("display_name", &N::DisplayName),
      json::Field("native_currency", &N::NativeCurrency), json::Field("is_testnet", &N::IsTestnet),
      json::Field("is_featured", &N::IsFeatured), json::Field("logo", &N::Logo, json::kOmitEmpty),
      json::Field("chain_id", &N::ChainID), json::Field("type", &N::Type),
      json::Field("average_completion_time", &N::AvgCompletion),
      json::Field("transaction_explorer_template", &N::TxExplorerTpl),
      json::Field("account_explorer_template", &N::AddrExplorerTpl),
      json::Field("status", &N::Status, json::kOmitEmpty));
};

// A token in its own JSON form: no status default, unset booleans left out, no network.
template <>
struct json::Fields<bridge::Token> {
  using T = bridge::Token;
  static constexpr std::string_view kName = "Token";
  static constexpr auto kList = std::make_tuple(
      json::Field("asset", &T::Asset), json::Field("name", &T::Name),
      json::Field("logo", &T::Logo, json::kOmitEmpty), json::Field("decimals", &T::Decimals),
      json::Field("contract_address", &T::Contract, json::kOmitEmpty),
      json::Field("status", &T::Status, json::kOmitEmpty),
      json::Field("is_deposit_enabled", &T::IsDepositEnabled, json::kOmitEmpty),
      json::Field("is_withdrawal_enabled", &T::IsWithdrawalEnabled, json::kOmitEmpty),
      json::Field("is_refuel_enabled", &T::IsRefuelEnabled, json::kOmitEmpty));
};

template <>
struct json::Fields<bridge::Caps> {
  using C = bridge::Caps;
  static constexpr std::string_view kName = "Caps";
  static constexpr auto kList =
      std::make_tuple(json::Field("MinUSD", &C::MinUSD), json::Field("MaxUSD", &C::MaxUSD));
};

template <>
struct json::Fields<bridge::Limits> {
  using L = bridge::Limits;
  static constexpr std::string_view kName = "Limits";
  static constexpr auto kList =
      std::make_tuple(json::Field("MinUSD", &L::MinUSD), json::Field("MaxUSD", &L::MaxUSD),
                      json::Field("Per", &L::Per));
};

template <>
struct json::Fields<bridge::Exchange> {
  using E = bridge::Exchange;
  static constexpr std::string_view kName = "Exchange";
  static constexpr auto kList = std::make_tuple(
      json::Field("InternalName", &E::InternalName), json::Field("DisplayName", &E::DisplayName),
      json::Field("Logo", &E::Logo), json::Field("URL", &E::URL));
};
