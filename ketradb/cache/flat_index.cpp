#include "ketradb/cache/flat_index.h"

#include <utility>

#include "ketradb/cache/frequency_sketch.h"

namespace ketradb {

void FlatIndex::erase(uint64_t key, uint64_t hash) {
  const size_t mask = cells_.size() - 1;
  size_t i = hash & mask;
  for (;; i = (i + 1) & mask) {
    if (cells_[i].slotPlusOne == 0) return;
    if (cells_[i].key == key) break;
  }
  // Shift later members of the probe run back over the hole so lookups never stop early.
  for (size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
    if (cells_[j].slotPlusOne == 0) break;
    const size_t home = MixKey(cells_[j].key) & mask;
    // Cell j may move to the hole i when its home does not lie cyclically in (i, j].
    const bool homeBetween = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (!homeBetween) {
      cells_[i] = cells_[j];
      i = j;
    }
  }
  cells_[i] = Cell{};
  --size_;
}

void FlatIndex::grow() {
  std::vector<Cell> old(cells_.size() * 2);
  old.swap(cells_);
  for (const Cell& c : old) {
    if (c.slotPlusOne != 0) place(c.key, MixKey(c.key), c.slotPlusOne - 1);
  }
}

}  // namespace ketradb
