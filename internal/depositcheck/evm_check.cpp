// EVM balances: the native coin through "eth_getBalance", ERC-20 tokens through "eth_call" of
// balanceOf(address), both read at the "latest" block.
#include <optional>

#include "core/strings.h"
#include "internal/depositcheck/balance_internal.h"
#include "internal/depositcheck/checks_internal.h"
#include "internal/depositcheck/transport_internal.h"

namespace depositcheck::internal {
namespace {

constexpr int kDefaultDecimals = 18;

// {"result": hex quantity, "error": {...}}.
using QuantityAnswer = jsonrpc::Response<std::string>;

// Calls `method` and reads its hex quantity. `label` names the call in error texts
// ("eth_getBalance", "eth_call balanceOf").
core::Result<BigInt> CallQuantity(const Client& c, const core::Context& ctx, const std::string& url,
                                  std::string_view method, std::string_view label,
                                  const json::Value& params) {
  core::Result<std::string> body = PostRPC(c, ctx, url, method, params);
  if (!body) return core::Fail(body.error());
  core::Result<QuantityAnswer> answer = DecodeAnswer<QuantityAnswer>(method, *body);
  if (!answer) return core::Fail(answer.error());
  const std::string prefix = "depositcheck: " + std::string(label);
  if (answer->Error) {
    return core::Fail(core::New(prefix + " rpc " + std::to_string(answer->Error->Code) + ": " +
                                answer->Error->Message));
  }
  if (answer->Result.empty()) return core::Fail(core::New(prefix + ": empty result"));
  core::Result<BigInt> v = ParseHexQuantity(answer->Result);
  if (!v) return core::Fail(core::Wrap(v.error(), prefix + ": "));
  return v;
}

}  // namespace

core::Result<bool> CheckEVM(const Client& c, const core::Context& ctx, const std::string& url,
                            const CheckParams& p) {
  std::string contract;
  int decimals = kDefaultDecimals;
  if (std::optional<tokens::Info> info =
          tokens::Lookup(c.Tokens.get(), p.NetworkInternalName, p.Asset)) {
    contract = info->Contract;
    decimals = info->Decimals;
  } else if (c.Tokens != nullptr) {
    // An asset the registry does not know is never read as the native coin: a deposit of one
    // asset must not be taken for another.
    return core::Fail(core::New("depositcheck: unknown asset " + core::Quote(p.Asset) +
                                " on network " + p.NetworkInternalName));
  }

  core::Result<BigInt> balance;
  if (contract.empty()) {
    balance = CallQuantity(c, ctx, url, "eth_getBalance", "eth_getBalance",
                           json::Value(json::Value::Array{p.Address, "latest"}));
  } else {
    core::Result<std::string> data = BalanceOfCallData(p.Address);
    if (!data) return core::Fail(data.error());
    json::Value call;
    call.Set("data", *data);
    call.Set("to", contract);
    balance = CallQuantity(c, ctx, url, "eth_call", "eth_call balanceOf",
                           json::Value(json::Value::Array{std::move(call), "latest"}));
  }
  if (!balance) return core::Fail(balance.error());
  return compareBalance(*balance, decimals, p.RequiredAmount);
}

}  // namespace depositcheck::internal
