/*
 * Counts key sightings in 4-bit counters packed sixteen to a word. Counting and estimating find
 * their counters through the same slot function, so they meet in the same four places. A sighting
 * that raises a counter also advances a shared total, which triggers the halving.
 */
#include "ketradb/cache/frequency_sketch.h"

#include <algorithm>
#include <bit>

namespace ketradb {

namespace {
constexpr uint64_t kSeeds[4] = {0xc3a5c85c97cb3127ULL, 0xb492b66fbe98f273ULL, 0x9ae16a3b2f90404fULL,
                                0xcbf29ce484222325ULL};
constexpr uint64_t kNibbles = 0x7777777777777777ULL;  // the low three bits of every nibble
}  // namespace

// For example, 100 counters round up to 128 per row, giving 32 words and a halving after 128
// counted sightings.
FrequencySketch::FrequencySketch(int64_t counters) {
  const uint64_t n = std::bit_ceil(static_cast<uint64_t>(std::max<int64_t>(counters, 64)));
  mask_ = n - 1;
  num_words_ = kRows * (n / 16);
  words_ = std::make_unique<std::atomic<uint64_t>[]>(num_words_);
  for (size_t i = 0; i < num_words_; ++i) words_[i].store(0, std::memory_order_relaxed);
  reset_after_ = static_cast<int64_t>(n);
}

uint64_t FrequencySketch::slot(uint64_t keyHash, int row) const {
  uint64_t h = (keyHash + kSeeds[row]) * kSeeds[(row + 1) % kRows];
  h ^= h >> 32;
  // With 64 counters per row, row 2 and masked hash 5 give 133: word 8, nibble 5.
  return static_cast<uint64_t>(row) * (mask_ + 1) + (h & mask_);
}

void FrequencySketch::Increment(uint64_t keyHash) {
  bool added = false;
  for (int r = 0; r < kRows; ++r) {
    const uint64_t s = slot(keyHash, r);
    std::atomic<uint64_t>& w = words_[s / 16];
    const int shift = static_cast<int>(s % 16) * 4;
    uint64_t cur = w.load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so saturation is checked again and no carry spills into the
    // next nibble.
    while (((cur >> shift) & 0xf) != 0xf) {
      if (w.compare_exchange_weak(cur, cur + (uint64_t{1} << shift), std::memory_order_relaxed)) {
        added = true;
        break;
      }
    }
  }
  // Equality picks a single thread to halve, the one whose addition reaches the limit.
  if (added && additions_.fetch_add(1, std::memory_order_relaxed) + 1 == reset_after_) {
    halve();
    additions_.fetch_sub(reset_after_ / 2, std::memory_order_relaxed);
  }
}

int FrequencySketch::Estimate(uint64_t keyHash) const {
  int best = 15;
  for (int r = 0; r < kRows; ++r) {
    const uint64_t s = slot(keyHash, r);
    const int shift = static_cast<int>(s % 16) * 4;
    best = std::min(
        best, static_cast<int>((words_[s / 16].load(std::memory_order_relaxed) >> shift) & 0xf));
  }
  return best;
}

void FrequencySketch::halve() {
  for (size_t i = 0; i < num_words_; ++i) {
    uint64_t cur = words_[i].load(std::memory_order_relaxed);
    // The mask drops the bit shifted in from the nibble above: 0x53 becomes 0x21.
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
