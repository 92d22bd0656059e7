/*
 * Hashes keys to 32 bits, and builds and probes bloom filters over those hashes. AppendFilter
 * stores the probe count in the last byte, and MayContain reads it back and walks the same bit
 * positions. The rotation, step and modulus are repeated in AppendFilter, MayContain and
 * PrefetchProbes and must stay identical, or present keys would be reported absent.
 */
#include "ketradb/base/bloom.h"

#include <cmath>

namespace ketradb {

uint32_t Hash(std::span<const uint8_t> b) {
  constexpr uint32_t kSeed = 0xBC9F1D34u;
  constexpr uint32_t kM = 0xC6A4A793u;
  uint32_t h = kSeed ^ (uint32_t(b.size()) * kM);
  size_t i = 0;
  for (; i + 4 <= b.size(); i += 4) {
    h += uint32_t{b[i]} | uint32_t{b[i + 1]} << 8 | uint32_t{b[i + 2]} << 16 |
         uint32_t{b[i + 3]} << 24;
    h *= kM;
    h ^= h >> 16;
  }
  // One to three bytes remain. The cases fall through so that they are all added before a single
  // final mix.
  switch (b.size() - i) {
    case 3:
      h += uint32_t{b[i + 2]} << 16;
      [[fallthrough]];
    case 2:
      h += uint32_t{b[i + 1]} << 8;
      [[fallthrough]];
    case 1:
      h += uint32_t{b[i]};
      h *= kM;
      h ^= h >> 24;
      break;
    default:
      break;
  }
  return h;
}

int BloomBitsPerKey(int numEntries, double fp) {
  constexpr double kLn2 = 0.69314718056;
  const double n = numEntries < 1 ? 1.0 : double(numEntries);
  const double size = -1 * n * std::log(fp) / (kLn2 * kLn2);
  // For 100 entries at 0.01, size is about 958.5 bits and locs is ceil(6.64) = 7.
  const double locs = std::ceil(kLn2 * size / n);
  if (!(locs > 0)) return 0;  // also NaN (fp <= 0 or not a number)
  return locs > 1000 ? 1000 : int(locs);
}

void AppendFilter(std::vector<uint8_t>& out, std::span<const uint32_t> hashes, int bitsPerKey) {
  if (bitsPerKey < 0) bitsPerKey = 0;
  uint32_t k = uint32_t(double(bitsPerKey) * 0.69);
  if (k < 1) k = 1;
  if (k > 30) k = 30;
  uint64_t nBits = uint64_t(hashes.size()) * uint64_t(bitsPerKey);
  if (nBits < 64) nBits = 64;
  // Bit positions are 32-bit: keep the filter within 2^32 bits.
  constexpr uint64_t kMaxBits = (uint64_t{1} << 32) - 8;
  if (nBits > kMaxBits) nBits = kMaxBits;
  const uint64_t nBytes = (nBits + 7) / 8;
  // MayContain derives the bit count from the byte length, so the modulus here must be the rounded
  // one: 700 bits become 88 bytes, hence 704.
  nBits = nBytes * 8;
  const size_t start = out.size();
  out.resize(start + nBytes + 1, 0);
  uint8_t* filter = out.data() + start;
  for (uint32_t h : hashes) {
    const uint32_t delta = h >> 17 | h << 15;
    for (uint32_t j = 0; j < k; ++j) {
      const uint64_t bit = h % nBits;
      filter[bit / 8] |= uint8_t(1u << (bit % 8));
      h += delta;
    }
  }
  filter[nBytes] = uint8_t(k);
}

bool MayContain(std::span<const uint8_t> filter, uint32_t h) {
  if (filter.size() < 2) return false;
  const uint8_t k = filter.back();
  // AppendFilter never stores more than 30. Answering true costs at most a needless lookup, while
  // false could hide a key.
  if (k > 30) return true;
  const uint64_t nBits = uint64_t(filter.size() - 1) * 8;
  const uint32_t delta = h >> 17 | h << 15;
  for (uint8_t j = 0; j < k; ++j) {
    const uint64_t bit = h % nBits;
    if ((filter[bit / 8] & (1u << (bit % 8))) == 0) return false;
    h += delta;
  }
  return true;
}

void PrefetchProbes(std::span<const uint8_t> filter, uint32_t h, int n) {
  if (filter.size() < 2) return;
  const uint64_t nBits = uint64_t(filter.size() - 1) * 8;
  const uint32_t delta = h >> 17 | h << 15;
  // The caller supplies `n` because reading the count from the filter's last byte could itself
  // wait for memory.
  for (int j = 0; j < n; ++j) {
    __builtin_prefetch(filter.data() + (h % nBits) / 8);
    h += delta;
  }
}

}  // namespace ketradb
