// Skiplist::Iterator: positions are node offsets; moves are searches from the head except Next.
#include "ketradb/base/errors.h"
#include "ketradb/skiplist/skiplist.h"

namespace ketradb {

Skiplist::Iterator& Skiplist::Iterator::operator=(Iterator&& other) noexcept {
  if (this != &other) {
    // Drops the reference held so far before taking over the other one. The source is left with a
    // null list and node 0, so its own Close has nothing to drop.
    Close();
    list_ = std::exchange(other.list_, nullptr);
    node_ = std::exchange(other.node_, 0);
  }
  return *this;
}

void Skiplist::Iterator::Next() {
  AssertTrue(Valid());
  node_ = list_->nextOf(node_, 0);
}

void Skiplist::Iterator::Prev() {
  AssertTrue(Valid());
  // A strict search for the current key gives the node before it; at the first key it leaves the
  // iterator invalid.
  node_ = list_->findNear(Key(), /*less=*/true, /*allowEqual=*/false).node;
}

void Skiplist::Iterator::Seek(std::string_view target) {
  node_ = list_->findNear(target, /*less=*/false, /*allowEqual=*/true).node;
}

void Skiplist::Iterator::SeekForPrev(std::string_view target) {
  node_ = list_->findNear(target, /*less=*/true, /*allowEqual=*/true).node;
}

void Skiplist::Iterator::SeekToFirst() { node_ = list_->nextOf(list_->head_, 0); }

void Skiplist::Iterator::SeekToLast() { node_ = list_->findLast(); }

void Skiplist::Iterator::Close() {
  node_ = 0;
  // list_ is cleared before the reference is dropped, so a repeated Close or the destructor cannot
  // drop it twice.
  if (list_ != nullptr) std::exchange(list_, nullptr)->DecrRef();
}

}  // namespace ketradb
