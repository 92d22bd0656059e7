/*
 * Signs hashes and derives public keys and addresses with libsecp256k1, giving the results as hex
 * text. Signing, derivation and the check on fresh random keys share one lazily created context.
 * The address and the public key text start from the same 65-byte serialised point, and a key the
 * library rejects ends in core::Fatal instead of an error result.
 */
#include "testing/secp256k1_signer.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <span>

#include "core/error.h"
#include "core/hex.h"
#include "core/random.h"

namespace testkit {
namespace {

// Created once and never randomised afterwards, so concurrent signing is safe.
const secp256k1_context* Context() {
  // A function-local static is initialised once even when threads race to the first call.
  static secp256k1_context* ctx =
      secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
  return ctx;
}

// The 65-byte uncompressed public key of `key`.
std::array<uint8_t, 65> UncompressedPublicKey(const PrivateKey& key) {
  secp256k1_pubkey pub;
  if (secp256k1_ec_pubkey_create(Context(), &pub, key.data()) != 1) {
    core::Fatal("testkit: invalid secp256k1 private key");
  }
  std::array<uint8_t, 65> raw;
  // Read as the buffer's capacity, then overwritten with the length written.
  size_t len = raw.size();
  secp256k1_ec_pubkey_serialize(Context(), raw.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  return raw;
}

}  // namespace

std::string SignHex(const PrivateKey& key, const txassembler::Hash32& hash, int v_offset) {
  secp256k1_ecdsa_recoverable_signature sig;
  if (secp256k1_ecdsa_sign_recoverable(Context(), &sig, hash.data(), key.data(), nullptr,
                                       nullptr) != 1) {
    core::Fatal("testkit: invalid secp256k1 private key");
  }
  uint8_t out[65];
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(Context(), out, &recid, &sig);
  // The compact form fills only bytes 0 to 63; recovery id 1 with offset 27 stores 28 here.
  out[64] = static_cast<uint8_t>(recid + v_offset);
  return core::HexEncode(std::span<const uint8_t>(out, sizeof out));
}

std::string AddressOf(const PrivateKey& key) {
  const std::array<uint8_t, 65> raw = UncompressedPublicKey(key);
  // Skips the leading 0x04 format byte, which is not part of the hashed key.
  const txassembler::Hash32 h = txassembler::Keccak256(std::span<const uint8_t>(raw).subspan(1));
  return "0x" + core::HexEncode(std::span<const uint8_t>(h).subspan(12));
}

std::string PublicKeyHex(const PrivateKey& key) {
  return core::HexEncode(UncompressedPublicKey(key));
}

PrivateKey RandomPrivateKey() {
  PrivateKey key;
  // A 32-byte draw is out of range with probability about 2^-128; draw again then.
  do {
    if (core::Error err = core::RandomBytes(key)) core::Fatal("testkit: " + err.Message());
  } while (secp256k1_ec_seckey_verify(Context(), key.data()) != 1);
  return key;
}

}  // namespace testkit
