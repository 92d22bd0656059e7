// Solana balances: lamports from JSON-RPC "getBalance".
#include <optional>

#include "internal/depositcheck/checks_internal.h"
#include "internal/depositcheck/transport_internal.h"

namespace depositcheck::internal {
namespace {

constexpr double kLamportsPerSOL = 1'000'000'000.0;

// The optional keeps a missing balance apart from a real 0, which is a valid answer.
struct BalanceResult {
  std::optional<uint64_t> Value;
};

}  // namespace
}  // namespace depositcheck::internal

// Stands outside depositcheck::internal because a specialization must be declared in a namespace
// enclosing json, and comes before the first use of BalanceAnswer.
template <>
struct json::Fields<depositcheck::internal::BalanceResult> {
  static constexpr std::string_view kName = "balanceResult";
  static constexpr auto kList =
      std::make_tuple(json::Field("value", &depositcheck::internal::BalanceResult::Value));
};

namespace depositcheck::internal {
namespace {

using BalanceAnswer = jsonrpc::Response<std::optional<BalanceResult>>;

}  // namespace

core::Result<bool> CheckSolana(const Client& c, const core::Context& ctx, const std::string& url,
                               const CheckParams& p) {
  // Only the address is sent, so the node applies its default commitment level, "finalized".
  core::Result<std::string> body =
      PostRPC(c, ctx, url, "getBalance", json::Value(json::Value::Array{p.Address}));
  if (!body) return core::Fail(body.error());
  core::Result<BalanceAnswer> answer = DecodeAnswer<BalanceAnswer>("getBalance", *body);
  if (!answer) return core::Fail(answer.error());
  // Tested before the missing-value case, so a node's refusal keeps its own code and message.
  if (answer->Error) {
    return core::Fail(core::New("depositcheck: solana getBalance rpc " +
                                std::to_string(answer->Error->Code) + ": " +
                                answer->Error->Message));
  }
  // Neither an error nor a balance: the answer says nothing, which is not a zero balance.
  if (!answer->Result || !answer->Result->Value) {
    return core::Fail(DecodeError("getBalance", core::New("missing result.value"), *body));
  }
  // 1,500,000,000 lamports become 1.5 and cover a required 1.5 but not 1.6. Above 2^53 lamports
  // the conversion to double may round.
  return p.RequiredAmount <= static_cast<double>(*answer->Result->Value) / kLamportsPerSOL;
}

}  // namespace depositcheck::internal
