#include "ketradb/base/checksum.h"

#include <xxhash.h>

namespace ketradb {

uint32_t CRC32C(std::span<const uint8_t> data) {
  Crc32c crc;
  crc.Update(data);
  return crc.Sum();
}

uint32_t Crc32c::Sum() const {
  // The state bytes are the digest before the final xor, in the order Crypto++ writes the digest:
  // least significant byte first.
  uint32_t state = 0;
  for (size_t i = 0; i < 4; ++i) state |= uint32_t{crc_.GetCrcByte(i)} << (8 * i);
  return state ^ 0xFFFFFFFFu;
}

uint64_t XXH64Of(std::span<const uint8_t> data, uint64_t seed) {
  return XXH64(data.data(), data.size(), seed);
}

}  // namespace ketradb
