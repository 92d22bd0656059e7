/*
 * Merges two child iterators into one ordered stream, and builds larger merges by nesting such
 * nodes. Each side caches its child's validity and key after every move, so choosing a side only
 * compares cached keys. Rewind and Seek position both sides, then `fix` picks the current one and
 * `setCurrent` copies its key, which Next relies on to step past it. A node has no position until
 * the first Rewind or Seek.
 */
#include "ketradb/table/merge_iterator.h"

#include <utility>

#include "ketradb/base/keys.h"
#include "ketradb/table/concat_iterator.h"

namespace ketradb {

void MergeIterator::Node::set(std::unique_ptr<Iterator> it) {
  iter = std::move(it);
  // The casts run once here, so later calls cost only a pointer test; at most one of `merge` and
  // `concat` is non-null.
  merge = dynamic_cast<MergeIterator*>(iter.get());
  concat = merge == nullptr ? dynamic_cast<table::ConcatIterator*>(iter.get()) : nullptr;
  valid = false;
  key = {};
}

// Both child classes are final, so these calls bind statically.
void MergeIterator::Node::refresh() {
  if (merge != nullptr) {
    valid = merge->Valid();
    key = valid ? merge->Key() : std::string_view();
  } else if (concat != nullptr) {
    valid = concat->Valid();
    key = valid ? concat->Key() : std::string_view();
  } else {
    valid = iter->Valid();
    key = valid ? iter->Key() : std::string_view();
  }
}

void MergeIterator::Node::next() {
  if (merge != nullptr) {
    merge->Next();
  } else if (concat != nullptr) {
    concat->Next();
  } else {
    iter->Next();
  }
  // The old `key` view may not survive the move, so the cache is renewed before `fix` compares it.
  refresh();
}

void MergeIterator::Node::rewind() {
  if (merge != nullptr) {
    merge->Rewind();
  } else if (concat != nullptr) {
    concat->Rewind();
  } else {
    iter->Rewind();
  }
  refresh();
}

void MergeIterator::Node::seek(std::string_view k) {
  if (merge != nullptr) {
    merge->Seek(k);
  } else if (concat != nullptr) {
    concat->Seek(k);
  } else {
    iter->Seek(k);
  }
  refresh();
}

ValueStruct MergeIterator::Node::value() const {
  if (merge != nullptr) return merge->Value();
  if (concat != nullptr) return concat->Value();
  return iter->Value();
}

MergeIterator::MergeIterator(std::unique_ptr<Iterator> left, std::unique_ptr<Iterator> right,
                             bool reverse)
    : small_(&left_), reverse_(reverse) {
  left_.set(std::move(left));
  right_.set(std::move(right));
}

// The current side is `small_`: the one whose key comes first in this direction. Equal keys on
// both sides: the right side's copy is skipped and the left side's is current.
void MergeIterator::fix() {
  Node* big = bigger();
  if (!big->valid) return;
  if (!small_->valid) {
    small_ = big;
    return;
  }
  const int cmp = CompareKeys(small_->key, big->key);
  if (cmp == 0) {
    // No second comparison is needed: with no repeats within a side, the right side's following
    // key lies beyond the one the left side still holds.
    right_.next();
    small_ = &left_;
    return;
  }
  // A negative result means `small_` comes first in ascending order, which is right going forward
  // and wrong in reverse.
  if (cmp < 0) {
    if (reverse_) small_ = big;
  } else {
    if (!reverse_) small_ = big;
  }
}

void MergeIterator::setCurrent() {
  if (small_->valid) {
    cur_key_.assign(small_->key);
  } else {
    cur_key_.clear();
  }
}

void MergeIterator::Rewind() {
  left_.rewind();
  right_.rewind();
  fix();
  setCurrent();
}

void MergeIterator::Seek(std::string_view key) {
  left_.seek(key);
  right_.seek(key);
  fix();
  setCurrent();
}

void MergeIterator::Next() {
  // Compares with the copy in `cur_key_` because the move may invalidate the old view.
  while (small_->valid && small_->key == cur_key_) {
    small_->next();
    fix();
  }
  setCurrent();
}

core::Error MergeIterator::Close() {
  if (closed_) return {};
  closed_ = true;
  // Both sides are closed before either error is looked at, so a failure on the left can't leave
  // the right one open.
  core::Error l = left_.iter->Close();
  core::Error r = right_.iter->Close();
  left_.valid = right_.valid = false;
  left_.key = right_.key = {};
  if (l) return core::Wrap(std::move(l), "MergeIterator: ");
  if (r) return core::Wrap(std::move(r), "MergeIterator: ");
  return {};
}

namespace {

std::unique_ptr<Iterator> MergeRange(std::vector<std::unique_ptr<Iterator>>& list, size_t begin,
                                     size_t end, bool reverse) {
  const size_t n = end - begin;
  if (n == 1) return std::move(list[begin]);
  if (n == 2) {
    return std::make_unique<MergeIterator>(std::move(list[begin]), std::move(list[begin + 1]),
                                           reverse);
  }
  // Five sources split into 0-1 and 2-4, and the latter into 2 and 3-4. Order is kept, so the left
  // side wins at every depth.
  const size_t mid = begin + n / 2;
  auto first = MergeRange(list, begin, mid, reverse);
  auto second = MergeRange(list, mid, end, reverse);
  return std::make_unique<MergeIterator>(std::move(first), std::move(second), reverse);
}

}  // namespace

std::unique_ptr<Iterator> NewMergeIterator(std::vector<std::unique_ptr<Iterator>> list,
                                           bool reverse) {
  // `MergeRange` needs at least one element: with none, `mid` equals `begin` and the recursion
  // would not end.
  if (list.empty()) return nullptr;
  return MergeRange(list, 0, list.size(), reverse);
}

}  // namespace ketradb
