#pragma once
// FlatIndex: an open-addressing hash map from 64-bit keys to 32-bit slot numbers (linear
// probing, at most half full, deletion by backward shift so no tombstones pile up). One probe
// usually touches one cache line, where a node-based map touches two or more.
//
// Thread safety: none of its own. Const members may run concurrently with each other; every
// other member requires exclusive access (the cache calls them under its shard lock).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ketradb {

class FlatIndex {
 public:
  FlatIndex() : cells_(16) {}

  // The slot of `key` (whose MixKey is `hash`), or -1.
  int64_t find(uint64_t key, uint64_t hash) const {
    const size_t mask = cells_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Cell& c = cells_[i];
      if (c.slotPlusOne == 0) return -1;
      if (c.key == key) return static_cast<int64_t>(c.slotPlusOne) - 1;
    }
  }

  // Maps `key` to `slot`. REQUIRES: `key` is not present.
  void insert(uint64_t key, uint64_t hash, uint32_t slot) {
    if ((size_ + 1) * 2 > cells_.size()) grow();
    place(key, hash, slot);
    ++size_;
  }

  // Removes `key` if present.
  void erase(uint64_t key, uint64_t hash);

  void clear() {
    cells_.assign(16, Cell{});
    size_ = 0;
  }
  size_t size() const { return size_; }

 private:
  struct Cell {
    uint64_t key = 0;
    uint32_t slotPlusOne = 0;  // 0: empty
  };

  void place(uint64_t key, uint64_t hash, uint32_t slot) {
    const size_t mask = cells_.size() - 1;
    size_t i = hash & mask;
    while (cells_[i].slotPlusOne != 0) i = (i + 1) & mask;
    cells_[i] = Cell{key, slot + 1};
  }
  void grow();

  std::vector<Cell> cells_;  // size a power of two
  size_t size_ = 0;
};

}  // namespace ketradb
