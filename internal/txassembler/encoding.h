#pragma once
// The field encodings of a payout: addresses, amounts in the smallest unit, and the ABI call data
// of a two-argument (address, uint256) contract call.
//
// Thread safety: pure functions and constants.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "internal/txassembler/big_int.h"

namespace txassembler {

using Address = std::array<uint8_t, 20>;
using Selector = std::array<uint8_t, 4>;

// The ERC-20 selector of transfer(address,uint256).
inline constexpr Selector kTransferSelector = {0xa9, 0x05, 0x9c, 0xbb};

// Parses "0x"/"0X" (optional) followed by exactly 40 hex digits of either case. No checksum
// (mixed-case) validation. Errors: "txassembler: invalid address %q: want 40 hex chars, got %d"
// (the text without its prefix, and its length); "txassembler: invalid hex char in address %q".
core::Result<Address> parseAddress(std::string_view text);

// Whole units to the smallest unit: `amount` written in fixed-point notation with
// min(decimals, 12) fraction digits, correctly rounded from its exact binary value (ties to even),
// then scaled to `decimals` digits by appending zeros. So at most 12 decimal places survive:
// 0.1 with 18 decimals is 10^17; 1.0000000000004 with 18 decimals is 10^18.
// Errors: "txassembler: amount must be non-negative"; "txassembler: invalid decimals %d" (outside
// 0..30); "txassembler: floatToWei: parse %q failed" (NaN or an infinity).
core::Result<BigInt> floatToWei(double amount, int decimals);

// True when 0 <= v < 2^256.
bool FitsUint256(const BigInt& v);

// 68 bytes: the selector; 12 zero bytes and the recipient; the amount as a 32-byte big-endian word.
// Errors: "txassembler: amount %s exceeds uint256" (decimal; also for a negative amount).
core::Result<std::vector<uint8_t>> buildABIWordCall(const Selector& selector,
                                                    const Address& recipient, const BigInt& amount);

}  // namespace txassembler
