#pragma once
// The builder's memory: a growing arena of chunks (Allocator) and a pool that hands arenas out
// and takes them back (AllocatorPool), so that table builders reuse their buffers instead of
// going to the general heap for every block.
//
// Thread safety: Allocate and Shrink may be called from any thread (a builder and its block
// workers share one arena): allocation is one atomic add on the current chunk, and only opening a
// new chunk takes the lock. Reset requires that no other call runs. The pool is thread-safe.
//
// Memory is not zero-filled. Every allocation stays valid until Reset or destruction.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ketradb::table {

class Allocator {
 public:
  // An arena whose first chunk has `firstChunk` bytes (at least 4 KiB).
  explicit Allocator(size_t firstChunk);
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  // `n` bytes, 8-byte aligned. A request that does not fit the current chunk opens a new chunk
  // of twice the previous size (at least n).
  uint8_t* Allocate(size_t n);
  // Gives back the tail of the allocation `p` of `n` bytes beyond its first `keep` bytes when it
  // is still the newest allocation of its chunk (otherwise nothing happens).
  void Shrink(uint8_t* p, size_t n, size_t keep);
  // Forgets every allocation; keeps the first chunk and frees the others.
  void Reset();
  // Bytes of all chunks.
  size_t Capacity() const;
  size_t FirstChunkSize() const;

 private:
  struct Chunk {
    Chunk(size_t n) : mem(new uint8_t[n]), size(n) {}
    std::unique_ptr<uint8_t[]> mem;
    const size_t size;
    std::atomic<size_t> used{0};  // may pass size: the failed reservation is abandoned
  };
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Chunk>> chunks_;  // guarded by mu_; cur_ is the last
  std::atomic<Chunk*> cur_{nullptr};
};

class AllocatorPool {
 public:
  // Keeps at most `maxKept` returned arenas.
  explicit AllocatorPool(int maxKept = 8) : max_kept_(maxKept) {}

  // A kept arena whose first chunk is at least `firstChunk` bytes, or a new one.
  std::unique_ptr<Allocator> Get(size_t firstChunk);
  // Takes an arena back (Reset first); arenas past maxKept are freed.
  void Return(std::unique_ptr<Allocator> a);

 private:
  const int max_kept_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Allocator>> free_;  // guarded by mu_
};

}  // namespace ketradb::table
