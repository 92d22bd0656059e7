#pragma once
// The pending-writes source of a transaction's iterators: a copy of the transaction's latest
// write of each key, in user-key order (descending when reversed), each exposed as the versioned
// key KeyWithTs(user key, readTs) with the entry's meta, user meta, expiry and value and
// Version = readTs. A merge puts it first, so a pending write shadows a stored version with the
// same timestamp.
//
// Thread safety: one thread at a time (as every Iterator). It owns its copy, so later writes of
// the transaction neither show up in it nor invalidate it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ketradb/base/entry.h"
#include "ketradb/base/iterator.h"

namespace ketradb {

class PendingWritesIterator final : public Iterator {
 public:
  // `entries` sorted ascending by user key (Key = user key), one per key.
  PendingWritesIterator(std::vector<Entry> entries, uint64_t readTs, bool reversed);

  void Next() override { ++pos_; }
  void Rewind() override { pos_ = 0; }
  // Forward: the first entry whose versioned key is >= key; reversed: the last one <= key.
  void Seek(std::string_view key) override;
  std::string_view Key() const override { return keys_[pos_]; }
  ValueStruct Value() const override;
  bool Valid() const override { return pos_ < entries_.size(); }
  // The values are the iterator's own copy.
  ValueLife PinValue(std::shared_ptr<const void>*) const override {
    return ValueLife::kUntilClosed;
  }
  core::Error Close() override { return {}; }

 private:
  std::vector<Entry> entries_;     // in this iterator's direction
  std::vector<std::string> keys_;  // KeyWithTs(entries_[i].Key, readTs_)
  uint64_t readTs_;
  bool reversed_;
  size_t pos_ = 0;
};

}  // namespace ketradb
