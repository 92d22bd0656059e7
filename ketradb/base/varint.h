#pragma once
// Unsigned LEB128 varints ("uvarint"): 7 bits per byte, least significant group first, the high
// bit set on every byte but the last; a u64 takes 1 to 10 bytes.
//
// Thread safety: pure functions.
//
// Decoding never reads past the given bytes. A varint is malformed when it does not end within 10
// bytes or when its 10th byte carries more than the one remaining bit of a u64; decoding reports a
// malformed or cut-short varint as length 0, and callers treat it as corrupt data.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ketradb {

inline constexpr size_t kMaxVarintLen64 = 10;

// Number of bytes the varint of `v` takes (1..10).
constexpr size_t UvarintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the varint of `v` at `dst` and returns its length.
// REQUIRES: dst has room for UvarintLen(v) bytes (kMaxVarintLen64 always suffices).
inline size_t PutUvarint(uint8_t* dst, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    dst[n++] = uint8_t(v) | 0x80;
    v >>= 7;
  }
  dst[n++] = uint8_t(v);
  return n;
}

// Appends the varint of `v` to `dst`.
inline void AppendUvarint(std::string* dst, uint64_t v) {
  uint8_t buf[kMaxVarintLen64];
  dst->append(reinterpret_cast<const char*>(buf), PutUvarint(buf, v));
}

// Decodes the varint at the start of `src` into `*v` and returns its length (1..10), or 0 when
// `src` ends inside the varint or the varint is malformed (then `*v` is 0).
inline size_t GetUvarint(std::span<const uint8_t> src, uint64_t* v) {
  uint64_t x = 0;
  unsigned shift = 0;
  const size_t limit = src.size() < kMaxVarintLen64 ? src.size() : kMaxVarintLen64;
  for (size_t i = 0; i < limit; ++i) {
    const uint8_t b = src[i];
    if (b < 0x80) {
      if (i == kMaxVarintLen64 - 1 && b > 1) break;  // more than 64 bits
      *v = x | uint64_t{b} << shift;
      return i + 1;
    }
    x |= uint64_t{b & 0x7Fu} << shift;
    shift += 7;
  }
  *v = 0;
  return 0;
}

}  // namespace ketradb
