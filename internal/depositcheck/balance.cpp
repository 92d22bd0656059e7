#include <algorithm>
#include <cmath>

#include "core/random.h"
#include "core/strings.h"
#include "internal/chains/hex_quantity.h"
#include "internal/chains/text.h"
#include "internal/depositcheck/balance_internal.h"

namespace depositcheck::internal {
namespace {

namespace mp = boost::multiprecision;

constexpr int kDoubleMantissaBits = 53;
constexpr int kMinQuotientBits = 64;

int64_t BitLength(const BigInt& v) {
  return v.is_zero() ? 0 : static_cast<int64_t>(mp::msb(v)) + 1;
}

BigInt Pow10(int n) {
  BigInt v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

// Rounds q * 2^-shift to the nearest integer, ties to even, given the remainder's comparison
// with half a unit (cmp < 0: below half, 0: exactly half, > 0: above half).
void RoundHalfEven(BigInt& q, int cmp) {
  if (cmp > 0 || (cmp == 0 && mp::bit_test(q, 0))) ++q;
}

}  // namespace

core::Result<BigInt> ParseHexQuantity(std::string_view text) {
  text = core::TrimSpace(text);
  core::Result<BigInt> v = chains::ParseHexBig(text);
  if (v && *v < 0) {
    // A sign is no part of an EVM quantity: balances are never negative.
    if (text.starts_with("0x")) text.remove_prefix(2);
    if (text.starts_with("0X")) text.remove_prefix(2);
    return core::Fail(core::New("invalid hex " + core::Quote(chains::CutText(text))));
  }
  return v;
}

core::Result<std::string> BalanceOfCallData(std::string_view holder) {
  std::string_view hex = holder;
  if (hex.starts_with("0x")) hex.remove_prefix(2);
  if (hex.starts_with("0X")) hex.remove_prefix(2);
  const std::string_view kPrefix = "depositcheck: ERC-20 holder address: ";
  if (hex.size() != 40) {
    return core::Fail(core::New(std::string(kPrefix) + "invalid address length " +
                                std::to_string(hex.size()) + " (want 40 hex chars)"));
  }
  core::Result<std::vector<uint8_t>> bytes = core::HexDecode(hex);
  if (!bytes) {
    core::Error cause = core::Wrap(bytes.error(), "invalid hex: ");
    return core::Fail(core::Wrap(cause, kPrefix));
  }
  std::string data = "0x70a08231";
  data.append(24, '0');
  core::AppendHex(data, *bytes);
  return data;
}

double QuotientToDouble(const BigInt& num, const BigInt& den) {
  const int64_t nb = BitLength(num);
  const int64_t db = BitLength(den);
  const int64_t prec = std::max<int64_t>({kMinQuotientBits, nb, db});
  // num / den lies in (2^(nb-db-1), 2^(nb-db+1)); scaled by 2^shift its integer part has prec or
  // prec + 1 bits.
  int64_t shift = prec - (nb - db);
  BigInt q, r, d;
  for (;;) {
    BigInt n = shift >= 0 ? BigInt(num << static_cast<unsigned>(shift)) : num;
    d = shift >= 0 ? den : BigInt(den << static_cast<unsigned>(-shift));
    mp::divide_qr(n, d, q, r);
    if (BitLength(q) <= prec) break;
    --shift;
  }
  // First rounding: to prec bits.
  const BigInt twice_r = r << 1;
  RoundHalfEven(q, twice_r < d ? -1 : (twice_r == d ? 0 : 1));
  // Second rounding: the prec-bit value to the 53 bits of a double.
  const int64_t qb = BitLength(q);
  if (qb > kDoubleMantissaBits) {
    const unsigned drop = static_cast<unsigned>(qb - kDoubleMantissaBits);
    const BigInt low = q & ((BigInt(1) << drop) - 1);
    const BigInt half = BigInt(1) << (drop - 1);
    q >>= drop;
    RoundHalfEven(q, low < half ? -1 : (low == half ? 0 : 1));
    shift -= static_cast<int64_t>(drop);
  }
  // q < 2^53 + 1 is exact as a double; the exponent stays far inside the double range for any
  // operand this component produces (at most 256-bit balances and 10^30).
  return std::ldexp(q.convert_to<double>(), static_cast<int>(-shift));
}

bool compareBalance(const BigInt& balance, int decimals, double required) {
  if (required <= 0) return balance >= 0;
  if (balance <= 0) return false;  // 0 or below never covers a positive amount
  return required <= QuotientToDouble(balance, Pow10(decimals));
}

}  // namespace depositcheck::internal
