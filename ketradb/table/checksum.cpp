/*
 * Computes, stores and checks the checksum record that follows a block or an index. VerifyChecksum
 * recomputes the sum with the algorithm named in the record, so one reader handles both kinds;
 * EncodeChecksum and DecodeChecksum are exact inverses over the 12 bytes.
 */
#include "ketradb/table/checksum.h"

#include <cinttypes>

#include "ketradb/base/bytes.h"
#include "ketradb/base/checksum.h"
#include "ketradb/base/errors.h"
#include "ketradb/key_registry_format.h"

namespace ketradb::table {

core::Result<uint64_t> CalculateChecksum(std::span<const uint8_t> data, int32_t algo) {
  switch (algo) {
    case int32_t(ChecksumAlgo::kCRC32C):
      return uint64_t{CRC32C(data)};
    case int32_t(ChecksumAlgo::kXXHash64):
      return XXH64Of(data, 0);
    default:
      return core::Fail(ErrChecksumType);
  }
}

void EncodeChecksum(const Checksum& c, uint8_t* out) {
  StoreLE32(out, uint32_t(c.Algo));
  // Low half first, then high half: the same bytes as one little-endian 64-bit store.
  StoreLE32(out + 4, uint32_t(c.Sum));
  StoreLE32(out + 8, uint32_t(c.Sum >> 32));
}

core::Result<Checksum> DecodeChecksum(std::span<const uint8_t> in) {
  if (in.size() < kChecksumSize) return core::Fail(ErrBufferTooSmall);
  Checksum c;
  c.Algo = int32_t(LoadLE32(in.data()));
  // The high word is widened before the shift, as a 32-bit value cannot be shifted by 32.
  c.Sum = uint64_t{LoadLE32(in.data() + 4)} | uint64_t{LoadLE32(in.data() + 8)} << 32;
  return c;
}

core::Error VerifyChecksum(std::span<const uint8_t> data, const Checksum& expected) {
  auto actual = CalculateChecksum(data, expected.Algo);
  if (!actual) return actual.error();
  if (*actual != expected.Sum) {
    return Wrapf(ErrChecksumMismatch, "actual: %" PRIu64 ", expected: %" PRIu64, *actual,
                 expected.Sum);
  }
  return {};
}

}  // namespace ketradb::table
