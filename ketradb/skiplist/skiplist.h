#pragma once
// Skiplist: the ordered map of one memtable, from versioned keys to ValueStruct records, with
// every node, key and value kept in one fixed-size Arena and nodes linked by 32-bit arena offsets.
//
// Thread safety:
//   - Writes (Put) require external synchronisation: at most one thread inserts at a time (the
//     engine's write path, or the replay at open). Two concurrent Put calls are a bug.
//   - Reads (Get, MemSize, Empty, iterators) need no lock and may run on any number of threads at
//     the same time as the one writer. A reader sees every Put that happened before its read
//     began, and for each node either the old or the new value of an overwrite, never a mix.
//   - IncrRef/DecrRef may be called from any thread. Each Iterator is used by one thread at a time.
//
// Invariants:
//   - Nodes are ordered by CompareKeys at every level, so the versions of one user key are
//     adjacent, newest first. There is at most one node per versioned key.
//   - Nodes are never unlinked and arena space is never reused: once a reader reaches a node, the
//     node, its key and every value it ever pointed at stay valid for the list's lifetime.
//   - A new node is fully written (key, value, its own tower links) before a release
//     compare-and-swap links it in at level 0 and then at each higher level; a node reachable at
//     level i is reachable at every level below i.
//   - The head node has an empty key, an empty value record and height kMaxHeight; the list height
//     (levels in use) is at least 1 and only grows.
//   - The list lives while its reference count is positive. The creator holds the first
//     reference; the DecrRef that drops the count to 0 runs OnClose and then frees the list with
//     its arena. Views returned by Key()/Value()/Get() are valid only while the caller holds a
//     reference.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "ketradb/base/iterator.h"
#include "ketradb/base/keys.h"
#include "ketradb/base/value_struct.h"
#include "ketradb/skiplist/arena.h"
#include "ketradb/skiplist/node.h"

namespace ketradb {

class Skiplist {
 public:
  class Iterator;
  class UniIterator;

  Skiplist(const Skiplist&) = delete;
  Skiplist& operator=(const Skiplist&) = delete;

  // Takes one more reference. REQUIRES: the caller holds a reference.
  void IncrRef();
  // Drops one reference; the one that leaves no reference runs the OnClose callback (if set) and
  // then frees the list and its arena. REQUIRES: the caller holds a reference, and uses neither
  // the list nor views into it afterwards.
  //
  // Misuse fails loudly: the count is poisoned just before the list is freed, and IncrRef or
  // DecrRef on a count that is not positive stops the process ("Skiplist::DecrRef on a released
  // list"). A call on a freed list is a use-after-free that AddressSanitizer reports itself; in
  // other builds the poison catches the usual case (the freed memory not yet reused).
  void DecrRef();

  // Sets the callback run once when the last reference is dropped.
  // REQUIRES: no other thread uses the list yet.
  void SetOnClose(std::function<void()> onClose) { on_close_ = std::move(onClose); }

  // Inserts `key` with `v`, or, when a node with exactly this versioned key exists, makes `v` its
  // value (the old encoding stays in the arena; only v's encoding is allocated). `v.Version` is
  // ignored. Stops the process if the arena is too small.
  // REQUIRES: single writer (see above); key.size() < 65536.
  void Put(std::string_view key, const ValueStruct& v);

  // The newest stored version of `key`'s user key whose version is at most `key`'s version, with
  // `Version` set to the version of the stored key; an empty record (Meta 0, no value, Version 0)
  // when there is none. `key` is a versioned lookup key.
  ValueStruct Get(std::string_view key) const;

  // Bytes of the arena in use (its next free offset).
  int64_t MemSize() const { return arena_.size(); }
  // True when no node follows the head.
  bool Empty() const { return nextOf(head_, 0) == 0; }

  // A bidirectional iterator over the whole list; it holds a reference until Close (or its
  // destruction). Starts not Valid().
  Iterator NewIterator();
  // The engine-wide iterator shape over this list, ascending or (`reversed`) descending; holds a
  // reference like NewIterator. Starts not Valid(): call Rewind or Seek first.
  UniIterator NewUniIterator(bool reversed);

 private:
  friend Skiplist* NewSkiplist(int64_t arenaSize);
  // A node and whether its key equals the searched key.
  struct Near {
    uint32_t node;
    bool equal;
  };
  // The nodes bracketing a key at one level; before == next when the key itself is present.
  struct Splice {
    uint32_t before;
    uint32_t next;
  };

  explicit Skiplist(uint32_t arenaSize);
  ~Skiplist() = default;

  NodeRef node(uint32_t offset) const { return NodeRef(arena_.at(offset)); }
  std::string_view keyOf(uint32_t offset) const;
  ValueStruct valueOf(uint32_t offset) const;
  uint32_t nextOf(uint32_t offset, int level) const { return node(offset).next(level); }
  int listHeight() const { return height_.load(std::memory_order_acquire); }

  // Allocates and fills a node (node, then key, then value). Not yet linked.
  uint32_t newNode(std::string_view key, const ValueStruct& v, int height);
  // Makes `v` the value of the node at `offset` with one atomic store.
  void setValue(uint32_t offset, const ValueStruct& v);
  // Raises the list height to at least `height`.
  void raiseHeight(int height);

  // Walks right from `before` at `level`. `greater` is 0 or a node known to sort after `key`
  // (the splice's next one level up): reaching it ends the walk without a comparison.
  Splice findSpliceForLevel(std::string_view key, uint32_t before, int level,
                            uint32_t greater = 0) const;
  // less = false: the first node >= key (> key when !allowEqual); less = true: the last node
  // <= key (< key when !allowEqual). node 0 when there is none.
  Near findNear(std::string_view key, bool less, bool allowEqual) const;
  // The last node, or 0 when the list is empty.
  uint32_t findLast() const;

  // Read on every search step; written rarely (height_ when a taller node arrives).
  Arena arena_;
  uint32_t head_;
  std::atomic<int32_t> height_{1};
  // Changed by every reader that takes a reference: a cache line of its own. kReleasedRef once
  // the list is being freed.
  static constexpr int32_t kReleasedRef = INT32_MIN / 2;
  alignas(kCacheLineSize) std::atomic<int32_t> ref_{1};
  std::function<void()> on_close_;
};

// A new list whose arena holds `arenaSize` bytes, with the head node in it, height 1 and one
// reference (the caller's; drop it with DecrRef). Stops the process when the arena cannot hold
// the head. REQUIRES: 0 <= arenaSize <= kMaxArenaSize.
Skiplist* NewSkiplist(int64_t arenaSize);

// A position in a Skiplist. Holds a reference to the list from creation to Close() or
// destruction. Not thread-safe: one thread uses an iterator at a time; many iterators may run in
// parallel with each other and with the writer.
class Skiplist::Iterator {
 public:
  Iterator(Iterator&& other) noexcept
      : list_(std::exchange(other.list_, nullptr)), node_(std::exchange(other.node_, 0)) {}
  Iterator& operator=(Iterator&& other) noexcept;
  ~Iterator() { Close(); }

  // True when positioned at a node.
  bool Valid() const { return node_ != 0; }
  // The stored versioned key, a view into the arena. REQUIRES: Valid().
  std::string_view Key() const { return list_->keyOf(node_); }
  // The node's current record, `Version` 0 (take it from Key()); `Value` is a view into the arena.
  // REQUIRES: Valid().
  ValueStruct Value() const { return list_->valueOf(node_); }

  // Moves to the following node (not Valid() past the last). REQUIRES: Valid().
  void Next();
  // Moves to the preceding node (not Valid() before the first). REQUIRES: Valid().
  void Prev();
  // Moves to the first node >= target; not Valid() when there is none.
  void Seek(std::string_view target);
  // Moves to the last node <= target; not Valid() when there is none.
  void SeekForPrev(std::string_view target);
  // Moves to the first node; not Valid() when the list is empty.
  void SeekToFirst();
  // Moves to the last node; not Valid() when the list is empty.
  void SeekToLast();

  // Drops the reference; afterwards only Valid() (false), Close() and destruction are allowed.
  // Idempotent.
  void Close();

 private:
  friend class Skiplist;
  explicit Iterator(Skiplist* list) : list_(list) { list_->IncrRef(); }

  Skiplist* list_;
  uint32_t node_ = 0;
};

// The engine's one-direction iterator shape over a Skiplist. Forward: Rewind = SeekToFirst,
// Seek = Seek, Next = Next. Reversed: Rewind = SeekToLast, Seek = SeekForPrev, Next = Prev.
// Value() carries the version parsed from the key. Close never fails. Same reference and
// threading rules as Iterator.
class Skiplist::UniIterator final : public ::ketradb::Iterator {
 public:
  UniIterator(UniIterator&&) noexcept = default;
  UniIterator& operator=(UniIterator&&) noexcept = default;

  // Moves to the next node in this iterator's direction. REQUIRES: Valid().
  void Next() override { reversed_ ? iter_.Prev() : iter_.Next(); }
  // Moves to the first node in this iterator's direction.
  void Rewind() override { reversed_ ? iter_.SeekToLast() : iter_.SeekToFirst(); }
  // Forward: the first node >= key; reversed: the last node <= key.
  void Seek(std::string_view key) override { reversed_ ? iter_.SeekForPrev(key) : iter_.Seek(key); }
  // REQUIRES: Valid().
  std::string_view Key() const override { return iter_.Key(); }
  // REQUIRES: Valid().
  ValueStruct Value() const override {
    ValueStruct v = iter_.Value();
    v.Version = ParseTs(iter_.Key());
    return v;
  }
  bool Valid() const override { return iter_.Valid(); }
  // Values stay in the arena (a replaced value's old bytes too) while the reference is held.
  ValueLife PinValue(std::shared_ptr<const void>*) const override {
    return ValueLife::kUntilClosed;
  }
  // Drops the reference. Idempotent; never fails.
  core::Error Close() override {
    iter_.Close();
    return {};
  }
  bool reversed() const { return reversed_; }

 private:
  friend class Skiplist;
  UniIterator(Skiplist::Iterator iter, bool reversed)
      : iter_(std::move(iter)), reversed_(reversed) {}

  Skiplist::Iterator iter_;
  bool reversed_;
};

}  // namespace ketradb
