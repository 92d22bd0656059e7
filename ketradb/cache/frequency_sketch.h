#pragma once
// FrequencySketch: an approximate, aging count of how often each 64-bit key was seen, kept in
// a count-min sketch of 4-bit counters (four rows, each key's estimate the minimum of its four
// counters). Estimates never undercount between two agings; after `resetAfter` increments all
// counters are halved so that old popularity fades.
//
// Thread safety: none; the owner serialises every call (the cache calls it under a shard lock).
#include <cstdint>
#include <vector>

namespace ketradb {

class FrequencySketch {
 public:
  // `counters`: counters per row, rounded up to a power of two (at least 64).
  explicit FrequencySketch(int64_t counters);

  // Counts one sighting of `keyHash`; halves every counter after `resetAfter()` increments.
  void Increment(uint64_t keyHash);
  // The estimated sightings of `keyHash` since it was last aged, 0 … 15.
  int Estimate(uint64_t keyHash) const;
  // Sets every counter to 0.
  void Clear();

  int64_t resetAfter() const { return reset_after_; }

 private:
  static constexpr int kRows = 4;
  // Index of the 64-bit word and the nibble within it of `keyHash` in row `row`.
  uint64_t slot(uint64_t keyHash, int row) const;
  void halve();

  uint64_t mask_;                // counters per row − 1
  std::vector<uint64_t> words_;  // kRows rows of (mask_ + 1) / 16 words, 16 nibbles each
  int64_t additions_ = 0;
  int64_t reset_after_;
};

// A 64-bit mix of `key` with good avalanche (so table id / block index keys spread evenly).
inline uint64_t MixKey(uint64_t key) {
  key ^= key >> 30;
  key *= 0xbf58476d1ce4e5b9ULL;
  key ^= key >> 27;
  key *= 0x94d049bb133111ebULL;
  key ^= key >> 31;
  return key;
}

}  // namespace ketradb
