#pragma once
// FrequencySketch: an approximate, aging count of how often each 64-bit key was seen, kept in
// a count-min sketch of 4-bit counters (four rows, each key's estimate the minimum of its four
// counters). After `resetAfter()` increments every counter is halved so that old popularity fades.
// A saturated counter (15) is not written again, so sightings of the hottest keys only read.
//
// Thread safety: Increment and Estimate may run on any number of threads at once (counters are
// updated by compare-and-swap; an increment racing a halving may be lost, which only makes the
// estimate approximate). Clear requires that no other call runs.
#include <atomic>
#include <cstdint>
#include <memory>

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
  // Index of the counter of `keyHash` in row `row` (word = index / 16, nibble = index % 16).
  uint64_t slot(uint64_t keyHash, int row) const;
  void halve();

  uint64_t mask_;  // counters per row − 1
  size_t num_words_;
  std::unique_ptr<std::atomic<uint64_t>[]> words_;  // kRows rows of 16-nibble words
  std::atomic<int64_t> additions_{0};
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
