#pragma once
// TableIndex: a checked, parsed copy of a table's index FlatBuffer (schema ketradb/fb/
// table_index.fbs): the block offsets with their first keys, the bloom filter and the counters.
//
// Parse copies the plaintext index into an aligned buffer of its own and runs the FlatBuffers
// verifier over it before reading anything, so that any bytes are safe to parse: a malformed
// index is an error. Block ranges are not checked against the file here (the reader checks them
// when it fetches a block).
//
// Thread safety: immutable after Parse; share it freely (the index cache holds it by
// shared_ptr).
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ketradb::table {

struct BlockHandle {
  uint32_t Offset = 0;
  uint32_t Len = 0;
  std::string_view Key;  // the block's first key, in the index buffer
};

class TableIndex {
 public:
  // "invalid table index" when the bytes are not a TableIndex FlatBuffer.
  static core::Result<std::shared_ptr<const TableIndex>> Parse(std::span<const uint8_t> plain);

  size_t NumBlocks() const { return blocks_.size(); }
  const BlockHandle& Block(size_t i) const { return blocks_[i]; }
  const std::vector<BlockHandle>& Blocks() const { return blocks_; }
  std::span<const uint8_t> BloomFilter() const { return bloom_; }
  uint64_t MaxVersion() const { return maxVersion_; }
  uint32_t KeyCount() const { return keyCount_; }
  uint32_t UncompressedSize() const { return uncompressedSize_; }
  uint32_t OnDiskSize() const { return onDiskSize_; }
  uint32_t StaleDataSize() const { return staleDataSize_; }
  // Bytes held (for cache costs).
  size_t Size() const { return size_ + blocks_.size() * sizeof(BlockHandle); }

 private:
  std::unique_ptr<uint64_t[]> buf_;  // 8-byte aligned copy of the FlatBuffer
  size_t size_ = 0;
  std::vector<BlockHandle> blocks_;
  std::span<const uint8_t> bloom_;
  uint64_t maxVersion_ = 0;
  uint32_t keyCount_ = 0, uncompressedSize_ = 0, onDiskSize_ = 0, staleDataSize_ = 0;
};

}  // namespace ketradb::table
