/*
 * Delegates to Crypto++, whose Keccak_256 class keeps the original padding that its SHA3_256 class
 * replaces.
 */
#include "internal/txassembler/keccak.h"

#include <cryptopp/keccak.h>

namespace txassembler {

Hash32 Keccak256(std::span<const uint8_t> data) {
  CryptoPP::Keccak_256 h;
  h.Update(data.data(), data.size());
  Hash32 out{};
  h.Final(out.data());
  return out;
}

}  // namespace txassembler
