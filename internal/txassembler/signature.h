#pragma once
// The signing service's signature text turned into the (r, s, recovery id) of a transaction.
//
// Thread safety: pure functions and constants.
#include <string_view>

#include "core/error.h"
#include "internal/txassembler/big_int.h"

namespace txassembler {

// The secp256k1 group order n, and n/2 (n shifted right by one bit).
const BigInt& Secp256k1N();
const BigInt& Secp256k1HalfN();

struct RSV {
  BigInt R;
  BigInt S;
  int RecoveryID = 0;  // 0 or 1
};

// Parses r‖s‖v: "0x" then "0X" stripped (one each), then 130 hex digits. v 27/28 become 0/1.
// r and s must lie in 1..n-1. An s above n/2 is replaced by n - s with the recovery id flipped
// (the low-s rule nodes enforce), so the result always has s <= n/2.
// Errors: "txassembler: signature must be 65 bytes (130 hex chars), got %d";
// "txassembler: decode signature hex: %w"; "txassembler: unexpected recovery id %d (want 0/1 or
// 27/28)"; "txassembler: signature r out of range" (or s).
core::Result<RSV> ParseRSV(std::string_view sigHex);

}  // namespace txassembler
