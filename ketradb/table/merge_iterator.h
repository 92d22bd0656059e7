#pragma once
// MergeIterator: one ordered stream over several sources of versioned keys (memtables, pending
// writes, tables, levels), each an Iterator of the same direction.
//
// Sources are listed newest first. Every distinct versioned key is produced once, from the
// leftmost (newest) source that holds it; the duplicates in sources further right are skipped.
// Merges of more than two sources form a balanced tree of two-way merge nodes: the list is split at
// n / 2 into a first and a second half, each merged recursively, earlier positions always on the
// left. A node calls a child that is itself a MergeIterator or a table ConcatIterator directly
// rather than through the interface.
//
// Thread safety: used by one thread at a time, like every Iterator. Key() views stay valid until
// the iterator moves (the node keeps its own copy of the current key for skipping duplicates).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ketradb/base/iterator.h"
#include "ketradb/base/value_struct.h"

namespace ketradb {

namespace table {
class ConcatIterator;
}

// A merge of `list` in direction `reverse` (which every element must share). Empty list: nullptr.
// One element: that element itself. The merge owns the sources and closes them in Close.
std::unique_ptr<Iterator> NewMergeIterator(std::vector<std::unique_ptr<Iterator>> list,
                                           bool reverse);

class MergeIterator final : public Iterator {
 public:
  // A two-way node; `left` wins on equal keys. REQUIRES: both non-null, of direction `reverse`.
  MergeIterator(std::unique_ptr<Iterator> left, std::unique_ptr<Iterator> right, bool reverse);

  void Next() override;
  void Rewind() override;
  void Seek(std::string_view key) override;
  std::string_view Key() const override { return small_->key; }
  ValueStruct Value() const override { return small_->value(); }
  bool Valid() const override { return small_->valid; }
  ValueLife PinValue(std::shared_ptr<const void>* pin) const override {
    return small_->iter->PinValue(pin);
  }
  // Closes both sides; the left side's error, else the right side's, wrapped with
  // "MergeIterator: ". Idempotent.
  core::Error Close() override;

 private:
  // One side: the child, a direct pointer when the child is a merge node or a concat iterator
  // (the two common cases are called without the indirection), and its cached state.
  struct Node {
    void set(std::unique_ptr<Iterator> it);
    void refresh();
    void next();
    void rewind();
    void seek(std::string_view k);
    ValueStruct value() const;

    bool valid = false;
    std::string_view key;
    std::unique_ptr<Iterator> iter;
    MergeIterator* merge = nullptr;           // iter.get() when it is a merge node
    table::ConcatIterator* concat = nullptr;  // iter.get() when it is a concat iterator
  };

  Node* bigger() { return small_ == &left_ ? &right_ : &left_; }
  // Re-establishes which side is current (see the .cpp).
  void fix();
  void setCurrent();

  Node left_;
  Node right_;
  Node* small_;
  std::string cur_key_;
  bool reverse_;
  bool closed_ = false;
};

}  // namespace ketradb
