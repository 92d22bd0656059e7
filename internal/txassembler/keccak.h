#pragma once
// Keccak-256 as Ethereum uses it: the original Keccak padding (domain byte 0x01), rate 136 bytes,
// 32-byte output. Not the standardised SHA3-256 (padding 0x06): Keccak-256("") is c5d24601…a470.
//
// Thread safety: pure function.
#include <array>
#include <cstdint>
#include <span>

namespace txassembler {

using Hash32 = std::array<uint8_t, 32>;

Hash32 Keccak256(std::span<const uint8_t> data);

}  // namespace txassembler
