#pragma once
// The key hash and the bloom filter stored in every table index (layout: FORMATS.md, "Table
// file", bloom filter).
//
// A filter is nBytes bit-array bytes followed by one byte k, the number of probes. Each key adds
// k bits derived from its 32-bit Hash by double hashing (delta = Hash rotated right by 17 bits).
//
// Thread safety: pure functions.
//
// Filters are read from table files: MayContain accepts any bytes and never reads outside them.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ketradb {

// The 32-bit hash of a user key (seed 0xBC9F1D34, multiplier 0xC6A4A793). Hash("") = 0xBC9F1D34.
uint32_t Hash(std::span<const uint8_t> b);
inline uint32_t Hash(std::string_view s) {
  return Hash(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Bits per key for `numEntries` keys at false-positive rate `fp` (7 for fp = 0.01). A count below
// 1 is taken as 1 (the result does not depend on it otherwise); the result is at most 1000.
int BloomBitsPerKey(int numEntries, double fp);

// Appends the filter of `hashes` at `bitsPerKey` (negative counts as 0) to `out`: at least 64
// bits, k = floor(bitsPerKey * 0.69) clamped to 1..30.
void AppendFilter(std::vector<uint8_t>& out, std::span<const uint32_t> hashes, int bitsPerKey);

// False when the filter rules the hash out. A filter shorter than 2 bytes holds nothing; a probe
// count above 30 holds everything.
bool MayContain(std::span<const uint8_t> filter, uint32_t h);
// Starts loading the bytes the first `n` probes of MayContain(filter, h) read, so that probes of
// several filters wait for memory together rather than one after another. Reads nothing.
void PrefetchProbes(std::span<const uint8_t> filter, uint32_t h, int n);

}  // namespace ketradb
