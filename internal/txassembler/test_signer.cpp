/*
 * Signs hashes and derives account addresses with libsecp256k1. Both functions use one library
 * context, created on first use and kept until the process ends. A key the library refuses aborts
 * the program, so callers have no error to handle.
 */
#include "internal/txassembler/test_signer.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstdlib>

#include "core/random.h"

namespace txassembler_test {
namespace {

const secp256k1_context* Context() {
  static secp256k1_context* ctx =
      secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
  return ctx;
}

}  // namespace

std::string SignHex(const PrivateKey& key, const txassembler::Hash32& hash, int v_offset) {
  secp256k1_ecdsa_recoverable_signature sig;
  if (secp256k1_ecdsa_sign_recoverable(Context(), &sig, hash.data(), key.data(), nullptr,
                                       nullptr) != 1) {
    std::abort();
  }
  uint8_t out[65];
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(Context(), out, &recid, &sig);
  out[64] = static_cast<uint8_t>(recid + v_offset);
  return core::HexEncode(std::span<const uint8_t>(out, sizeof out));
}

std::string AddressOf(const PrivateKey& key) {
  secp256k1_pubkey pub;
  if (secp256k1_ec_pubkey_create(Context(), &pub, key.data()) != 1) std::abort();
  uint8_t raw[65];
  size_t len = sizeof raw;
  secp256k1_ec_pubkey_serialize(Context(), raw, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  // Skips the tag byte of the uncompressed key, hashes the 64 bytes of x and y, and keeps the last
  // 20 of the 32 hash bytes.
  const txassembler::Hash32 h = txassembler::Keccak256(std::span<const uint8_t>(raw + 1, 64));
  return "0x" + core::HexEncode(std::span<const uint8_t>(h.data() + 12, 20));
}

}  // namespace txassembler_test
