#pragma once
// Iterator: the engine iterator over every entry of one table, forward or (REVERSED) backward,
// with blocks fetched through the block cache unless NOCACHE.
//
// Seek forward finds, by binary search over the blocks' first keys, the last block whose first
// key is <= the target and seeks inside it; when that block holds no key >= the target the
// iterator lands on the first key of the next block. Seek backward does the forward seek and
// steps back once unless it landed exactly on the target (past the end: the last key), so it
// lands on the largest key <= the target.
//
// Errors: a block that cannot be fetched or a damaged entry stops the iterator: Valid() is false
// and Err() gives the error (reaching either end is not an error). A damaged block is never
// skipped silently. Repositioning (Rewind, Seek) clears the error.
//
// Thread safety: one thread at a time. The iterator holds a reference on its table (and a
// handle on its current block) until Close.
#include <memory>
#include <string>
#include <string_view>

#include "ketradb/base/iterator.h"
#include "ketradb/table/block_iterator.h"
#include "ketradb/table/index.h"
#include "ketradb/table/options.h"

namespace ketradb::table {

class Table;

class Iterator final : public ketradb::Iterator {
 public:
  // Takes a reference on `t`. `opt` holds the REVERSED and NOCACHE bits.
  Iterator(Table* t, int opt);
  ~Iterator() override;  // Close

  void Next() override;
  void Rewind() override;
  void Seek(std::string_view key) override;
  std::string_view Key() const override { return bi_.Key(); }
  // The record in place (its Value views the block); Version is the key's.
  ValueStruct Value() const override;
  bool Valid() const override { return t_ != nullptr && !eof_ && err_.ok() && bi_.Valid(); }
  // The value lives in the current block: *pin gets a handle on it.
  ValueLife PinValue(std::shared_ptr<const void>* pin) const override {
    if (pin != nullptr) *pin = bi_.block();
    return ValueLife::kWhileHeld;
  }
  // Releases the block and the table reference; returns the table's DecrRef error.
  core::Error Close() override;

  // The record decoded from a private copy of its bytes kept in *buf (the Value views *buf).
  ValueStruct ValueCopy(std::string* buf) const;
  // The error that stopped the iterator; null at the ends or while valid.
  core::Error Err() const;

 private:
  bool reversed() const { return (opt_ & REVERSED_BIT) != 0; }
  bool useCache() const { return (opt_ & NOCACHE_BIT) == 0; }
  bool ensureIndex();
  bool loadBlock(int idx);
  void loadForward(int from);
  void loadBackward(int from);
  void next();
  void prev();
  void seekToFirst();
  void seekToLast();
  void seekFrom(std::string_view key);
  void seekForPrev(std::string_view key);
  bool stoppedByError() const;
  void setEOF();
  void setErr(core::Error err);
  // After a move inside the current block: true when the move ended there (on an entry, with
  // the error cleared, or on the block's own error, recorded); false when the block ran out.
  bool settledInBlock();

  static constexpr int REVERSED_BIT = 2;
  static constexpr int NOCACHE_BIT = 4;

  Table* t_;
  int opt_;
  std::shared_ptr<const TableIndex> index_;  // held for an encrypted table's cached index
  const TableIndex* indexView_ = nullptr;    // the index in use
  int bpos_ = 0;
  BlockIterator bi_;
  core::Error err_;  // the error that stopped it; never ErrEOF (copies would share a counter)
  bool eof_ = true;  // at an end, or not positioned yet
};

}  // namespace ketradb::table
