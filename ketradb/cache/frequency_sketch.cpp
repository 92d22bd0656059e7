#include "ketradb/cache/frequency_sketch.h"

#include <algorithm>
#include <bit>

namespace ketradb {

namespace {
constexpr uint64_t kNibbles = 0x7777777777777777ULL;  // the low three bits of every nibble
constexpr size_t kBlockWords = 8;                     // one 64-byte cache line
}  // namespace

FrequencySketch::FrequencySketch(int64_t counters) {
  const uint64_t n = std::bit_ceil(static_cast<uint64_t>(std::max<int64_t>(counters, 64)));
  num_words_ = kRows * (n / 16);
  words_ = std::make_unique<std::atomic<uint64_t>[]>(num_words_);
  for (size_t i = 0; i < num_words_; ++i) words_[i].store(0, std::memory_order_relaxed);
  reset_after_ = static_cast<int64_t>(n);
}

// The four counters of a key lie in one cache-line block chosen by the hash, each in its own
// pair of words (row r uses word 2r or 2r + 1 of the block) at a nibble chosen by the hash.
FrequencySketch::Positions FrequencySketch::positions(uint64_t keyHash) const {
  uint64_t s = keyHash * 0x9e3779b97f4a7c15ULL;
  s ^= s >> 29;
  const size_t blocks = num_words_ / kBlockWords;
  const size_t base = (s & (blocks - 1)) * kBlockWords;
  const uint64_t bits = s >> 32;
  Positions p;
  for (int r = 0; r < kRows; ++r) {
    p.word[r] = base + 2 * r + ((bits >> r) & 1);
    p.shift[r] = static_cast<int>((bits >> (4 + 4 * r)) & 0xf) * 4;
  }
  return p;
}

void FrequencySketch::Increment(uint64_t keyHash) {
  const Positions p = positions(keyHash);
  bool added = false;
  for (int r = 0; r < kRows; ++r) {
    std::atomic<uint64_t>& w = words_[p.word[r]];
    const int shift = p.shift[r];
    uint64_t cur = w.load(std::memory_order_relaxed);
    while (((cur >> shift) & 0xf) != 0xf) {
      if (w.compare_exchange_weak(cur, cur + (uint64_t{1} << shift), std::memory_order_relaxed)) {
        added = true;
        break;
      }
    }
  }
  if (added && additions_.fetch_add(1, std::memory_order_relaxed) + 1 == reset_after_) {
    halve();
    additions_.fetch_sub(reset_after_ / 2, std::memory_order_relaxed);
  }
}

int FrequencySketch::Estimate(uint64_t keyHash) const {
  const Positions p = positions(keyHash);
  int best = 15;
  for (int r = 0; r < kRows; ++r) {
    const uint64_t w = words_[p.word[r]].load(std::memory_order_relaxed);
    best = std::min(best, static_cast<int>((w >> p.shift[r]) & 0xf));
  }
  return best;
}

void FrequencySketch::halve() {
  for (size_t i = 0; i < num_words_; ++i) {
    uint64_t cur = words_[i].load(std::memory_order_relaxed);
    while (cur != 0 && !words_[i].compare_exchange_weak(cur, (cur >> 1) & kNibbles,
                                                        std::memory_order_relaxed)) {
    }
  }
}

void FrequencySketch::Clear() {
  for (size_t i = 0; i < num_words_; ++i) words_[i].store(0, std::memory_order_relaxed);
  additions_.store(0, std::memory_order_relaxed);
}

}  // namespace ketradb
