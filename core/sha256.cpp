/*
 * Hashes a byte string in one pass with Crypto++; the assertion ties the array's size to the
 * library's digest.
 */
#include "core/sha256.h"

#include <cryptopp/sha.h>

namespace core {

Sha256Digest Sha256(std::string_view bytes) {
  static_assert(CryptoPP::SHA256::DIGESTSIZE == std::tuple_size_v<Sha256Digest>);
  Sha256Digest d{};
  CryptoPP::SHA256 sha;
  sha.Update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  sha.Final(d.data());
  return d;
}

}  // namespace core
