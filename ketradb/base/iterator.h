#pragma once
// The engine's one-direction iterator: the shape every ordered source of versioned keys has
// (memtable, table, sorted run of tables, merge of several sources, pending writes), so that the
// merging iterators and the reads take any of them without adapters.
//
// Direction is fixed when the iterator is made. Forward: Rewind goes to the smallest key, Seek(k)
// to the first key >= k, Next to the next larger key. Reversed: Rewind goes to the largest key,
// Seek(k) to the last key <= k, Next to the next smaller key. Keys are versioned keys ordered by
// CompareKeys (the versions of one user key adjacent, newest first).
//
// Thread safety: an iterator is used by one thread at a time. Distinct iterators over the same
// source may run on different threads.
//
// Lifetime: the views returned by Key() and Value() stay valid until the next call that moves
// the iterator (Next, Rewind, Seek) or Close. An iterator holds a reference on what it reads;
// Close releases it and is idempotent. The destructor does not replace Close for sources whose
// release can fail.
#include <memory>
#include <string_view>

#include "core/error.h"
#include "ketradb/base/value_struct.h"

namespace ketradb {

enum class ValueLife { kUntilMoved, kUntilClosed, kWhileHeld };

class Iterator {
 public:
  virtual ~Iterator() = default;

  // Moves one entry on in this iterator's direction. REQUIRES: Valid().
  virtual void Next() = 0;
  // Moves to the first entry in this iterator's direction.
  virtual void Rewind() = 0;
  // Forward: the first entry >= key; reversed: the last entry <= key.
  virtual void Seek(std::string_view key) = 0;
  // The current versioned key. REQUIRES: Valid().
  virtual std::string_view Key() const = 0;
  // The current value record (Version set from the key). REQUIRES: Valid().
  virtual ValueStruct Value() const = 0;
  virtual bool Valid() const = 0;
  // How long the bytes of Value().Value stay readable, so that a reader may keep a view of them
  // instead of a copy: kUntilMoved (the default) when the next move may free them; kUntilClosed
  // when they stay readable until the iterator is closed; kWhileHeld when they stay readable
  // until it is closed provided the reader holds a handle, stored in *pin when pin is not null
  // (a table's block). REQUIRES: Valid().
  virtual ValueLife PinValue(std::shared_ptr<const void>* pin) const {
    (void)pin;
    return ValueLife::kUntilMoved;
  }
  // Releases what the iterator holds. Idempotent; returns the first failure of the release.
  virtual core::Error Close() = 0;
};

}  // namespace ketradb
