// Bitcoin balances from an address-statistics API: confirmed funded minus confirmed spent
// satoshis (unconfirmed statistics are ignored).
#include <optional>

#include "internal/depositcheck/checks_internal.h"
#include "internal/depositcheck/transport_internal.h"

namespace depositcheck::internal {
namespace {

constexpr double kSatoshisPerBTC = 100'000'000.0;

struct ChainStats {
  std::optional<uint64_t> FundedTxoSum;
  std::optional<uint64_t> SpentTxoSum;
};

struct AddressAnswer {
  std::optional<ChainStats> Stats;
};

}  // namespace
}  // namespace depositcheck::internal

template <>
struct json::Fields<depositcheck::internal::ChainStats> {
  static constexpr std::string_view kName = "chainStats";
  static constexpr auto kList = std::make_tuple(
      json::Field("funded_txo_sum", &depositcheck::internal::ChainStats::FundedTxoSum),
      json::Field("spent_txo_sum", &depositcheck::internal::ChainStats::SpentTxoSum));
};

template <>
struct json::Fields<depositcheck::internal::AddressAnswer> {
  static constexpr std::string_view kName = "addressResponse";
  static constexpr auto kList =
      std::make_tuple(json::Field("chain_stats", &depositcheck::internal::AddressAnswer::Stats));
};

namespace depositcheck::internal {

core::Result<bool> CheckBitcoin(const Client& c, const core::Context& ctx, std::string_view base,
                                const CheckParams& p) {
  std::string url = std::string(TrimTrailingSlash(base)) + "/address/" + EscapeComponent(p.Address);
  core::Result<std::string> body = GetJSON(c, ctx, std::move(url));
  if (!body) return core::Fail(body.error());
  core::Result<AddressAnswer> answer = DecodeAnswer<AddressAnswer>("GET", *body);
  if (!answer) return core::Fail(answer.error());
  // An answer without the confirmed sums is not an address answer; reading it as a zero balance
  // would hide a broken endpoint.
  if (!answer->Stats || !answer->Stats->FundedTxoSum || !answer->Stats->SpentTxoSum) {
    return core::Fail(DecodeError(
        "GET", core::New("missing chain_stats.funded_txo_sum or chain_stats.spent_txo_sum"),
        *body));
  }
  const uint64_t funded = *answer->Stats->FundedTxoSum;
  const uint64_t spent = *answer->Stats->SpentTxoSum;
  const uint64_t balance = funded > spent ? funded - spent : 0;
  return p.RequiredAmount <= static_cast<double>(balance) / kSatoshisPerBTC;
}

}  // namespace depositcheck::internal
