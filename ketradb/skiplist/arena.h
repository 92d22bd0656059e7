#pragma once
// Arena: the fixed-size byte buffer that holds every node, key and value of one skiplist.
//
// Thread safety: allocation is one atomic fetch-and-add on the next free offset, so any number of
// threads may allocate at once; `size()` may be read from any thread. The bytes of an allocation
// belong to the thread that allocated them until that thread publishes the allocation (the
// skiplist does so through release stores of node links and value words).
//
// Invariants:
//   - The buffer never grows and nothing in it is ever freed or reused; it is released as a whole
//     when the arena is destroyed.
//   - Offset 0 is never handed out: `n` starts at 1, so 0 serves as the null offset.
//   - 1 <= size() and every allocation handed out lies inside [1, capacity()).
//   - An allocation that would pass the capacity stops the process with
//     "Arena too small, toWrite:%d newTotal:%d limit:%d"; the memtable sizing prevents it.
#include <atomic>
#include <cstdint>
#include <string_view>

#include "ketradb/base/value_struct.h"

namespace ketradb {

// Hot atomics written by one thread and read by others each get a line of their own.
inline constexpr size_t kCacheLineSize = 64;

// The largest arena capacity: offsets (and the next free offset) are 32-bit.
inline constexpr int64_t kMaxArenaSize = UINT32_MAX;

class Arena {
 public:
  // An arena of `capacity` bytes with size() == 1. The bytes are not necessarily zeroed. Large
  // arenas are mapped from the kernel (huge pages where available); failure to get the memory
  // stops the process, like any failed allocation.
  explicit Arena(uint32_t capacity);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // The next free offset: 1 plus every byte reserved so far.
  uint32_t size() const { return n_.load(std::memory_order_relaxed); }
  uint32_t capacity() const { return capacity_; }

  // Reserves room for a node with `height` tower slots (16 + 4·height bytes plus 7 bytes of
  // alignment slack) and returns the node's offset, a multiple of 8. The bytes are uninitialised.
  // REQUIRES: 1 <= height <= kMaxHeight (see node.h).
  uint32_t putNode(int height);

  // Copies `key` into the arena and returns its offset (for an empty key: the current size(),
  // which is never read). REQUIRES: key.size() < 65536.
  uint32_t putKey(std::string_view key);

  // Writes `v`'s encoding (v.EncodedSize() bytes) into the arena and returns its offset.
  uint32_t putVal(const ValueStruct& v);

  // The `size` key bytes at `offset`, as a view into the arena (no copy).
  // REQUIRES: [offset, offset + size) was returned by putKey.
  std::string_view getKey(uint32_t offset, uint16_t size) const;

  // The record encoded at `offset`; its `Value` is a view into the arena, `Version` is 0.
  // REQUIRES: [offset, offset + size) was written by putVal.
  ValueStruct getVal(uint32_t offset, uint32_t size) const;

  // The address of arena byte `offset`. REQUIRES: offset < capacity().
  uint8_t* at(uint32_t offset) const { return buf_ + offset; }

 private:
  // Reserves `size` bytes and returns the offset of the first; stops the process when the new
  // total would pass the capacity.
  uint32_t allocate(uint32_t size);

  // The writer bumps n_ on every allocation while readers read buf_ on every step: keep them on
  // different cache lines.
  uint8_t* const buf_;  // owned; capacity_ bytes
  const uint32_t capacity_;
  alignas(kCacheLineSize) std::atomic<uint32_t> n_{1};
};

}  // namespace ketradb
