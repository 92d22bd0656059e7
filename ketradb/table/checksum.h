#pragma once
// The 12-byte checksum record of table blocks and table indexes:
//   Algo i32le (0 = CRC-32C, 1 = xxHash64 seed 0) | Sum u64le (CRC-32C zero-extended).
// Tables are written with CRC-32C; readers accept both algorithms.
//
// Thread safety: pure functions.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"

namespace ketradb::table {

inline constexpr size_t kChecksumSize = 12;

enum class ChecksumAlgo : int32_t { kCRC32C = 0, kXXHash64 = 1 };

struct Checksum {
  int32_t Algo = 0;
  uint64_t Sum = 0;
};

// "checksum type not supported": a record naming an unknown algorithm.
inline const core::Error ErrChecksumType = core::Error::New("checksum type not supported");

// The checksum of `data` with `algo`; ErrChecksumType for an unknown algorithm.
core::Result<uint64_t> CalculateChecksum(std::span<const uint8_t> data, int32_t algo);

// Writes the 12-byte record at `out`.
void EncodeChecksum(const Checksum& c, uint8_t* out);

// Reads a record from the first 12 bytes of `in`; fewer bytes fail with "buffer too small for
// unmarshaling" (ErrBufferTooSmall).
core::Result<Checksum> DecodeChecksum(std::span<const uint8_t> in);

// Null when `expected` matches `data`; otherwise ErrChecksumMismatch wrapped "actual: %d,
// expected: %d" (or ErrChecksumType).
core::Error VerifyChecksum(std::span<const uint8_t> data, const Checksum& expected);

}  // namespace ketradb::table
