/*
 * Encodes a transaction as a nine-item RLP list, once for hashing and once for sending. Both go
 * through EncodeFields, so the first six items come out the same and only the last three differ.
 * The fields must not change between SigningHash and Finalize, or the signature no longer matches
 * them.
 */
#include "internal/txassembler/transaction.h"

#include "core/random.h"
#include "internal/txassembler/rlp.h"
#include "internal/txassembler/signature.h"

namespace txassembler {
namespace {

// The list [nonce, gasPrice, gasLimit, to, value, data, a, b, c].
std::vector<uint8_t> EncodeFields(const Unsigned& u, const BigInt& a, const BigInt& b,
                                  const BigInt& c) {
  std::vector<uint8_t> payload;
  payload.reserve(64 + u.Data.size() + 3 * 33);
  rlp::AppendUint(payload, u.Nonce);
  rlp::AppendInt(payload, u.GasPrice);
  rlp::AppendUint(payload, u.GasLimit);
  rlp::AppendString(payload, u.To);
  rlp::AppendInt(payload, u.Value);
  rlp::AppendString(payload, u.Data);
  rlp::AppendInt(payload, a);
  rlp::AppendInt(payload, b);
  rlp::AppendInt(payload, c);
  return rlp::WrapList(payload);
}

// Accepts an s above n/2 as well; lowering it is done in ParseRSV.
bool InScalarRange(const BigInt& x) { return x.sign() > 0 && x < Secp256k1N(); }

}  // namespace

Hash32 SigningHash(const Unsigned& u) {
  static const BigInt kZero = 0;
  // The chain id and two zeros stand where v, r and s go later, which ties the signature to one
  // chain.
  return Keccak256(EncodeFields(u, u.ChainID, kZero, kZero));
}

core::Result<std::string> Finalize(const Unsigned* u, const BigInt& r, const BigInt& s,
                                   int recoveryID) {
  if (u == nullptr) return core::Fail(core::New("txassembler: nil unsigned"));
  if (recoveryID != 0 && recoveryID != 1) {
    return core::Fail(
        core::New("txassembler: recoveryID must be 0 or 1, got " + std::to_string(recoveryID)));
  }
  if (u->ChainID.sign() <= 0) return core::Fail(core::New("txassembler: ChainID must be positive"));
  if (u->GasPrice.sign() < 0) return core::Fail(core::New("txassembler: negative GasPrice"));
  if (u->Value.sign() < 0) return core::Fail(core::New("txassembler: negative Value"));
  if (!InScalarRange(r)) return core::Fail(core::New("txassembler: signature r out of range"));
  if (!InScalarRange(s)) return core::Fail(core::New("txassembler: signature s out of range"));
  // Chain id 1 gives 37 or 38.
  const BigInt v = u->ChainID * 2 + 35 + recoveryID;
  const std::vector<uint8_t> raw = EncodeFields(*u, v, r, s);
  std::string out = "0x";
  core::AppendHex(out, raw);
  return out;
}

}  // namespace txassembler
