/*
 * Finds an RPC URL for a network, posts one JSON-RPC request and turns the hex answer into a big
 * integer. Fetch runs straight through: URL, encoding, POST, HTTP status, JSON decoding, RPC
 * error, result. The first step that fails ends the call with its own error text. Nothing is
 * retried or cached here, so a call makes at most one Post. ParseBalance comes last and sees only
 * a result that is present.
 */
#include "service/drivers/refund_balance.h"

#include <optional>
#include <tuple>
#include <utility>

#include "core/hex.h"
#include "core/strings.h"
#include "internal/json/json.h"
#include "internal/jsonrpc/wire.h"
#include "internal/txassembler/hex_quantity.h"

namespace bridge {
namespace {

constexpr size_t kMaxBodyExcerpt = 200;

// An absent or null result stays nullopt: no answer, which is not a zero balance.
using BalanceAnswer = jsonrpc::Response<std::optional<std::string>>;

// One "0x" and then one "0X" stripped; empty is 0; otherwise hex digits only.
core::Result<txassembler::BigInt> ParseBalance(std::string_view result) {
  // Each prefix is tried once, in this order: "0x0Xff" is read as ff, which is 255, while "0X0x1"
  // leaves "0x1" and fails on the x.
  std::string_view digits = result;
  if (digits.starts_with("0x")) digits.remove_prefix(2);
  if (digits.starts_with("0X")) digits.remove_prefix(2);
  if (digits.empty()) return txassembler::BigInt(0);
  bool ok = true;
  // Checked before parsing, so a sign, a space or a leftover prefix is refused here, whatever
  // ParseHexBig would accept.
  for (char c : digits) ok = ok && core::HexDigitValue(c) >= 0;
  core::Result<txassembler::BigInt> v;
  if (ok) v = txassembler::ParseHexBig(digits);
  if (!ok || !v) return core::Fail(core::New("balance: invalid hex " + core::Quote(result)));
  return v;
}

}  // namespace

BalanceQuery::BalanceQuery(std::shared_ptr<const httpc::Client> http,
                           std::map<std::string, std::string> overrides,
                           std::map<std::string, std::string> endpoints)
    : http_(std::move(http)), overrides_(std::move(overrides)), endpoints_(std::move(endpoints)) {
  if (http_ == nullptr) core::Fatal("Assert failed: balance query without an HTTP client");
}

core::Result<txassembler::BigInt> BalanceQuery::Fetch(const core::Context& ctx,
                                                      std::string_view network,
                                                      std::string_view address) const {
  // The maps are keyed by std::string, so the lookups need an owned copy of the view.
  const std::string name(network);
  std::string url;
  if (auto it = overrides_.find(name); it != overrides_.end() && !it->second.empty()) {
    url = it->second;
  } else if (auto b = endpoints_.find(name); b != endpoints_.end() && !b->second.empty()) {
    url = b->second;
  } else {
    return core::Fail(core::New("no RPC URL configured for network " + name));
  }

  std::string body;
  const jsonrpc::Request<int, std::vector<std::string>> req{
      .ID = 1, .Method = "eth_getBalance", .Params = {std::string(address), "latest"}};
  if (core::Error err = json::Append(body, req)) return core::Fail(err);
  auto resp = http_->Post(ctx, url, {{"Content-Type", "application/json"}}, std::move(body));
  if (!resp) return core::Fail(resp.error());
  // The status is checked before the JSON is decoded, so an HTML error page is reported by its
  // status and not as a decoding failure.
  if (resp->status < 200 || resp->status > 299) {
    return core::Fail(core::New("eth_getBalance HTTP " + std::to_string(resp->status) + ": " +
                                core::ExcerptBytes(resp->body, kMaxBodyExcerpt)));
  }
  BalanceAnswer answer;
  if (core::Error err = json::Unmarshal(resp->body, &answer)) {
    return core::Fail(core::Wrap(err, "decode balance: "));
  }
  if (answer.Error) {
    return core::Fail(core::New("eth_getBalance rpc " + std::to_string(answer.Error->Code) + ": " +
                                answer.Error->Message));
  }
  // Without a result the balance is unknown; reading it as zero would hold the swap as
  // "Refund impossible" until an operator steps in.
  if (!answer.Result) return core::Fail(core::New("decode balance: answer has no result"));
  return ParseBalance(*answer.Result);
}

}  // namespace bridge
