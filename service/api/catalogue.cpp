/*
 * Builds the catalogue answers by copying configured records out of a Config, filtering and
 * filling in defaults on the way. NetworksAnswer picks networks with VersionSelects and attaches
 * their tokens through normalizeCurrency, while TokensAnswer hands tokens out without that step,
 * so their unset fields stay unset. The Config is only read, so defaults land in the copies alone.
 */
#include "service/api/catalogue.h"

#include "core/strings.h"

namespace bridge {
namespace {

constexpr std::string_view kStatusActive = "active";

// Which networks a "version" query value selects.
bool VersionSelects(std::string_view version_lower, const Network& n) {
  if (version_lower.empty()) return true;
  if (version_lower == "testnet" || version_lower == "devnet") return n.IsTestnet;
  // An unknown value is not an error: even "test" lands here and selects the main networks.
  return !n.IsTestnet;
}

}  // namespace

apiCurrency normalizeCurrency(const Token& token) {
  apiCurrency c;
  c.Asset = token.Asset;
  c.Name = token.Name;
  c.Logo = token.Logo;
  c.Decimals = token.Decimals;
  c.ContractAddress = token.Contract;
  c.Status = token.Status.empty() ? std::string(kStatusActive) : token.Status;
  // value_or replaces only an unset flag, so a configured false stays false.
  c.IsDepositEnabled = token.IsDepositEnabled.value_or(true);
  c.IsWithdrawalEnabled = token.IsWithdrawalEnabled.value_or(true);
  c.IsRefuelEnabled = token.IsRefuelEnabled.value_or(false);
  return c;
}

CatalogueAnswer<envelope<std::vector<apiNetwork>>> NetworksAnswer(const Config& cfg,
                                                                  std::string_view version) {
  const std::string version_lower = core::ToLower(version);
  CatalogueAnswer<envelope<std::vector<apiNetwork>>> answer;
  std::vector<apiNetwork>& out = answer.Body.Data;
  for (const Network& n : cfg.Networks) {
    if (!VersionSelects(version_lower, n)) continue;
    apiNetwork an;
    // Assigns just the Network base part; Currencies starts out empty and is filled below.
    static_cast<Network&>(an) = n;
    if (an.Status.empty()) an.Status = kStatusActive;
    if (cfg.Tokens) {
      for (const Token& t : *cfg.Tokens) {
        if (t.Network == n.InternalName) an.Currencies.push_back(normalizeCurrency(t));
      }
    }
    out.push_back(std::move(an));
  }
  return answer;
}

CatalogueAnswer<std::optional<std::vector<Token>>> TokensAnswer(const Config& cfg,
                                                                std::string_view network) {
  CatalogueAnswer<std::optional<std::vector<Token>>> answer;
  if (network.empty()) {
    answer.Body = cfg.Tokens;
    return answer;
  }
  // Makes the list present before filtering, so a network without matches answers [] and not null,
  // even when cfg.Tokens is unset.
  answer.Body.emplace();
  if (cfg.Tokens) {
    for (const Token& t : *cfg.Tokens) {
      if (t.Network == network) answer.Body->push_back(t);
    }
  }
  return answer;
}

CatalogueAnswer<std::optional<std::vector<Exchange>>> ExchangesAnswer(const Config& cfg) {
  return {.Body = cfg.Exchanges};
}

CatalogueAnswer<Limits> LimitsAnswer(const Config& cfg) { return {.Body = cfg.Limits}; }

}  // namespace bridge
