// TON balances: nanotons from a TON Center style HTTP API (v2), GET getAddressBalance.
#include <charconv>
#include <cmath>

#include "core/strings.h"
#include "internal/chains/text.h"
#include "internal/depositcheck/checks_internal.h"
#include "internal/depositcheck/transport_internal.h"

namespace depositcheck::internal {
namespace {

constexpr double kNanotonsPerTON = 1'000'000'000.0;

// {"ok": bool, "result": balance as a number or a decimal string}.
struct BalanceAnswer {
  bool Ok = false;
  // Kept as raw JSON because the balance may be a number or a string; CheckTON picks the parser by
  // its kind.
  json::Value Result;
};

}  // namespace
}  // namespace depositcheck::internal

template <>
struct json::Fields<depositcheck::internal::BalanceAnswer> {
  static constexpr std::string_view kName = "tonResponse";
  static constexpr auto kList =
      std::make_tuple(json::Field("ok", &depositcheck::internal::BalanceAnswer::Ok),
                      json::Field("result", &depositcheck::internal::BalanceAnswer::Result));
};

namespace depositcheck::internal {
namespace {

// A JSON number truncated to a 64-bit integer; integers that fit are taken exactly.
core::Result<int64_t> NumberBalance(const json::Value& v) {
  // Tried first because a double holds integers exactly only up to 2^53. The fallback serves other
  // numbers: 1.9 becomes 1, and -0.5 becomes 0, which then passes the negative check in CheckTON.
  if (core::Result<int64_t> exact = v.ToInt64()) return *exact;
  core::Result<double> d = v.ToDouble();
  // Doubles in [-2^63, 2^63) convert without overflow.
  if (!d || !(*d >= -9223372036854775808.0 && *d < 9223372036854775808.0)) {
    return core::Fail(core::New("depositcheck: TON balance out of range: " + v.AsNumberText()));
  }
  // The range test above must come first, since converting an out-of-range double to an integer is
  // undefined behaviour. Being written as a negation, it refuses NaN too.
  return static_cast<int64_t>(std::trunc(*d));
}

core::Result<int64_t> StringBalance(const std::string& s) {
  int64_t out = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, out, 10);
  // from_chars stops at the first non-digit, so "12abc" parses as 12 and only the `ptr != end`
  // test refuses it. Spaces, a leading "+" and values beyond 64 bits fail as well. "-5" parses
  // here and is refused by the caller.
  if (s.empty() || ec != std::errc() || ptr != end) {
    return core::Fail(core::New("depositcheck: TON balance not a decimal string: " +
                                core::Quote(chains::CutText(s))));
  }
  return out;
}

}  // namespace

core::Result<bool> CheckTON(const Client& c, const core::Context& ctx, std::string_view base,
                            const CheckParams& p) {
  // Trimming avoids a double slash after the base. Escaping matters for base64 addresses: a bare
  // "+" in a query is commonly read as a space, so it goes out as %2B.
  std::string url = std::string(TrimTrailingSlash(base)) +
                    "/getAddressBalance?address=" + EscapeComponent(p.Address);
  core::Result<std::string> body = GetJSON(c, ctx, std::move(url));
  if (!body) return core::Fail(body.error());
  core::Result<BalanceAnswer> answer = DecodeAnswer<BalanceAnswer>("GET", *body);
  if (!answer) return core::Fail(answer.error());
  // Checked before the result is parsed, since a failed call may carry an error code there that
  // would otherwise pass for a balance.
  if (!answer->Ok) {
    if (answer->Result.IsNull()) {
      return core::Fail(core::New("depositcheck: TON center response missing result"));
    }
    // A failed call's "result" is no balance.
    return core::Fail(core::New(
        "depositcheck: TON center response not ok (body=" + chains::CutText(*body) + ")"));
  }
  core::Result<int64_t> nanotons;
  switch (answer->Result.kind()) {
    case json::Value::Kind::kNumber:
      nanotons = NumberBalance(answer->Result);
      break;
    case json::Value::Kind::kString:
      nanotons = StringBalance(answer->Result.AsString());
      break;
    default:
      return core::Fail(core::New("depositcheck: unexpected TON balance type " +
                                  std::string(answer->Result.KindName())));
  }
  if (!nanotons) return core::Fail(nanotons.error());
  // Both parsers accept a minus sign, so this one check covers numbers and strings.
  if (*nanotons < 0) {
    return core::Fail(core::New("depositcheck: negative TON balance " + std::to_string(*nanotons)));
  }
  // 2,500,000,000 nanotons become 2.5, which covers a required 2.5; a zero balance covers only a
  // requirement of zero or less.
  return p.RequiredAmount <= static_cast<double>(*nanotons) / kNanotonsPerTON;
}

}  // namespace depositcheck::internal
