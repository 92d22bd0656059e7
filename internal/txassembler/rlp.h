#pragma once
// Ethereum's recursive length prefix (RLP) encoding, for the fields of a legacy transaction.
//
//   byte string: one byte below 0x80 is itself; else, length 0..55: 0x80+len, bytes;
//                length >= 56: 0xb7+len(len), len big-endian without leading zeros, bytes
//   integer:     its minimal big-endian bytes (zero: no bytes, so 0x80) as a byte string
//   list:        payload = the items' encodings concatenated; length 0..55: 0xc0+len, payload;
//                length >= 56: 0xf7+len(len), len big-endian, payload
//
// A list is built by appending each item's encoding to one payload buffer and then wrapping it.
//
// Thread safety: pure functions.
#include <cstdint>
#include <span>
#include <vector>

#include "internal/txassembler/big_int.h"

namespace txassembler::rlp {

void AppendString(std::vector<uint8_t>& out, std::span<const uint8_t> bytes);
// REQUIRES: v >= 0 (a broken invariant otherwise: callers check values before).
void AppendInt(std::vector<uint8_t>& out, const BigInt& v);
void AppendUint(std::vector<uint8_t>& out, uint64_t v);

// The list whose payload (the items' encodings) is `payload`.
std::vector<uint8_t> WrapList(std::span<const uint8_t> payload);

}  // namespace txassembler::rlp
