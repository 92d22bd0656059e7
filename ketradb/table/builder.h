#pragma once
// Builder: writes one table from versioned keys given in ascending CompareKeys order (layout:
// FORMATS.md, "Table file").
//
// Entries are packed into blocks of about Options::BlockSize bytes; every key is prefix-compressed
// against its block's first key. A finished block gets its entry offsets, count and CRC-32C
// record, and is then compressed and/or encrypted by a pool of block workers (only when
// compression or a data key is set; 2 x CPUs workers on a queue of 4 x CPUs batches) while the
// caller goes on adding. Blocks are queued in batches of 32; when the queue is full the adding
// thread handles the oldest batch itself rather than wait. Done waits for the workers and builds
// the index (block offsets, bloom filter, counters), which is encrypted when the table has a data
// key.
//
// Memory: every block buffer, compression and encryption output comes from one arena taken from
// Options::AllocPool (first chunk min(2 x TableSize, 256 MiB)), given back by Close.
//
// Thread safety: one thread uses a builder; the workers synchronise with it internally.
// Failures inside the builder (a key longer than 65535 bytes, cipher or compression failures) are
// broken invariants and stop the process.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "ketradb/base/value_struct.h"
#include "ketradb/table/allocator.h"
#include "ketradb/table/checksum.h"
#include "ketradb/table/options.h"

namespace ketradb::table {

// The pieces of a finished table. Block views point into the builder's arena: use them before
// the builder is closed.
struct BuildData {
  std::vector<std::span<const uint8_t>> blocks;
  std::vector<uint8_t> index;  // stored form (encrypted when the table has a data key)
  std::array<uint8_t, kChecksumSize> checksum{};
  size_t Size = 0;  // 0 when the builder received no entry

  // Writes the whole table (blocks, index, indexLen, checksum, checksumLen) to dst and returns
  // the bytes written. REQUIRES: dst holds Size bytes.
  size_t Copy(uint8_t* dst) const;
};

class Builder {
 public:
  // NewTableBuilder.
  explicit Builder(Options opts);
  ~Builder();  // Close
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Adds an entry; `valueLen` is the value-log length counted in OnDiskSize (the pointer's Len
  // for a pointer value, 0 for an inline value). REQUIRES: keys ascending, not after Done.
  void Add(std::string_view key, const ValueStruct& v, uint32_t valueLen);
  // As Add, and counts the entry in StaleDataSize.
  void AddStaleKey(std::string_view key, const ValueStruct& v, uint32_t valueLen);

  bool Empty() const { return keyHashes_.empty(); }
  // True when the table's estimated size passes floor(0.95 * TableSize). Blocks that the workers
  // have not compressed yet count at their raw size.
  bool ReachedCapacity() const;

  // The whole table as one byte string (for in-memory tables). REQUIRES: called once, not after
  // Done.
  std::vector<uint8_t> Finish();
  // Finishes the table. REQUIRES: called once.
  BuildData Done();
  // Stops the workers and gives the arena back. Idempotent.
  void Close();

  const Options& opts() const { return opts_; }

 private:
  struct BBlock {
    uint8_t* data = nullptr;
    uint32_t cap = 0;
    uint32_t end = 0;
    std::string_view baseKey;  // in the arena
  };

  class Queue;

  void addInternal(std::string_view key, const ValueStruct& v, uint32_t valueLen, bool isStale);
  bool shouldFinishBlock(std::string_view key, const ValueStruct& v) const;
  void finishBlock();
  void startBlock();
  void reserve(uint32_t n);
  void append(const void* p, size_t n);
  void handleBlock(BBlock* b, void* cipher);
  void stopWorkers();
  // The adding thread's cipher for blocks it handles itself (null without a data key).
  void* ownCipher();
  std::vector<uint8_t> buildIndex(std::span<const uint8_t> filter, uint32_t* dataSize);

  Options opts_;
  std::unique_ptr<Allocator> alloc_;
  BBlock cur_;
  std::vector<uint32_t> entryOffsets_;  // of cur_
  std::atomic<uint32_t> compressedSize_{0};
  std::atomic<uint32_t> uncompressedSize_{0};
  std::atomic<uint64_t> pendingRaw_{0};  // raw bytes of finished blocks no worker has handled yet
  uint32_t lenOffsets_ = 0;
  std::vector<uint32_t> keyHashes_;
  uint64_t maxVersion_ = 0;
  uint32_t onDiskSize_ = 0;
  int64_t staleDataSize_ = 0;
  bool workersOn_ = false;
  std::unique_ptr<Queue> queue_;
  std::vector<BBlock*> pending_;  // finished blocks not yet queued (a batch in the making)
  std::vector<std::thread> workers_;
  std::shared_ptr<void> cipher_;  // a CtrCipher, made on first use by ownCipher
  std::deque<BBlock> blockList_;  // stable addresses: workers hold pointers into it
  bool closed_ = false;
};

}  // namespace ketradb::table
