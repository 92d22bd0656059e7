/*
 * Checks signature text and brings it to low-s form. ParseRSV tests length, hex, recovery id, r
 * and s in that order, so the first failure names the error. Both curve constants are built once,
 * on first use, and shared.
 */
#include "internal/txassembler/signature.h"

#include <string>
#include <vector>

#include "core/random.h"

namespace txassembler {

const BigInt& Secp256k1N() {
  static const BigInt n("0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");
  return n;
}

const BigInt& Secp256k1HalfN() {
  static const BigInt half = Secp256k1N() >> 1;
  return half;
}

core::Result<RSV> ParseRSV(std::string_view sigHex) {
  if (sigHex.starts_with("0x")) sigHex.remove_prefix(2);
  if (sigHex.starts_with("0X")) sigHex.remove_prefix(2);
  // Also keeps the reads of bytes 0 to 64 below inside the decoded vector.
  if (sigHex.size() != 130) {
    return core::Fail(core::New("txassembler: signature must be 65 bytes (130 hex chars), got " +
                                std::to_string(sigHex.size())));
  }
  core::Result<std::vector<uint8_t>> bytes = core::HexDecode(sigHex);
  if (!bytes) return core::Fail(core::Wrap(bytes.error(), "txassembler: decode signature hex: "));
  RSV out;
  out.R = FromBigEndian(bytes->data(), 32);
  out.S = FromBigEndian(bytes->data() + 32, 32);
  int v = (*bytes)[64];
  if (v == 27 || v == 28) v -= 27;
  if (v != 0 && v != 1) {
    return core::Fail(core::New("txassembler: unexpected recovery id " + std::to_string(v) +
                                " (want 0/1 or 27/28)"));
  }
  if (out.R.is_zero() || out.R >= Secp256k1N()) {
    return core::Fail(core::New("txassembler: signature r out of range"));
  }
  if (out.S.is_zero() || out.S >= Secp256k1N()) {
    return core::Fail(core::New("txassembler: signature s out of range"));
  }
  // The range check must come first: it makes n - s at least 1. For example, s = n - 1 with id 0
  // becomes s = 1 with id 1.
  if (out.S > Secp256k1HalfN()) {
    out.S = Secp256k1N() - out.S;
    v ^= 1;
  }
  out.RecoveryID = v;
  return out;
}

}  // namespace txassembler
