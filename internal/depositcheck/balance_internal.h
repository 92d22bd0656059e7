#pragma once
// Balance arithmetic of the deposit checker: hex quantities from EVM answers, the ERC-20
// balanceOf call data and the comparison of a smallest-unit balance with a whole-unit amount.
// Private to depositcheck (tests include it).
//
// Thread safety: pure functions.
#include <string>
#include <string_view>

#include "core/error.h"
#include "internal/chains/big_int.h"

namespace depositcheck::internal {

using BigInt = chains::BigInt;

// A hex quantity of an EVM answer: white space trimmed, then one "0x" and one "0X" prefix
// stripped; an empty remainder is zero. The value must fit the 256 bits of an EVM word. Errors
// (no prefix): "invalid hex %q" and "hex quantity exceeds 256 bits".
core::Result<BigInt> ParseHexQuantity(std::string_view text);

// The call data of balanceOf(holder): "0x70a08231", 24 zero digits and the 40 lowercase hex
// digits of the holder (one "0x" then one "0X" prefix stripped). Errors, as
// "depositcheck: ERC-20 holder address: %w": "invalid address length %d (want 40 hex chars)",
// "invalid hex: %w".
core::Result<std::string> BalanceOfCallData(std::string_view holder);

// Whether `balance` smallest units, with `decimals` decimals, cover `required` whole units.
// `required` <= 0: true exactly when balance >= 0. Otherwise the quotient balance / 10^decimals
// is computed in binary floating point with max(64, bit length of either operand) bits of
// mantissa, rounded to nearest with ties to even, and that value is rounded again (to nearest,
// ties to even) to a double; the check passes when required <= that double. The second rounding
// is deliberate: 4 followed by 17 nines (18 decimals) reads as 0.5 and covers 0.5.
// REQUIRES: 0 <= decimals.
bool compareBalance(const BigInt& balance, int decimals, double required);

// The double nearest num / den under the rounding of compareBalance. REQUIRES: num, den > 0.
double QuotientToDouble(const BigInt& num, const BigInt& den);

}  // namespace depositcheck::internal
