#pragma once
// A legacy (pre-typed) EVM transaction with EIP-155 replay protection, in its two halves: the
// unsigned fields with their signing hash, and the signed raw transaction.
//
//   signing hash = Keccak-256(RLP[nonce, gasPrice, gasLimit, to, value, data, chainId, 0, 0])
//   raw          = RLP[nonce, gasPrice, gasLimit, to, value, data, v, r, s],
//                  v = chainId * 2 + 35 + recoveryId
//
// Thread safety: an Unsigned is a plain value; the functions are pure.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "internal/txassembler/big_int.h"
#include "internal/txassembler/encoding.h"
#include "internal/txassembler/keccak.h"

namespace txassembler {

// Every field of a payout, fixed before signing.
// Invariants (as built by the Assembler): ChainID > 0; GasPrice > 0; 0 <= Value < 2^256;
// SigHash == SigningHash(*this).
struct Unsigned {
  std::string Network;
  BigInt ChainID;
  uint64_t Nonce = 0;
  BigInt GasPrice;  // wei
  uint64_t GasLimit = 0;
  Address To{};
  BigInt Value;  // wei
  std::vector<uint8_t> Data;
  Hash32 SigHash{};
};

// The EIP-155 signing hash of `u`'s fields (SigHash itself is not read).
// REQUIRES: ChainID, GasPrice and Value are not negative.
Hash32 SigningHash(const Unsigned& u);

// The raw signed transaction: "0x" followed by lowercase hex.
// Errors: "txassembler: nil unsigned"; "txassembler: recoveryID must be 0 or 1, got %d";
// "txassembler: ChainID must be positive"; "txassembler: negative GasPrice" (or Value);
// "txassembler: signature r out of range" (or s; r and s must lie in 1..n-1).
core::Result<std::string> Finalize(const Unsigned* u, const BigInt& r, const BigInt& s,
                                   int recoveryID);

}  // namespace txassembler
