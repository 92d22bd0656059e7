#pragma once
// ConcatIterator: the engine iterator over a sorted run of tables whose key ranges do not
// overlap (one level), forward or REVERSED.
//
// Seek forward goes to the first table whose biggest key is >= the target; backward to the last
// table whose smallest key is <= the target; then seeks inside it. Moving past the end of one
// table rewinds the next one (the previous one backward); tables that hold no entry are passed
// over. A table iterator that stops with an error stops the concat iterator (Err()).
//
// Thread safety: one thread at a time. Holds a reference on every table from creation to Close,
// and the per-table iterators (created on first use) hold their own.
#include <memory>
#include <string_view>
#include <vector>

#include "ketradb/base/iterator.h"
#include "ketradb/table/iterator.h"

namespace ketradb::table {

class ConcatIterator final : public ketradb::Iterator {
 public:
  // REQUIRES: `tables` sorted by key and pairwise non-overlapping. Takes a reference on each.
  ConcatIterator(std::vector<Table*> tables, int opt);
  ~ConcatIterator() override;  // Close

  void Next() override;
  void Rewind() override;
  void Seek(std::string_view key) override;
  std::string_view Key() const override { return cur_->Key(); }
  ValueStruct Value() const override { return cur_->Value(); }
  bool Valid() const override { return cur_ != nullptr && cur_->Valid(); }
  ValueLife PinValue(std::shared_ptr<const void>* pin) const override {
    return cur_->PinValue(pin);
  }
  // Releases the table references (first error), then closes the per-table iterators (an error
  // wrapped "ConcatIterator").
  core::Error Close() override;

  // The error that stopped the current table iterator, or null.
  core::Error Err() const { return cur_ ? cur_->Err() : core::Error(); }

 private:
  bool reversed() const { return (opt_ & REVERSED) != 0; }
  void setIdx(int idx);
  // From the current table on, in this iterator's direction, the first table that has an entry.
  void skipEmpty();

  int idx_ = -1;
  table::Iterator* cur_ = nullptr;
  std::vector<std::unique_ptr<table::Iterator>> iters_;
  std::vector<Table*> tables_;
  int opt_;
  bool closed_ = false;
};

}  // namespace ketradb::table
