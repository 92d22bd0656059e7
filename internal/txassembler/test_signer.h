#pragma once
// Test-side signing with a known private key (libsecp256k1), standing in for the signing service.
//
// Thread safety: every function may be called from any thread.
#include <array>
#include <cstdint>
#include <string>

#include "internal/txassembler/keccak.h"

namespace txassembler_test {

using PrivateKey = std::array<uint8_t, 32>;

// The signature of `hash` as the signing service writes it: 130 hex digits of r‖s‖v with
// v = recovery id + v_offset (0 or 27). The nonce is RFC 6979's, so signatures are repeatable.
std::string SignHex(const PrivateKey& key, const txassembler::Hash32& hash, int v_offset = 0);

// The account address of `key`: "0x" and 40 lowercase hex digits.
std::string AddressOf(const PrivateKey& key);

}  // namespace txassembler_test
