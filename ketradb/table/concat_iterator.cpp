/*
 * Chains the iterators of sorted, disjoint tables into one. setIdx selects a table and creates its
 * iterator on first use; Rewind, Seek and Next then position inside it and call skipEmpty to move
 * past tables without entries. A null cur_ stands for either end, so Valid must hold before Next,
 * Key or Value is called.
 */
#include "ketradb/table/concat_iterator.h"

#include "ketradb/base/errors.h"
#include "ketradb/base/keys.h"
#include "ketradb/table/table.h"

namespace ketradb::table {

ConcatIterator::ConcatIterator(std::vector<Table*> tables, int opt)
    : tables_(std::move(tables)), opt_(opt) {
  for (Table* t : tables_) t->IncrRef();
  iters_.resize(tables_.size());
}

ConcatIterator::~ConcatIterator() { (void)Close(); }

// An index outside the list, on either side, means the end. Iterators already created are reused,
// still at their old position, so callers must rewind or seek after this.
void ConcatIterator::setIdx(int idx) {
  idx_ = idx;
  if (idx < 0 || idx >= int(tables_.size())) {
    idx_ = -1;
    cur_ = nullptr;
    return;
  }
  if (!iters_[size_t(idx)]) iters_[size_t(idx)] = tables_[size_t(idx)]->NewIterator(opt_);
  cur_ = iters_[size_t(idx)].get();
}

void ConcatIterator::skipEmpty() {
  while (cur_ != nullptr && !cur_->Valid()) {
    if (cur_->Err()) return;  // stop on a damaged table
    setIdx(reversed() ? idx_ - 1 : idx_ + 1);
    if (cur_ != nullptr) cur_->Rewind();
  }
}

void ConcatIterator::Rewind() {
  if (tables_.empty()) {
    setIdx(-1);
    return;
  }
  setIdx(reversed() ? int(tables_.size()) - 1 : 0);
  cur_->Rewind();
  skipEmpty();
}

void ConcatIterator::Seek(std::string_view key) {
  const int n = int(tables_.size());
  int idx;
  if (!reversed()) {
    // The first table whose biggest key is >= key.
    int lo = 0, hi = n;
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (CompareKeys(tables_[size_t(mid)]->Biggest(), key) >= 0) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    idx = lo;
  } else {
    // The last table whose smallest key is <= key.
    int lo = 0, hi = n;
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (CompareKeys(tables_[size_t(mid)]->Smallest(), key) <= 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    idx = lo - 1;
  }
  // Both searches can miss: forward gives n when the key is above the last table, backward gives
  // -1 when it is below the first. Both become -1.
  setIdx(idx >= n ? -1 : idx);
  if (cur_ == nullptr) return;
  cur_->Seek(key);
  skipEmpty();
}

void ConcatIterator::Next() {
  cur_->Next();
  if (cur_->Valid()) return;
  if (cur_->Err()) return;
  setIdx(reversed() ? idx_ - 1 : idx_ + 1);
  if (cur_ == nullptr) return;
  cur_->Rewind();
  skipEmpty();
}

core::Error ConcatIterator::Close() {
  if (closed_) return {};
  closed_ = true;
  cur_ = nullptr;
  idx_ = -1;
  core::Error first;
  // Safe to release first, since the per-table iterators still hold references of their own.
  for (Table* t : tables_) {
    if (auto err = t->DecrRef(); err && !first) first = err;
  }
  for (auto& it : iters_) {
    if (!it) continue;
    if (auto err = it->Close(); err && !first) first = Wrapf(err, "ConcatIterator");
  }
  iters_.clear();
  tables_.clear();
  return first;
}

}  // namespace ketradb::table
