#include "ketradb/skiplist/arena.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/error.h"
#include "ketradb/base/errors.h"
#include "ketradb/skiplist/node.h"

namespace ketradb {

namespace {
// Bytes kept in front of a node so that its start can be rounded up to a multiple of 8.
constexpr uint32_t kNodeAlign = 7;
// Buffers at least this large are mapped directly and backed by huge pages where the kernel
// allows: searches touch nodes all over the buffer, and with 4 KiB pages nearly every step is a
// TLB miss (costly under virtualisation).
constexpr uint32_t kMapThreshold = 4u << 20;

uint8_t* NewBuffer(uint32_t capacity) {
  if (capacity < kMapThreshold) return new uint8_t[capacity];
  void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    core::Fatal("Arena: cannot map " + std::to_string(capacity) +
                " bytes: " + std::strerror(errno));
  }
  (void)::madvise(p, capacity, MADV_HUGEPAGE);  // advisory: fine to be refused
  return static_cast<uint8_t*>(p);
}
}  // namespace

Arena::Arena(uint32_t capacity) : buf_(NewBuffer(capacity)), capacity_(capacity) {
  // Nodes start at offsets that are multiples of 8; their 64-bit value word needs the buffer
  // itself to be 8-aligned (operator new[] gives at least 16, mmap a page).
  AssertTrue(reinterpret_cast<uintptr_t>(buf_) % 8 == 0);
}

Arena::~Arena() {
  if (capacity_ < kMapThreshold) {
    delete[] buf_;
  } else {
    ::munmap(buf_, capacity_);
  }
}

uint32_t Arena::allocate(uint32_t size) {
  const uint32_t offset = n_.fetch_add(size, std::memory_order_relaxed);
  // Computed in 64 bits so that a request near 4 GiB cannot wrap around and pass the check.
  const uint64_t newTotal = uint64_t{offset} + size;
  if (newTotal > capacity_) [[unlikely]] {
    core::Fatal("Arena too small, toWrite:" + std::to_string(size) +
                " newTotal:" + std::to_string(newTotal) + " limit:" + std::to_string(capacity_));
  }
  return offset;
}

uint32_t Arena::putNode(int height) {
  AssertTrue(height >= 1 && height <= kMaxHeight);
  const uint32_t size = kNodeFixedSize + 4 * uint32_t(height) + kNodeAlign;
  const uint32_t offset = allocate(size);
  return (offset + kNodeAlign) & ~kNodeAlign;
}

uint32_t Arena::putKey(std::string_view key) {
  AssertTrue(key.size() < 65536);
  const uint32_t offset = allocate(uint32_t(key.size()));
  if (!key.empty()) std::memcpy(at(offset), key.data(), key.size());
  return offset;
}

uint32_t Arena::putVal(const ValueStruct& v) {
  const uint32_t size = v.EncodedSize();
  const uint32_t offset = allocate(size);
  const uint32_t written = v.Encode(at(offset));
  AssertTrue(written == size);
  return offset;
}

std::string_view Arena::getKey(uint32_t offset, uint16_t size) const {
  return {reinterpret_cast<const char*>(at(offset)), size};
}

ValueStruct Arena::getVal(uint32_t offset, uint32_t size) const {
  ValueStruct v{};
  // The arena holds only encodings written by putVal, so a failed decode is a broken invariant.
  AssertTrue(v.Decode(std::span<const uint8_t>(at(offset), size)));
  return v;
}

}  // namespace ketradb
