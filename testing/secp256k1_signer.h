#pragma once
// Test-side secp256k1 keys (libsecp256k1): signing with a known private key, standing in for the
// signing service, and the key's public forms.
//
// Invariant: every PrivateKey handed to these functions is a valid secp256k1 secret key (1..n-1);
// an invalid one is a broken test and aborts the process.
//
// Thread safety: every function may be called from any thread.
#include <array>
#include <cstdint>
#include <string>

#include "internal/txassembler/keccak.h"

namespace testkit {

using PrivateKey = std::array<uint8_t, 32>;

// The signature of `hash` as the signing service writes it: 130 hex digits of r‖s‖v with
// v = recovery id + v_offset (0 or 27), s in the lower half of the group order. The nonce is
// RFC 6979's, so signatures are repeatable.
std::string SignHex(const PrivateKey& key, const txassembler::Hash32& hash, int v_offset = 0);

// The account address of `key`: "0x" and 40 lowercase hex digits of the last 20 bytes of
// Keccak-256 over the 64-byte public key.
std::string AddressOf(const PrivateKey& key);

// The uncompressed public key of `key`: 130 lowercase hex digits, "04" then x and y.
std::string PublicKeyHex(const PrivateKey& key);

// A fresh valid key from the system's secure random source (aborts when the source fails).
PrivateKey RandomPrivateKey();

}  // namespace testkit
