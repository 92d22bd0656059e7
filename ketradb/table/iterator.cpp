#include "ketradb/table/iterator.h"

#include <cstring>

#include "ketradb/base/errors.h"
#include "ketradb/base/keys.h"
#include "ketradb/table/table.h"

namespace ketradb::table {

static_assert(REVERSED == 2 && NOCACHE == 4);

Iterator::Iterator(Table* t, int opt) : t_(t), opt_(opt) {
  t_->IncrRef();
  // Not positioned: reads as the end.
}

Iterator::~Iterator() { (void)Close(); }

core::Error Iterator::Close() {
  bi_.Reset();
  index_.reset();
  indexView_ = nullptr;
  if (t_ == nullptr) return {};
  Table* t = t_;
  t_ = nullptr;
  return t->DecrRef();
}

core::Error Iterator::Err() const { return err_; }

void Iterator::setEOF() {
  err_ = {};
  eof_ = true;
}

void Iterator::setErr(core::Error err) {
  err_ = std::move(err);
  eof_ = false;
}

bool Iterator::stoppedByError() const { return bi_.Failed(); }

bool Iterator::settledInBlock() {
  if (bi_.Valid()) {
    setErr({});
    return true;
  }
  if (stoppedByError()) {
    setErr(bi_.Error());
    return true;
  }
  return false;
}

bool Iterator::ensureIndex() {
  if (indexView_ != nullptr) return true;
  // A plain table's index lives as long as the table, which this iterator holds: no handle
  // (a counter every reading thread would share).
  if ((indexView_ = t_->plainIndex()) != nullptr) return true;
  auto idx = t_->fetchIndex();
  if (!idx) {
    setErr(idx.error());
    return false;
  }
  index_ = std::move(*idx);
  indexView_ = index_.get();
  return true;
}

bool Iterator::loadBlock(int idx) {
  auto b = t_->block(idx, useCache());
  if (!b) {
    bi_.Reset();
    setErr(b.error());
    return false;
  }
  bi_.SetBlock(std::move(*b), t_->ID(), uint64_t(idx));
  return true;
}

// Positions on the first entry of the first non-empty block at or after `from`.
void Iterator::loadForward(int from) {
  const int n = t_->NumBlocks();
  for (bpos_ = from; bpos_ < n; ++bpos_) {
    if (!loadBlock(bpos_)) return;
    bi_.SeekToFirst();
    if (settledInBlock()) return;
  }
  bi_.Reset();
  setEOF();
}

// Positions on the last entry of the last non-empty block at or before `from`.
void Iterator::loadBackward(int from) {
  for (bpos_ = from; bpos_ >= 0; --bpos_) {
    if (!loadBlock(bpos_)) return;
    bi_.SeekToLast();
    if (settledInBlock()) return;
  }
  bpos_ = -1;
  bi_.Reset();
  setEOF();
}

void Iterator::next() {
  if (bpos_ >= t_->NumBlocks() || bpos_ < 0) {
    setEOF();
    return;
  }
  if (!bi_.HasBlock()) return loadForward(bpos_);
  bi_.Next();
  if (settledInBlock()) return;
  loadForward(bpos_ + 1);
}

void Iterator::prev() {
  if (bpos_ < 0 || bpos_ >= t_->NumBlocks()) {
    setEOF();
    return;
  }
  if (!bi_.HasBlock()) return loadBackward(bpos_);
  bi_.Prev();
  if (settledInBlock()) return;
  loadBackward(bpos_ - 1);
}

void Iterator::seekToFirst() { loadForward(0); }
void Iterator::seekToLast() { loadBackward(t_->NumBlocks() - 1); }

void Iterator::seekFrom(std::string_view key) {
  setErr({});
  if (!ensureIndex()) return;
  const int n = t_->NumBlocks();
  // idx = the number of blocks whose first key is <= key.
  int lo = 0, hi = n;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (CompareKeys(indexView_->Block(size_t(mid)).Key, key) > 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  const int idx = lo;
  if (n == 0) {
    bi_.Reset();
    setEOF();
    return;
  }
  bpos_ = idx == 0 ? 0 : idx - 1;
  if (!loadBlock(bpos_)) return;
  bi_.Seek(key);
  if (settledInBlock()) return;
  // No key >= target in this block: the first key of the next one.
  loadForward(bpos_ + 1);
}

void Iterator::seekForPrev(std::string_view key) {
  seekFrom(key);
  if (Valid()) {
    if (Key() != key) prev();
    return;
  }
  if (!eof_) return;  // a real error
  // Every key is smaller than the target: the largest is the answer.
  seekToLast();
}

void Iterator::Next() { reversed() ? prev() : next(); }
void Iterator::Rewind() { reversed() ? seekToLast() : seekToFirst(); }
void Iterator::Seek(std::string_view key) { reversed() ? seekForPrev(key) : seekFrom(key); }

ValueStruct Iterator::Value() const {
  ValueStruct v;
  v.Decode(bi_.Val());
  v.Version = ParseTs(bi_.Key());
  return v;
}

ValueStruct Iterator::ValueCopy(std::string* buf) const {
  const auto val = bi_.Val();
  buf->assign(reinterpret_cast<const char*>(val.data()), val.size());
  ValueStruct v;
  v.Decode({reinterpret_cast<const uint8_t*>(buf->data()), buf->size()});
  v.Version = ParseTs(bi_.Key());
  return v;
}

}  // namespace ketradb::table
