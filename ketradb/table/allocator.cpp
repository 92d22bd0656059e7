/*
 * Hands out memory by bumping a counter: a request adds its rounded size to the current chunk's
 * count and gets the bytes at the old count. If that overruns the chunk, the thread takes the
 * lock, opens a larger chunk unless another thread already has, and tries again. Shrink and Reset
 * move the count back. The pool resets an arena on return and lends it to a later caller whose
 * first-chunk size it meets.
 */
#include "ketradb/table/allocator.h"

#include <algorithm>

namespace ketradb::table {

Allocator::Allocator(size_t firstChunk) {
  chunks_.push_back(std::make_unique<Chunk>(std::max<size_t>(firstChunk, 4096)));
  cur_.store(chunks_.back().get(), std::memory_order_release);
}

uint8_t* Allocator::Allocate(size_t n) {
  const size_t n8 = (n + 7) & ~size_t{7};
  for (;;) {
    Chunk* c = cur_.load(std::memory_order_acquire);
    const size_t off = c->used.fetch_add(n8, std::memory_order_relaxed);
    // Testing off first keeps size - off from wrapping, since failed reservations can push the
    // count past size. With 4016 of 4096 bytes used, a request for 104 fails because 80 remain.
    if (off <= c->size && n8 <= c->size - off) return c->mem.get() + off;
    std::lock_guard lock(mu_);
    if (cur_.load(std::memory_order_relaxed) == c) {
      chunks_.push_back(std::make_unique<Chunk>(std::max(c->size * 2, n8)));
      cur_.store(chunks_.back().get(), std::memory_order_release);
    }
  }
}

void Allocator::Shrink(uint8_t* p, size_t n, size_t keep) {
  Chunk* c = cur_.load(std::memory_order_acquire);
  if (p < c->mem.get() || p >= c->mem.get() + c->size || keep > n) return;
  const size_t off = size_t(p - c->mem.get());
  // The count equals this end only while p is the newest allocation; a later reservation, even a
  // failed one, makes the exchange fail.
  size_t expected = off + ((n + 7) & ~size_t{7});
  c->used.compare_exchange_strong(expected, off + ((keep + 7) & ~size_t{7}),
                                  std::memory_order_relaxed);
}

void Allocator::Reset() {
  std::lock_guard lock(mu_);
  chunks_.resize(1);
  chunks_[0]->used.store(0, std::memory_order_relaxed);
  cur_.store(chunks_[0].get(), std::memory_order_release);
}

size_t Allocator::Capacity() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& c : chunks_) n += c->size;
  return n;
}

size_t Allocator::FirstChunkSize() const {
  std::lock_guard lock(mu_);
  return chunks_.front()->size;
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
