#include "ketradb/table/allocator.h"

#include <algorithm>

namespace ketradb::table {

Allocator::Allocator(size_t firstChunk) {
  firstChunk = std::max<size_t>(firstChunk, 4096);
  chunks_.push_back(Chunk{std::unique_ptr<uint8_t[]>(new uint8_t[firstChunk]), firstChunk});
}

uint8_t* Allocator::Allocate(size_t n) {
  std::lock_guard lock(mu_);
  const size_t aligned = (used_ + 7) & ~size_t{7};
  if (aligned + n > chunks_.back().size) {
    const size_t next = std::max(chunks_.back().size * 2, n);
    chunks_.push_back(Chunk{std::unique_ptr<uint8_t[]>(new uint8_t[next]), next});
    used_ = n;
    return chunks_.back().mem.get();
  }
  used_ = aligned + n;
  return chunks_.back().mem.get() + aligned;
}

void Allocator::Reset() {
  std::lock_guard lock(mu_);
  chunks_.resize(1);
  used_ = 0;
}

size_t Allocator::Capacity() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& c : chunks_) n += c.size;
  return n;
}

size_t Allocator::FirstChunkSize() const {
  std::lock_guard lock(mu_);
  return chunks_.front().size;
}

std::unique_ptr<Allocator> AllocatorPool::Get(size_t firstChunk) {
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < free_.size(); ++i) {
      if (free_[i]->FirstChunkSize() >= firstChunk) {
        auto a = std::move(free_[i]);
        free_.erase(free_.begin() + ptrdiff_t(i));
        return a;
      }
    }
  }
  return std::make_unique<Allocator>(firstChunk);
}

void AllocatorPool::Return(std::unique_ptr<Allocator> a) {
  if (!a) return;
  a->Reset();
  std::lock_guard lock(mu_);
  if (int(free_.size()) < max_kept_) free_.push_back(std::move(a));
}

}  // namespace ketradb::table
