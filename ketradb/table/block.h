#pragma once
// Block: one decoded table block (the raw form: entries, entry offsets u32le, entry count u32be,
// checksum record, checksum length u32be).
//
// The bytes are either the block's own buffer (after decryption or decompression) or a view into
// the table's mapping (a plain table): a Block is only used while its table is referenced, and a
// table removes its blocks from the block cache when its last reference goes.
//
// Blocks are shared by `std::shared_ptr<const Block>`: the cache holds one handle, every reader
// another. A handle copied out of the cache keeps the block alive however the cache evicts it
// meanwhile, so a lookup cannot race with an eviction into freed memory. The cache's exit
// callback (BlockEvictHandler) only drops the cache's handle.
//
// Thread safety: immutable after ParseBlock.
#include <cstdint>
#include <memory>
#include <span>

#include "core/error.h"
#include "ketradb/base/bytes.h"
#include "ketradb/base/compression.h"

namespace ketradb::table {

struct Block {
  uint64_t offset = 0;            // the stored block's offset in the file
  OwnedBytes owned;               // the decoded bytes when the block was decrypted or decompressed
  std::span<const uint8_t> data;  // entries, entry offsets and count (before the checksum)
  std::span<const uint8_t> checksum;  // the checksum record
  uint32_t entriesIndexStart = 0;     // where the entry offsets begin
  uint32_t numEntries = 0;

  // Entry offset i, read in place. REQUIRES: i < numEntries.
  uint32_t EntryOffset(uint32_t i) const {
    return LoadLE32(data.data() + entriesIndexStart + 4 * size_t(i));
  }
  // The cost charged in the block cache.
  int64_t Cost() const {
    return int64_t(data.size() + checksum.size() + 4 * size_t(numEntries) + 24);
  }
  // Checks the checksum record against data: "unable to unmarshal checksum for block" (wrapping
  // "buffer too small for unmarshaling"), or the checksum mismatch error.
  core::Error Verify() const;
};

// "invalid checksum length. Either the data is corrupted or the table options are incorrectly
// set".
inline const core::Error ErrInvalidChecksumLength = core::Error::New(
    "invalid checksum length. Either the data is corrupted or the table options are incorrectly "
    "set");

// Parses the trailer of the raw block `raw` (which must stay valid as long as the block: it is
// either `owned`'s bytes or a view into the mapping). Fails with ErrInvalidChecksumLength when
// the trailer does not fit.
core::Result<std::shared_ptr<Block>> ParseBlock(std::span<const uint8_t> raw, OwnedBytes owned,
                                                uint64_t offset);

}  // namespace ketradb::table
