#pragma once
// The layout of one skiplist node inside the arena, and a view that reads and writes its fields.
// Internal to the skiplist: users go through Skiplist and its iterators.
//
// A node starts at an arena offset that is a multiple of 8 and holds, in this order:
//
//   offset  field      type              meaning
//   0       value      atomic u64        low 32 bits: arena offset of the encoded ValueStruct;
//                                        high 32 bits: its encoded size
//   8       keyOffset  u32               arena offset of the key bytes
//   12      keySize    u16               key length
//   14      height     u16               number of levels of this node, 1..kMaxHeight
//   16      tower      height x atomic   arena offset of the next node at each level; 0 = none
//                      u32
//
// A full node (height kMaxHeight) is kMaxNodeSize = 96 bytes; a node of height h owns only the
// first h tower slots, so slots at or above `height` must never be touched.
//
// Thread safety: `value` and `tower` are accessed atomically (acquire loads, release stores and
// compare-and-swap), so a reader that reaches a node through a tower link sees every field the
// writer stored before publishing that link. keyOffset, keySize and height are written once,
// before the node is published, and only read afterwards.
#include <atomic>
#include <cstdint>
#include <cstring>

namespace ketradb {

inline constexpr int kMaxHeight = 20;
inline constexpr uint32_t kNodeFixedSize = 16;
inline constexpr uint32_t kMaxNodeSize = kNodeFixedSize + 4 * kMaxHeight;
static_assert(kMaxNodeSize == 96);

// The packed value word: (encoded size << 32) | offset.
inline uint64_t EncodeValueWord(uint32_t offset, uint32_t size) {
  return uint64_t{size} << 32 | offset;
}
inline uint32_t ValueWordOffset(uint64_t word) { return uint32_t(word); }
inline uint32_t ValueWordSize(uint64_t word) { return uint32_t(word >> 32); }

// A view of the node whose first byte is at `p`. Cheap to copy; does not own anything.
class NodeRef {
 public:
  explicit NodeRef(uint8_t* p) : p_(p) {}

  // Writes the fields fixed at creation, the value word and an empty tower of `height` slots.
  // REQUIRES: the node is not yet reachable by any other thread.
  void Init(uint32_t keyOffset, uint16_t keySize, uint16_t height, uint64_t valueWord) {
    std::memcpy(p_ + 8, &keyOffset, 4);
    std::memcpy(p_ + 12, &keySize, 2);
    std::memcpy(p_ + 14, &height, 2);
    valueRef().store(valueWord, std::memory_order_relaxed);
    for (int i = 0; i < height; ++i) towerRef(i).store(0, std::memory_order_relaxed);
  }

  uint32_t keyOffset() const { return load<uint32_t>(8); }
  uint16_t keySize() const { return load<uint16_t>(12); }
  uint16_t height() const { return load<uint16_t>(14); }

  uint64_t value() const { return valueRef().load(std::memory_order_acquire); }
  // REQUIRES: the value bytes the word refers to are fully written.
  void setValue(uint64_t word) { valueRef().store(word, std::memory_order_release); }

  // The successor at `level` (0 = none). REQUIRES: level < height().
  uint32_t next(int level) const { return towerRef(level).load(std::memory_order_acquire); }
  // Sets the successor of a node that is not yet published. REQUIRES: level < height().
  void setNextUnpublished(int level, uint32_t offset) {
    towerRef(level).store(offset, std::memory_order_relaxed);
  }
  // Links `desired` after this node at `level` if the successor is still `expected`; the release
  // publishes everything the caller wrote into `desired` before. REQUIRES: level < height().
  bool casNext(int level, uint32_t expected, uint32_t desired) {
    return towerRef(level).compare_exchange_strong(expected, desired, std::memory_order_release,
                                                   std::memory_order_relaxed);
  }

 private:
  template <class T>
  T load(uint32_t at) const {
    T v;
    std::memcpy(&v, p_ + at, sizeof v);
    return v;
  }
  std::atomic_ref<uint64_t> valueRef() const {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p_));
  }
  std::atomic_ref<uint32_t> towerRef(int level) const {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p_ + kNodeFixedSize + 4 * level));
  }

  uint8_t* p_;
};

}  // namespace ketradb
