#pragma once
// BlockIterator: positions inside one decoded block.
//
// Keys are rebuilt in a reused buffer: entry i's key is the block's first key up to the entry's
// `overlap`, followed by its `diff` suffix bytes; only the part of the shared prefix the buffer
// does not already hold is copied. A key view is valid until the iterator moves.
//
// The block comes from a file: every entry offset, header and length is checked before use. A
// damaged entry stops the iterator with a diagnostic error ("==== Recovered====\n" followed by
// the table id, block id, entry index, data length, start and end offsets and the entry
// offsets); moving past either end gives ErrEOF.
//
// Thread safety: one thread at a time. The iterator holds a handle on its block.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "ketradb/base/errors.h"
#include "ketradb/table/block.h"

namespace ketradb::table {

class BlockIterator {
 public:
  // Releases the previous block and holds `b`; the position is undefined until a seek.
  void SetBlock(std::shared_ptr<const Block> b, uint64_t tableID, uint64_t blockID);
  // Drops the block.
  void Reset();
  bool HasBlock() const { return block_ != nullptr; }
  const std::shared_ptr<const Block>& block() const { return block_; }

  // Moves to entry i; outside [0, count) gives ErrEOF.
  void SetIdx(int64_t i);
  // The first entry whose key is >= key (CompareKeys); ErrEOF when there is none.
  void Seek(std::string_view key);
  void SeekToFirst() { SetIdx(0); }
  void SeekToLast() { SetIdx(int64_t(count()) - 1); }
  void Next() { SetIdx(idx_ + 1); }
  void Prev() { SetIdx(idx_ - 1); }

  bool Valid() const { return block_ != nullptr && !eof_ && err_.ok(); }
  // ErrEOF at either end, the corruption error, or null.
  const core::Error& Error() const { return eof_ ? ErrEOF : err_; }
  // Stopped on a damaged entry (not at an end).
  bool Failed() const { return !err_.ok(); }
  // REQUIRES: Valid().
  std::string_view Key() const { return {key_.data(), keyLen_}; }
  // The encoded value record of the current entry. REQUIRES: Valid().
  std::span<const uint8_t> Val() const { return val_; }

 private:
  uint32_t count() const { return block_ ? block_->numEntries : 0; }
  core::Error corrupt(int64_t i, uint64_t start, uint64_t end) const;

  std::shared_ptr<const Block> block_;
  int64_t idx_ = 0;
  core::Error err_;   // a damaged entry; never ErrEOF (copies of it would share one counter)
  bool eof_ = false;  // moved past an end
  bool baseKnown_ = false;
  std::string_view baseKey_;
  std::string key_;  // capacity reused; the key is key_[0, keyLen_)
  size_t keyLen_ = 0;
  std::span<const uint8_t> val_;
  uint16_t prevOverlap_ = 0;
  uint64_t tableID_ = 0, blockID_ = 0;
};

}  // namespace ketradb::table
