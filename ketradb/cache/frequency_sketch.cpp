#include "ketradb/cache/frequency_sketch.h"

#include <algorithm>
#include <bit>

namespace ketradb {

namespace {
constexpr uint64_t kSeeds[4] = {0xc3a5c85c97cb3127ULL, 0xb492b66fbe98f273ULL, 0x9ae16a3b2f90404fULL,
                                0xcbf29ce484222325ULL};
constexpr uint64_t kNibbles = 0x7777777777777777ULL;  // the low three bits of every nibble
}  // namespace

FrequencySketch::FrequencySketch(int64_t counters) {
  const uint64_t n = std::bit_ceil(static_cast<uint64_t>(std::max<int64_t>(counters, 64)));
  mask_ = n - 1;
  words_.assign(kRows * (n / 16), 0);
  reset_after_ = static_cast<int64_t>(n);
}

uint64_t FrequencySketch::slot(uint64_t keyHash, int row) const {
  uint64_t h = (keyHash + kSeeds[row]) * kSeeds[(row + 1) % kRows];
  h ^= h >> 32;
  const uint64_t counter = h & mask_;
  const uint64_t rowWords = (mask_ + 1) / 16;
  return (static_cast<uint64_t>(row) * rowWords + counter / 16) * 16 + counter % 16;
}

void FrequencySketch::Increment(uint64_t keyHash) {
  bool added = false;
  for (int r = 0; r < kRows; ++r) {
    const uint64_t s = slot(keyHash, r);
    uint64_t& w = words_[s / 16];
    const int shift = static_cast<int>(s % 16) * 4;
    if (((w >> shift) & 0xf) != 0xf) {
      w += uint64_t{1} << shift;
      added = true;
    }
  }
  if (added && ++additions_ >= reset_after_) halve();
}

int FrequencySketch::Estimate(uint64_t keyHash) const {
  int best = 15;
  for (int r = 0; r < kRows; ++r) {
    const uint64_t s = slot(keyHash, r);
    const int shift = static_cast<int>(s % 16) * 4;
    best = std::min(best, static_cast<int>((words_[s / 16] >> shift) & 0xf));
  }
  return best;
}

void FrequencySketch::halve() {
  for (uint64_t& w : words_) w = (w >> 1) & kNibbles;
  additions_ /= 2;
}

void FrequencySketch::Clear() {
  std::fill(words_.begin(), words_.end(), 0);
  additions_ = 0;
}

}  // namespace ketradb
